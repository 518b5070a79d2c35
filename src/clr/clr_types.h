// The types an assembly defines: TypeDef rows with their fields and methods
// (signatures decoded, method bodies located but not followed).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clr/clr_metadata.h"
#include "clr/clr_signature.h"

namespace tarnwick::clr {

// Where a method's body lies: its RVA, the file offset when a section
// holds it and the offset is inside the file, and the body header's format
// ("tiny", "fat", or "unknown") with the IL code size when it can be read.
struct MethodBody {
    std::optional<uint64_t> file_offset;
    const char* format;
    std::optional<uint32_t> code_size;
};

struct FieldRecord {
    uint32_t row;
    uint16_t flags;
    std::string_view name;  // in the #Strings heap
    std::string signature;
};

struct MethodRecord {
    uint32_t row;
    uint32_t rva;
    uint16_t impl_flags;
    uint16_t flags;
    std::string_view name;  // in the #Strings heap
    std::string signature;
    std::optional<MethodBody> body;  // nothing when the RVA is 0
};

struct TypeRecord {
    uint32_t row;
    uint32_t flags;
    std::string_view name_space;  // in the #Strings heap
    std::string_view name;
    std::string full_name;  // with enclosing types: "Namespace.Outer/Inner"
    std::string extends;    // the base type's name, "" when none
    uint32_t enclosing;     // the enclosing TypeDef row, 0 when not nested
    std::span<const FieldRecord> fields;
    std::span<const MethodRecord> methods;
};

// TypeDef rows `first` (1-based) to `first + count - 1`, cut at the table's
// end, each handed to `visit` in row order as soon as it is read (one record
// and its member lists reused from row to row, texts included, so a large
// table is never held whole and its texts take no allocation each).
void VisitTypes(const PeHeaders& headers, const Metadata& metadata, const TypeNames& names, uint32_t first,
                uint32_t count, const std::function<void(const TypeRecord&)>& visit);

// The TypeDef row that owns each row of `member` (kField or kMethodDef), by
// row; 0 for a row no TypeDef's list holds.
std::vector<uint32_t> MemberOwners(const Metadata& metadata, uint8_t member);

// The body of a method at `rva`: located, its header's first bytes read
// when they lie inside the file, never followed further.
MethodBody LocateMethodBody(const PeHeaders& headers, uint32_t rva);

}  // namespace tarnwick::clr
