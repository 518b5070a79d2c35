/*
 * Turns TypeDef rows into records with their fields and methods, and maps members back to the
 * types that own them. Both jobs rest on ForEachMember, which works out a type's member range from
 * two neighbouring TypeDef rows and resolves the optional pointer table. VisitTypes fills one set
 * of reused records per type, locates each method's body from its RVA and then calls the visitor,
 * so what the visitor receives lasts only for that call. A bad list start throws in the middle of
 * a walk, after earlier types may already have been visited.
 */
#include "clr/clr_types.h"

#include <algorithm>

#include "pe/errors.h"
#include "text/numbers.h"

namespace tarnwick::clr {
namespace {

namespace type_def_col {
// These are positions in kTypeDefColumns and must change along with it; the same holds for the
// field and method columns below.
constexpr size_t kFlags = 0, kName = 1, kNamespace = 2, kExtends = 3, kFieldList = 4, kMethodList = 5;
}
namespace field_col { constexpr size_t kFlags = 0, kName = 1, kSignature = 2; }
namespace method_col { constexpr size_t kRva = 0, kImplFlags = 1, kFlags = 2, kName = 3, kSignature = 4; }

// Method body header formats (ECMA-335 II.25.4).
constexpr uint8_t kBodyFormatMask = 0x03;
constexpr uint8_t kBodyTiny = 0x02;
constexpr uint8_t kBodyFat = 0x03;
constexpr uint64_t kFatCodeSizeOffset = 4;

// The member rows of TypeDef `row` in `member` (through `pointer` when the
// metadata has that indirection table), each handed to `visit`: from its
// list column up to the next TypeDef's, or the table's end. A list start
// outside the table is an error, thrown before any row is visited.
template <typename Visit>
void ForEachMember(const Metadata& md, uint32_t row, size_t list_column, uint8_t member, uint8_t pointer, Visit&& visit) {
    // When the pointer table has rows, the list columns count rows of that table instead of the
    // member table, so the limit has to come from it too.
    const bool indirect = md.Rows(pointer) > 0;
    const uint32_t total = indirect ? md.Rows(pointer) : md.Rows(member);
    const uint32_t start = md.Cell(kTypeDef, row, list_column);
    // One past the end is valid and means an empty list: with 5 rows, starts 1 to 6 pass while 0
    // and 7 throw. The 64-bit sum cannot wrap.
    if (start == 0 || start > total + uint64_t{1})
        throw ReportError(std::string("The ") + TableName(member) + " list of TypeDef row " + std::to_string(row) +
                          " starts at " + FormatHex8(start) + ", outside the " + TableName(indirect ? pointer : member) +
                          " table (" + std::to_string(total) + " rows)");
    uint32_t end = total + 1;
    // Clamping keeps a bad next start from harming this row. With start 3 and 10 rows, a next
    // start of 7 visits 3 to 6, one of 2 visits nothing, and one of 90 visits 3 to 10. The check
    // above guarantees the lower bound does not exceed the upper.
    if (md.HasRow(kTypeDef, row + 1)) end = std::clamp<uint32_t>(md.Cell(kTypeDef, row + 1, list_column), start, total + 1);
    for (uint32_t at = start; at < end; ++at) visit(indirect ? md.Cell(pointer, at, 0) : at);
}

// The next record of `records` from `used` on: one kept from an earlier
// row (its texts' room reused) or a new one.
template <typename Record>
Record& NextRecord(std::vector<Record>& records, size_t& used) {
    // Growing the vector can move its records, so the returned reference holds only until the next
    // call. A reused record still carries old values, so callers must set every field.
    if (used == records.size()) records.emplace_back();
    return records[used++];
}

}  // namespace

std::vector<uint32_t> MemberOwners(const Metadata& md, uint8_t member) {
    const bool fields = member == kField;
    // Rows count from 1, so the extra slot lets a row number be the index directly.
    std::vector<uint32_t> owners(md.Rows(member) + size_t{1}, 0);
    for (uint32_t row = 1; row <= md.Rows(kTypeDef); ++row)
        ForEachMember(md, row, fields ? type_def_col::kFieldList : type_def_col::kMethodList, member,
                      fields ? kFieldPtr : kMethodPtr, [&](uint32_t at) {
                          // A row taken from a pointer table may lie outside the member table,
                          // hence the bounds check. Where lists overlap, the later TypeDef wins.
                          if (at < owners.size()) owners[at] = row;
                      });
    return owners;
}

MethodBody LocateMethodBody(const PeHeaders& headers, uint32_t rva) {
    MethodBody body{std::nullopt, "unknown", std::nullopt};
    const std::optional<uint64_t> offset = headers.RvaToOffset(rva);
    const ByteReader& file = headers.file();
    const std::optional<uint8_t> first = offset ? file.Try<uint8_t>(*offset) : std::nullopt;
    if (!first) return body;
    // Set only after a byte was read there, so an offset beyond the file's end is not reported.
    body.file_offset = offset;
    if ((*first & kBodyFormatMask) == kBodyTiny) {
        body.format = "tiny";
        // The upper six bits are the size: 0x2A has the low bits 10, so it is tiny with 10 bytes
        // of code.
        body.code_size = static_cast<uint32_t>(*first >> 2);
    } else if ((*first & kBodyFormatMask) == kBodyFat) {
        body.format = "fat";
        // Stays empty when the four size bytes are not all readable, while the format is still
        // "fat".
        body.code_size = file.Try<uint32_t>(*offset + kFatCodeSizeOffset);
    }
    return body;
}

void VisitTypes(const PeHeaders& headers, const Metadata& md, const TypeNames& names, uint32_t first, uint32_t count,
                const std::function<void(const TypeRecord&)>& visit) {
    TypeRecord type;
    std::vector<FieldRecord> fields;
    std::vector<MethodRecord> methods;
    const uint32_t rows = md.Rows(kTypeDef);
    // The 64-bit arithmetic keeps first + count from wrapping when count is very large. A first
    // row past the table's end, or a count of 0, visits nothing.
    for (uint64_t row64 = first; row64 <= rows && row64 < uint64_t{first} + count; ++row64) {
        const auto row = static_cast<uint32_t>(row64);
        type.row = row;
        type.flags = md.Cell(kTypeDef, row, type_def_col::kFlags);
        type.name_space = md.String(md.Cell(kTypeDef, row, type_def_col::kNamespace));
        type.name = md.String(md.Cell(kTypeDef, row, type_def_col::kName));
        type.full_name = names.TypeDef(row);
        type.extends = names.TypeDefOrRef(md.Cell(kTypeDef, row, type_def_col::kExtends));
        type.enclosing = names.EnclosingOf(row);
        size_t field_count = 0;
        ForEachMember(md, row, type_def_col::kFieldList, kField, kFieldPtr, [&](uint32_t field) {
            FieldRecord& record = NextRecord(fields, field_count);
            record.row = field;
            record.flags = static_cast<uint16_t>(md.Cell(kField, field, field_col::kFlags));
            record.name = md.String(md.Cell(kField, field, field_col::kName));
            names.FieldSignature(md.Blob(md.Cell(kField, field, field_col::kSignature)), record.signature);
        });
        size_t method_count = 0;
        ForEachMember(md, row, type_def_col::kMethodList, kMethodDef, kMethodPtr, [&](uint32_t method) {
            MethodRecord& record = NextRecord(methods, method_count);
            record.row = method;
            record.rva = md.Cell(kMethodDef, method, method_col::kRva);
            record.impl_flags = static_cast<uint16_t>(md.Cell(kMethodDef, method, method_col::kImplFlags));
            record.flags = static_cast<uint16_t>(md.Cell(kMethodDef, method, method_col::kFlags));
            record.name = md.String(md.Cell(kMethodDef, method, method_col::kName));
            // The name is an input here, so it has to be read before the signature.
            names.MethodSignature(md.Blob(md.Cell(kMethodDef, method, method_col::kSignature)), record.name,
                                  record.signature);
            // Assigned in both cases, since a reused record may still hold another method's body.
            record.body = record.rva != 0 ? std::optional(LocateMethodBody(headers, record.rva)) : std::nullopt;
        });
        // The spans are taken once the lists are complete, as growth would leave them dangling.
        // They use the counts, not the vector sizes: after a type with 10 fields, one with 3
        // leaves 7 stale records at the end.
        type.fields = std::span(fields.data(), field_count);
        type.methods = std::span(methods.data(), method_count);
        visit(type);
    }
}

}  // namespace tarnwick::clr
