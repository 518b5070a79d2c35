/*
 * Holds constant layout data for decoding metadata rows: a name and an ordered column list for
 * each known table number, and a tag width with a list of tables for each coded index. Lookups are
 * plain array indexing, so position carries the meaning: a schema sits at its TableId, a coded
 * kind at its Coded value, and a table within a kind at its tag. The data has static lifetime, so
 * the returned references and the spans inside them stay valid for the whole run.
 */
#include "clr/clr_tables.h"

#include <array>

namespace tarnwick::clr {
namespace {

// The fixed kinds leave target at 0, which is also the value of kModule and of
// Coded::kTypeDefOrRef, so target has a meaning only once kind is known to be kTable or kCoded.
constexpr Column U16{ColumnKind::kU16, 0};
constexpr Column U32{ColumnKind::kU32, 0};
constexpr Column Str{ColumnKind::kString, 0};
constexpr Column Guid{ColumnKind::kGuid, 0};
constexpr Column Blob{ColumnKind::kBlob, 0};
constexpr Column Row(TableId table) { return {ColumnKind::kTable, table}; }
constexpr Column Code(Coded coded) { return {ColumnKind::kCoded, static_cast<uint8_t>(coded)}; }

// Each list follows the order of the cells in a stored row, because a cell's offset is the sum of
// the widths before it. A missing or swapped column misreads that table, and a wrong row width
// also misplaces the tables stored after it.
constexpr Column kModuleColumns[] = {U16, Str, Guid, Guid, Guid};
constexpr Column kTypeRefColumns[] = {Code(Coded::kResolutionScope), Str, Str};
// The last two columns are list starts: a type owns the rows from its own value up to the next
// TypeDef row's value. ForEachMember reads them by position, as columns 4 and 5.
constexpr Column kTypeDefColumns[] = {U32, Str, Str, Code(Coded::kTypeDefOrRef), Row(kField), Row(kMethodDef)};
constexpr Column kFieldPtrColumns[] = {Row(kField)};
constexpr Column kFieldColumns[] = {U16, Str, Blob};
constexpr Column kMethodPtrColumns[] = {Row(kMethodDef)};
// With 2-byte indexes throughout, a row takes 4 + 2 + 2 + 2 + 2 + 2 = 14 bytes; with 4-byte heap
// and Param indexes it takes 20.
constexpr Column kMethodDefColumns[] = {U32, U16, U16, Str, Blob, Row(kParam)};
constexpr Column kParamPtrColumns[] = {Row(kParam)};
constexpr Column kParamColumns[] = {U16, U16, Str};
constexpr Column kInterfaceImplColumns[] = {Row(kTypeDef), Code(Coded::kTypeDefOrRef)};
constexpr Column kMemberRefColumns[] = {Code(Coded::kMemberRefParent), Str, Blob};
constexpr Column kConstantColumns[] = {U16, Code(Coded::kHasConstant), Blob};
constexpr Column kCustomAttributeColumns[] = {Code(Coded::kHasCustomAttribute), Code(Coded::kCustomAttributeType), Blob};
constexpr Column kFieldMarshalColumns[] = {Code(Coded::kHasFieldMarshal), Blob};
constexpr Column kDeclSecurityColumns[] = {U16, Code(Coded::kHasDeclSecurity), Blob};
constexpr Column kClassLayoutColumns[] = {U16, U32, Row(kTypeDef)};
constexpr Column kFieldLayoutColumns[] = {U32, Row(kField)};
constexpr Column kStandAloneSigColumns[] = {Blob};
constexpr Column kEventMapColumns[] = {Row(kTypeDef), Row(kEvent)};
constexpr Column kEventPtrColumns[] = {Row(kEvent)};
constexpr Column kEventColumns[] = {U16, Str, Code(Coded::kTypeDefOrRef)};
constexpr Column kPropertyMapColumns[] = {Row(kTypeDef), Row(kProperty)};
constexpr Column kPropertyPtrColumns[] = {Row(kProperty)};
constexpr Column kPropertyColumns[] = {U16, Str, Blob};
constexpr Column kMethodSemanticsColumns[] = {U16, Row(kMethodDef), Code(Coded::kHasSemantics)};
constexpr Column kMethodImplColumns[] = {Row(kTypeDef), Code(Coded::kMethodDefOrRef), Code(Coded::kMethodDefOrRef)};
constexpr Column kModuleRefColumns[] = {Str};
constexpr Column kTypeSpecColumns[] = {Blob};
constexpr Column kImplMapColumns[] = {U16, Code(Coded::kMemberForwarded), Str, Row(kModuleRef)};
constexpr Column kFieldRvaColumns[] = {U32, Row(kField)};
constexpr Column kEncLogColumns[] = {U32, U32};
constexpr Column kEncMapColumns[] = {U32};
constexpr Column kAssemblyColumns[] = {U32, U16, U16, U16, U16, U32, Blob, Str, Str};
constexpr Column kAssemblyProcessorColumns[] = {U32};
constexpr Column kAssemblyOsColumns[] = {U32, U32, U32};
// The version parts start at byte 0 here but at byte 4 in kAssemblyColumns, which has a leading
// U32; this list also ends in an extra Blob.
constexpr Column kAssemblyRefColumns[] = {U16, U16, U16, U16, U32, Blob, Str, Str, Blob};
constexpr Column kAssemblyRefProcessorColumns[] = {U32, Row(kAssemblyRef)};
constexpr Column kAssemblyRefOsColumns[] = {U32, U32, U32, Row(kAssemblyRef)};
constexpr Column kFileColumns[] = {U32, Str, Blob};
constexpr Column kExportedTypeColumns[] = {U32, U32, Str, Str, Code(Coded::kImplementation)};
constexpr Column kManifestResourceColumns[] = {U32, U32, Str, Code(Coded::kImplementation)};
// Both columns have the same kind, so only their order tells them apart: the nested type first,
// then the type that encloses it.
constexpr Column kNestedClassColumns[] = {Row(kTypeDef), Row(kTypeDef)};
constexpr Column kGenericParamColumns[] = {U16, U16, Code(Coded::kTypeOrMethodDef), Str};
constexpr Column kMethodSpecColumns[] = {Code(Coded::kMethodDefOrRef), Blob};
constexpr Column kGenericParamConstraintColumns[] = {Row(kGenericParam), Code(Coded::kTypeDefOrRef)};

// Entry n describes table n, so the order must follow TableId without gaps; Assembly, for
// instance, is entry 0x20. The array's size is fixed by its type, so leaving out an entry still
// compiles: later tables move down by one and the last is left with a null name and no columns.
const std::array<TableSchema, kKnownTables> kSchemas = {{
    {"Module", kModuleColumns},
    {"TypeRef", kTypeRefColumns},
    {"TypeDef", kTypeDefColumns},
    {"FieldPtr", kFieldPtrColumns},
    {"Field", kFieldColumns},
    {"MethodPtr", kMethodPtrColumns},
    {"MethodDef", kMethodDefColumns},
    {"ParamPtr", kParamPtrColumns},
    {"Param", kParamColumns},
    {"InterfaceImpl", kInterfaceImplColumns},
    {"MemberRef", kMemberRefColumns},
    {"Constant", kConstantColumns},
    {"CustomAttribute", kCustomAttributeColumns},
    {"FieldMarshal", kFieldMarshalColumns},
    {"DeclSecurity", kDeclSecurityColumns},
    {"ClassLayout", kClassLayoutColumns},
    {"FieldLayout", kFieldLayoutColumns},
    {"StandAloneSig", kStandAloneSigColumns},
    {"EventMap", kEventMapColumns},
    {"EventPtr", kEventPtrColumns},
    {"Event", kEventColumns},
    {"PropertyMap", kPropertyMapColumns},
    {"PropertyPtr", kPropertyPtrColumns},
    {"Property", kPropertyColumns},
    {"MethodSemantics", kMethodSemanticsColumns},
    {"MethodImpl", kMethodImplColumns},
    {"ModuleRef", kModuleRefColumns},
    {"TypeSpec", kTypeSpecColumns},
    {"ImplMap", kImplMapColumns},
    {"FieldRVA", kFieldRvaColumns},
    {"ENCLog", kEncLogColumns},
    {"ENCMap", kEncMapColumns},
    {"Assembly", kAssemblyColumns},
    {"AssemblyProcessor", kAssemblyProcessorColumns},
    {"AssemblyOS", kAssemblyOsColumns},
    {"AssemblyRef", kAssemblyRefColumns},
    {"AssemblyRefProcessor", kAssemblyRefProcessorColumns},
    {"AssemblyRefOS", kAssemblyRefOsColumns},
    {"File", kFileColumns},
    {"ExportedType", kExportedTypeColumns},
    {"ManifestResource", kManifestResourceColumns},
    {"NestedClass", kNestedClassColumns},
    {"GenericParam", kGenericParamColumns},
    {"MethodSpec", kMethodSpecColumns},
    {"GenericParamConstraint", kGenericParamConstraintColumns},
}};

// A tag is a position in its list. The kTypeDefOrRef value 0x0D has the low two bits 01, which
// select kTypeRef, and the bits above them give row 3.
constexpr uint8_t kTypeDefOrRefTables[] = {kTypeDef, kTypeRef, kTypeSpec};
constexpr uint8_t kHasConstantTables[] = {kField, kParam, kProperty};
// These 22 tables need 5 tag bits, so tags 22 to 31 have no entry and a tag must be compared with
// the list's size before indexing. A 2-byte index keeps 11 bits for the row, which reaches row
// 2047.
constexpr uint8_t kHasCustomAttributeTables[] = {
    kMethodDef, kField,        kTypeRef,     kTypeDef, kParam,      kInterfaceImpl,   kMemberRef,
    kModule,    kDeclSecurity, kProperty,    kEvent,   kStandAloneSig, kModuleRef,    kTypeSpec,
    kAssembly,  kAssemblyRef,  kFile,        kExportedType, kManifestResource, kGenericParam,
    kGenericParamConstraint,   kMethodSpec};
constexpr uint8_t kHasFieldMarshalTables[] = {kField, kParam};
constexpr uint8_t kHasDeclSecurityTables[] = {kTypeDef, kMethodDef, kAssembly};
constexpr uint8_t kMemberRefParentTables[] = {kTypeDef, kTypeRef, kModuleRef, kMethodDef, kTypeSpec};
constexpr uint8_t kHasSemanticsTables[] = {kEvent, kProperty};
constexpr uint8_t kMethodDefOrRefTables[] = {kMethodDef, kMemberRef};
constexpr uint8_t kMemberForwardedTables[] = {kField, kMethodDef};
constexpr uint8_t kImplementationTables[] = {kFile, kAssemblyRef, kExportedType};
// The kNoTable entries hold the places of unused tags, so that kMethodDef stays at tag 2 and
// kMemberRef at tag 3: 0x13 is tag 3 with row 2.
constexpr uint8_t kCustomAttributeTypeTables[] = {kNoTable, kNoTable, kMethodDef, kMemberRef, kNoTable};
constexpr uint8_t kResolutionScopeTables[] = {kModule, kModuleRef, kAssemblyRef, kTypeRef};
constexpr uint8_t kTypeOrMethodDefTables[] = {kTypeDef, kMethodDef};

// In the order of the Coded enumeration.
const CodedIndexKind kCodedKinds[] = {
    {2, kTypeDefOrRefTables},    {2, kHasConstantTables},     {5, kHasCustomAttributeTables},
    {1, kHasFieldMarshalTables}, {2, kHasDeclSecurityTables}, {3, kMemberRefParentTables},
    {1, kHasSemanticsTables},    {1, kMethodDefOrRefTables},  {1, kMemberForwardedTables},
    {2, kImplementationTables},  {3, kCustomAttributeTypeTables}, {2, kResolutionScopeTables},
    {1, kTypeOrMethodDefTables},
};

}  // namespace

const CodedIndexKind& CodedKind(Coded coded) { return kCodedKinds[static_cast<size_t>(coded)]; }

// The index is not checked, so the caller must first rule out numbers from kKnownTables up, which
// a 64-bit Valid mask can contain.
const TableSchema& Schema(uint8_t table) { return kSchemas[table]; }

// Unlike Schema, this accepts numbers without a layout: 0x2D and above give the same fixed text,
// which lets error messages name a table without a check.
const char* TableName(uint8_t table) { return table < kKnownTables ? kSchemas[table].name : "Unknown"; }

}  // namespace tarnwick::clr
