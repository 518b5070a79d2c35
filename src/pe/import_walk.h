// The walk of the import table shared by the import reports: the descriptor
// table, the thunk arrays (import name table and import address table) and
// the hint/name records. Each report renders the records handed out here.
//
// Every read goes through the bounded reader. A structure that a walk must
// read and that runs past the end of the file throws OutsideFile; since each
// step of a walk consumes file bytes (20 per descriptor, 8 per thunk), every
// walk ends at the end of the file at the latest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "pe/errors.h"
#include "pe/pe_file_state.h"

namespace tarnwick {

struct ImportDescriptor {
    uint32_t OriginalFirstThunk;  // RVA of the import name table (INT)
    uint32_t TimeDateStamp;
    uint32_t ForwarderChain;
    uint32_t Name;                // RVA of the DLL name
    uint32_t FirstThunk;          // RVA of the import address table (IAT)
};
static_assert(sizeof(ImportDescriptor) == 20);

// Where the import table is: the directory RVA (slot 1, absent beyond
// NumberOfRvaAndSizes), its file offset (nothing when the RVA is 0 or no
// section holds it) and the image base. With RVA 0 nothing else is read
// (image base 0).
struct ImportDirectory {
    uint32_t rva = 0;
    std::optional<uint64_t> offset;
    uint64_t image_base = 0;
};
ImportDirectory ReadImportDirectory(const PeFileState& file);

// Calls `visit(index, file_offset, descriptor)` for each descriptor from
// `table_offset` on, 20 bytes apart, until the one whose Name is 0. `visit`
// returns false to end the walk early. A descriptor that runs past the end of
// the file ends the walk when its Name field is readable and 0; otherwise it
// throws OutsideFile.
template <typename Visit>
void WalkImportDescriptors(const PeFileState& file, uint64_t table_offset, Visit&& visit) {
    const ByteReader reader = file.reader();
    for (uint64_t index = 0;; ++index) {
        const uint64_t offset = table_offset + index * sizeof(ImportDescriptor);
        const auto descriptor = reader.Try<ImportDescriptor>(offset);
        if (!descriptor) {
            if (reader.Try<uint32_t>(offset + offsetof(ImportDescriptor, Name)) == 0u) return;
            throw OutsideFile("import descriptor", offset, sizeof(ImportDescriptor), reader.size());
        }
        if (descriptor->Name == 0) return;
        if (!visit(index, offset, *descriptor)) return;
    }
}

// The zero-terminated text at the file offset of `rva`; empty when no
// section holds the RVA. Throws OutsideFile when the text does not end
// inside the file.
std::optional<std::string> ReadTextAtRva(const PeFileState& file, uint64_t rva, const char* what);

// One thunk (4 bytes in a PE32 file, 8 in a PE32+ file): an ordinal (the
// top bit set, see PeHeaders::IsOrdinalThunk; the ordinal in the low 16
// bits) or the RVA of a hint/name record.
inline uint16_t ThunkOrdinal(uint64_t thunk) { return static_cast<uint16_t>(thunk & 0xFFFF); }

struct HintName {
    uint16_t hint = 0;
    std::string name;
};
// The hint/name record a name thunk points at; empty when no section holds
// it. Throws OutsideFile when the record does not end inside the file.
std::optional<HintName> ReadHintName(const PeFileState& file, uint64_t thunk);

// Bounds the thunk slots one report walks over all its descriptors.
// Descriptors may share one thunk array, so without a bound a small file
// could list millions of functions. A real file never comes near the bound:
// each of its slots takes a thunk's bytes of the file.
class ThunkBudget {
public:
    explicit ThunkBudget(const PeFileState& file) : left_(file.fileSize / file.headers.PointerSize() + 1) {}
    void Take() {
        if (left_ == 0)
            throw LimitExceeded("The import table lists more functions than the file can hold (descriptors share "
                              "their thunk arrays)");
        --left_;
    }

private:
    uint64_t left_;
};

// The thunk arrays of one descriptor. A table is in use when its file offset
// is given. Calls `visit(slot, int_thunk, iat_thunk)` (a thunk of a table not
// in use reads 0) for each slot, counted from 0, and stops before the first
// slot where a table in use holds 0, or at once when neither is in use.
// `visit` returns false to end the walk early. A thunk that lies past the
// end of the file throws OutsideFile.
template <typename Visit>
void WalkThunks(const PeFileState& file, ThunkBudget& budget, std::optional<uint64_t> int_offset,
                std::optional<uint64_t> iat_offset, Visit&& visit) {
    if (!int_offset && !iat_offset) return;
    const PeHeaders& headers = file.headers;
    const uint64_t width = headers.PointerSize();
    for (uint64_t slot = 0;; ++slot) {
        // The INT is tested before the IAT is touched: where the INT ends,
        // the IAT slot beside its terminator is never read.
        const uint64_t int_thunk = int_offset ? headers.ReadPointer(*int_offset + slot * width, "import name table") : 0;
        if (int_offset && int_thunk == 0) return;
        const uint64_t iat_thunk =
            iat_offset ? headers.ReadPointer(*iat_offset + slot * width, "import address table") : 0;
        if (iat_offset && iat_thunk == 0) return;
        budget.Take();
        if (!visit(slot, int_thunk, iat_thunk)) return;
    }
}

// File offset of a table RVA when the table can be walked: the RVA is not 0
// and a section holds it.
std::optional<uint64_t> TableOffset(const PeFileState& file, uint32_t rva);

}  // namespace tarnwick
