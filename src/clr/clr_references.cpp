/*
 * Turns rows of TypeRef, MemberRef and ImplMap into records that own their text. The three readers
 * walk their row range through one shared helper and take cells, strings and blobs from the
 * metadata. Type names and decoded signatures come from the TypeNames object the caller passes in,
 * so its cached names serve later calls too. A signature that cannot be decoded ends up as an
 * explanatory text in its record, while a bad row or heap index throws ReportError and ends the
 * whole call.
 */
#include "clr/clr_references.h"

#include <algorithm>

#include "clr/clr_types.h"

namespace tarnwick::clr {
namespace {

namespace type_ref_col { constexpr size_t kScope = 0, kName = 1, kNamespace = 2; }
namespace member_ref_col { constexpr size_t kParent = 0, kName = 1, kSignature = 2; }
namespace impl_map_col { constexpr size_t kFlags = 0, kMember = 1, kImportName = 2, kScope = 3; }
namespace field_col { constexpr size_t kName = 1, kSignature = 2; }
namespace method_col { constexpr size_t kName = 3, kSignature = 4; }
namespace named_col { constexpr size_t kModule = 1, kModuleRef = 0, kAssemblyRef = 6; }

constexpr uint8_t kFieldSignature = 0x06;
constexpr uint32_t kTypeDefOrRefTypeSpecTag = 2;
constexpr size_t kTypeDefOrRefTagBits = 2;

// Rows `first` to `first + count - 1` of `table`, cut at its end, each read by `read`.
template <typename Record, typename Read>
std::vector<Record> Rows(const Metadata& md, uint8_t table, uint32_t first, uint32_t count, Read&& read) {
    std::vector<Record> records;
    // The row and the end are 64 bits wide so that neither can wrap: `first` 5 with `count`
    // 0xFFFFFFFF ends at 0x100000004 and simply reads to the end of the table. `first` must be at
    // least 1, since row 0 would reach Cell, which throws.
    for (uint64_t row = first; row <= md.Rows(table) && row < uint64_t{first} + count; ++row)
        records.push_back(read(static_cast<uint32_t>(row)));
    return records;
}

// The name of a row that a resolution scope or a member's parent names.
std::string RowName(const Metadata& md, const TypeNames& names, const CodedRow& row) {
    switch (row.table) {
        case kModule: return std::string(md.String(md.Cell(kModule, row.row, named_col::kModule)));
        case kModuleRef: return std::string(md.String(md.Cell(kModuleRef, row.row, named_col::kModuleRef)));
        case kAssemblyRef: return std::string(md.String(md.Cell(kAssemblyRef, row.row, named_col::kAssemblyRef)));
        case kTypeRef: return names.TypeRef(row.row);
        case kTypeDef: return names.TypeDef(row.row);
        case kMethodDef: return std::string(md.String(md.Cell(kMethodDef, row.row, method_col::kName)));
        // A TypeSpec has no name column, so its row is packed back into a coded index and decoded:
        // row 5 becomes 5 << 2 | 2 = 22. A bad TypeSpec therefore gives the malformed text, where
        // a bad row in the cases above throws.
        case kTypeSpec: return names.TypeDefOrRef(row.row << kTypeDefOrRefTagBits | kTypeDefOrRefTypeSpecTag);
        default: return "";
    }
}

// The value 0 keeps the default: kNoTable, row 0 and no name. A value with tag bits but row 0
// keeps the table its tag names and stays nameless too, because looking up row 0 would throw.
NamedRow Named(const Metadata& md, const TypeNames& names, Coded coded, uint32_t value) {
    NamedRow named;
    if (value == 0) return named;
    named.row = md.Decode(coded, value);
    if (named.row.row != 0) named.name = RowName(md, names, named.row);
    return named;
}

}  // namespace

std::vector<TypeRefRecord> ReadTypeRefs(const Metadata& md, const TypeNames& names, uint32_t first, uint32_t count) {
    return Rows<TypeRefRecord>(md, kTypeRef, first, count, [&](uint32_t row) {
        return TypeRefRecord{row, Named(md, names, Coded::kResolutionScope, md.Cell(kTypeRef, row, type_ref_col::kScope)),
                             std::string(md.String(md.Cell(kTypeRef, row, type_ref_col::kNamespace))),
                             std::string(md.String(md.Cell(kTypeRef, row, type_ref_col::kName))), names.TypeRef(row)};
    });
}

std::vector<MemberRefRecord> ReadMemberRefs(const Metadata& md, const TypeNames& names, uint32_t first,
                                            uint32_t count) {
    return Rows<MemberRefRecord>(md, kMemberRef, first, count, [&](uint32_t row) {
        MemberRefRecord record;
        record.row = row;
        record.parent = Named(md, names, Coded::kMemberRefParent, md.Cell(kMemberRef, row, member_ref_col::kParent));
        record.name = std::string(md.String(md.Cell(kMemberRef, row, member_ref_col::kName)));
        const std::string_view blob = md.Blob(md.Cell(kMemberRef, row, member_ref_col::kSignature));
        // The first byte alone decides between field and method. An empty blob counts as a method,
        // and its signature becomes the malformed text because the decoder finds no calling
        // convention byte.
        record.field = !blob.empty() && static_cast<uint8_t>(blob[0]) == kFieldSignature;
        record.signature = record.field ? names.FieldSignature(blob) : names.MethodSignature(blob, record.name);
        return record;
    });
}

std::vector<ImplMapRecord> ReadImplMaps(const Metadata& md, const TypeNames& names, uint32_t first, uint32_t count) {
    // The owner lists below span the whole Field and MethodDef tables, so they are not built when
    // the range starts past the last ImplMap row.
    if (md.Rows(kImplMap) < first) return {};
    const std::vector<uint32_t> field_owners = MemberOwners(md, kField);
    const std::vector<uint32_t> method_owners = MemberOwners(md, kMethodDef);
    return Rows<ImplMapRecord>(md, kImplMap, first, count, [&](uint32_t row) {
        ImplMapRecord record;
        record.row = row;
        record.flags = static_cast<uint16_t>(md.Cell(kImplMap, row, impl_map_col::kFlags));
        const uint32_t member = md.Cell(kImplMap, row, impl_map_col::kMember);
        // Decoded here and not through Named, because the name needs the owning type in front of
        // it. A null member is not skipped: its row 0 reaches Cell below, which throws.
        record.member.row = md.Decode(Coded::kMemberForwarded, member);
        const CodedRow& target = record.member.row;
        const bool method = target.table == kMethodDef;
        const std::vector<uint32_t>& owners = method ? method_owners : field_owners;
        const std::string name(md.String(md.Cell(target.table, target.row, method ? method_col::kName : field_col::kName)));
        // The owner lists are indexed by member row and hold a TypeDef row. A member without an
        // owner (0) is shown by its bare name, without "::".
        const uint32_t owner = target.row < owners.size() ? owners[target.row] : 0;
        record.member.name = owner ? names.TypeDef(owner) + "::" + name : name;
        const std::string_view blob = md.Blob(md.Cell(target.table, target.row, method ? method_col::kSignature : field_col::kSignature));
        record.signature = method ? names.MethodSignature(blob, name) : names.FieldSignature(blob);
        record.function = std::string(md.String(md.Cell(kImplMap, row, impl_map_col::kImportName)));
        const uint32_t scope = md.Cell(kImplMap, row, impl_map_col::kScope);
        // The scope cell is a plain ModuleRef row, not a coded index, so the table is filled in by
        // hand. Row 0 throws at the name lookup that follows.
        record.module.row = {kModuleRef, scope};
        record.module.name = std::string(md.String(md.Cell(kModuleRef, scope, named_col::kModuleRef)));
        return record;
    });
}

}  // namespace tarnwick::clr
