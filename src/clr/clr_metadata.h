// The .NET metadata of an opened file: the CLR header (data directory slot
// 14), the metadata root with its streams, the heaps, and the tables stream
// with its row counts, index widths and rows.
//
// Reading rules: every byte is read through the bounded reader; a stream
// name must end inside its 32 bytes; a heap that is missing answers index 0
// (the empty entry) and fails any other index with a reason; heap and table
// indexes are checked against their heap or table; index widths follow
// HeapSizes and the row counts (coded indexes as ECMA-335 II.24.2.6 says); a
// table that would not fit in its stream is an error naming the table; the
// uncompressed "#-" stream and its extra data word are read as "#~" is.
// Malformed metadata throws ReportError with the reason, a structure that
// leaves the file OutsideFile.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clr/clr_tables.h"
#include "pe/byte_reader.h"
#include "pe/pe_file_state.h"

namespace tarnwick::clr {

// IMAGE_COR20_HEADER, as it lies in the file.
struct Cor20Header {
    uint32_t cb;
    uint16_t MajorRuntimeVersion;
    uint16_t MinorRuntimeVersion;
    DataDirectory MetaData;
    uint32_t Flags;
    uint32_t EntryPoint;  // a token, or an RVA with kComNativeEntryPoint
    DataDirectory Resources;
    DataDirectory StrongNameSignature;
    DataDirectory CodeManagerTable;
    DataDirectory VTableFixups;
    DataDirectory ExportAddressTableJumps;
    DataDirectory ManagedNativeHeader;
};
static_assert(sizeof(Cor20Header) == 72);

// Cor20Header Flags bits.
constexpr uint32_t kComIlOnly = 0x00000001;
constexpr uint32_t kCom32BitRequired = 0x00000002;
constexpr uint32_t kComIlLibrary = 0x00000004;
constexpr uint32_t kComStrongNameSigned = 0x00000008;
constexpr uint32_t kComNativeEntryPoint = 0x00000010;
constexpr uint32_t kComTrackDebugData = 0x00010000;
constexpr uint32_t kCom32BitPreferred = 0x00020000;

// "BSJB", the metadata root's signature.
constexpr uint32_t kMetadataSignature = 0x424A5342;

// HeapSizes bits of the tables stream.
constexpr uint8_t kHeapStringsWide = 0x01;
constexpr uint8_t kHeapGuidWide = 0x02;
constexpr uint8_t kHeapBlobWide = 0x04;
constexpr uint8_t kHeapExtraData = 0x40;

// The CLR header where it lies, or nothing when the file has none (slot 14
// not declared, or its RVA 0). Throws ReportError when the RVA lies in no
// section, OutsideFile("CLR header") when the header leaves the file.
struct ClrHeader {
    uint64_t offset;
    Cor20Header fields;
};
std::optional<ClrHeader> FindClrHeader(const PeHeaders& headers);

struct MetadataStream {
    std::string name;
    uint32_t offset;       // from the metadata root
    uint32_t size;
    uint64_t file_offset;  // root offset + offset
};

struct MetadataRoot {
    uint64_t offset;  // file offset of the signature
    uint32_t signature;
    uint16_t major;
    uint16_t minor;
    uint32_t version_length;
    std::string version;  // the runtime version text, cut at its first zero byte
    uint16_t flags;
    std::vector<MetadataStream> streams;
};

// One heap: its bytes (inside the file) or nothing when the stream is missing.
struct Heap {
    const char* name;
    std::optional<std::string_view> bytes;
};

using Guid = std::array<uint8_t, 16>;

// A coded index taken apart: the table its tag names and the row (1-based;
// 0 is the null index).
struct CodedRow {
    uint8_t table;
    uint32_t row;
};

struct TableInfo {
    uint32_t rows = 0;
    uint32_t row_size = 0;       // 0 for a table without a known layout
    uint64_t file_offset = 0;    // of its first row (0 when not located)
    std::array<uint8_t, 10> column_offsets{};
    std::array<uint8_t, 10> column_widths{};
};

struct TablesHeader {
    std::string stream_name;  // "#~" or "#-"
    uint64_t file_offset;
    uint32_t stream_size;
    uint8_t major;
    uint8_t minor;
    uint8_t heap_sizes;
    uint64_t valid;
    uint64_t sorted;
    std::optional<uint32_t> extra_data;
};

class Metadata {
public:
    // Reads the metadata root, its streams and the tables stream header with
    // its row counts; nothing when the file has no CLR header. The one entry
    // point to the metadata of a file.
    static std::optional<Metadata> Read(const PeHeaders& headers);

    const ClrHeader& Header() const { return header_; }
    const MetadataRoot& Root() const { return root_; }
    // The tables stream, or nothing when the metadata has none.
    const std::optional<TablesHeader>& Tables() const { return tables_; }
    const TableInfo& Table(uint8_t table) const { return tables_info_[table]; }
    uint32_t Rows(uint8_t table) const { return tables_info_[table].rows; }

    // Heap entries. Index 0 of #Strings and #Blob is the empty entry, of
    // #GUID the null GUID (nothing). Throws ReportError for an index outside
    // its heap or into a missing heap.
    std::string_view String(uint32_t index) const;
    std::optional<Guid> GuidAt(uint32_t index) const;
    std::string_view Blob(uint32_t index) const;
    const Heap& UserStrings() const { return user_strings_; }

    // Cell `column` of row `row` (1-based) of `table`; throws ReportError
    // for a row the table does not have.
    uint32_t Cell(uint8_t table, uint32_t row, size_t column) const;
    // A coded index taken apart; throws ReportError for a tag that names no table.
    CodedRow Decode(Coded coded, uint32_t value) const;

    // Whether `row` (1-based) is a row of `table`.
    bool HasRow(uint8_t table, uint32_t row) const { return row >= 1 && row <= Rows(table); }

private:
    Metadata() = default;
    void ReadRoot(const ByteReader& file, uint64_t offset, uint32_t size);
    void ReadTables(const ByteReader& file, const MetadataStream& stream);
    uint32_t IndexWidth(const Column& column) const;

    ByteReader file_;
    ClrHeader header_{};
    MetadataRoot root_{};
    std::optional<TablesHeader> tables_;
    std::array<TableInfo, kMaxTables> tables_info_{};
    Heap strings_{"#Strings", std::nullopt};
    Heap guids_{"#GUID", std::nullopt};
    Heap blobs_{"#Blob", std::nullopt};
    Heap user_strings_{"#US", std::nullopt};
};

// A blob's compressed length (ECMA-335 II.23.2): its value and the bytes it
// takes, or nothing when `bytes` is too short or its first byte is no valid
// length prefix.
struct CompressedValue {
    uint32_t value;
    uint32_t size;
};
std::optional<CompressedValue> ReadCompressed(std::string_view bytes);

// A GUID as text in its usual form: "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
std::string GuidText(const Guid& guid);

}  // namespace tarnwick::clr
