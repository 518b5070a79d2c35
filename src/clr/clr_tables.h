// The metadata tables of a .NET assembly as ECMA-335 (partition II, chapter
// 22) lays them out: the table numbers, each table's columns, and the coded
// indexes (II.24.2.6) that point into one of several tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnwick::clr {

// Table numbers (the bit of the table in the tables stream's Valid mask).
enum TableId : uint8_t {
    kModule = 0x00,
    kTypeRef = 0x01,
    kTypeDef = 0x02,
    kFieldPtr = 0x03,
    kField = 0x04,
    kMethodPtr = 0x05,
    kMethodDef = 0x06,
    kParamPtr = 0x07,
    kParam = 0x08,
    kInterfaceImpl = 0x09,
    kMemberRef = 0x0A,
    kConstant = 0x0B,
    kCustomAttribute = 0x0C,
    kFieldMarshal = 0x0D,
    kDeclSecurity = 0x0E,
    kClassLayout = 0x0F,
    kFieldLayout = 0x10,
    kStandAloneSig = 0x11,
    kEventMap = 0x12,
    kEventPtr = 0x13,
    kEvent = 0x14,
    kPropertyMap = 0x15,
    kPropertyPtr = 0x16,
    kProperty = 0x17,
    kMethodSemantics = 0x18,
    kMethodImpl = 0x19,
    kModuleRef = 0x1A,
    kTypeSpec = 0x1B,
    kImplMap = 0x1C,
    kFieldRva = 0x1D,
    kEncLog = 0x1E,
    kEncMap = 0x1F,
    kAssembly = 0x20,
    kAssemblyProcessor = 0x21,
    kAssemblyOs = 0x22,
    kAssemblyRef = 0x23,
    kAssemblyRefProcessor = 0x24,
    kAssemblyRefOs = 0x25,
    kFile = 0x26,
    kExportedType = 0x27,
    kManifestResource = 0x28,
    kNestedClass = 0x29,
    kGenericParam = 0x2A,
    kMethodSpec = 0x2B,
    kGenericParamConstraint = 0x2C,
};
// Tables 0 to kKnownTables - 1 have a known layout; the Valid mask has 64 bits.
constexpr size_t kKnownTables = 0x2D;
constexpr size_t kMaxTables = 64;

// The coded indexes.
enum class Coded : uint8_t {
    kTypeDefOrRef,
    kHasConstant,
    kHasCustomAttribute,
    kHasFieldMarshal,
    kHasDeclSecurity,
    kMemberRefParent,
    kHasSemantics,
    kMethodDefOrRef,
    kMemberForwarded,
    kImplementation,
    kCustomAttributeType,
    kResolutionScope,
    kTypeOrMethodDef,
};

// A coded index's tag width and the table of each tag; kNoTable marks a tag
// that names no table (CustomAttributeType's unused tags).
constexpr uint8_t kNoTable = 0xFF;
struct CodedIndexKind {
    uint8_t tag_bits;
    std::span<const uint8_t> tables;
};
const CodedIndexKind& CodedKind(Coded coded);

// What a column holds.
enum class ColumnKind : uint8_t {
    kU16,     // two bytes (Constant.Type's one byte and its padding as well)
    kU32,     // four bytes
    kString,  // #Strings index (2 or 4 bytes by HeapSizes)
    kGuid,    // #GUID index
    kBlob,    // #Blob index
    kTable,   // a row of one table (2 or 4 bytes by its row count)
    kCoded,   // a coded index (2 or 4 bytes by the largest of its tables)
};

struct Column {
    ColumnKind kind;
    uint8_t target;  // the table (kTable) or the Coded kind (kCoded)
};

struct TableSchema {
    const char* name;
    std::span<const Column> columns;
};

// The schema of a known table (id < kKnownTables).
const TableSchema& Schema(uint8_t table);

// The name of any table number: its schema's name, or "Unknown table 0xNN"
// style text for numbers without a known layout.
const char* TableName(uint8_t table);

}  // namespace tarnwick::clr
