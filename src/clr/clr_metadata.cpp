/*
 * Finds the CLR header through the PE data directory, parses the metadata root and its streams,
 * and then answers lookups into heaps and tables. Metadata::Read runs the setup in a fixed order:
 * header, root, stream list, heaps, and last the table layout, which needs the row counts and heap
 * widths. After that, Cell yields raw values that String, Blob, GuidAt or Decode resolve. A file
 * without a CLR header gives nothing, while malformed structures that are detected throw.
 */
#include "clr/clr_metadata.h"

#include <algorithm>
#include <cstdio>

#include "pe/errors.h"
#include "text/numbers.h"

namespace tarnwick::clr {
namespace {

constexpr uint64_t kRootFixedSize = 16;       // signature, versions, reserved, length
constexpr uint64_t kStreamNameMax = 32;       // name and terminator, at most
constexpr uint64_t kTablesHeaderSize = 24;    // reserved .. Sorted
constexpr uint32_t kGuidSize = 16;
constexpr uint32_t kNarrowLimit = 0x10000;    // an index below this fits in two bytes

uint64_t AlignUp4(uint64_t value) { return (value + 3) & ~uint64_t{3}; }

[[noreturn]] void Fail(const std::string& text) { throw ReportError(text); }

[[noreturn]] void MissingHeap(const Heap& heap, uint32_t index) {
    Fail(std::string("The metadata has no ") + heap.name + " heap, but the index " + FormatHex8(index) +
         " points into it");
}

// The heap's bytes at `index` on, or a reason.
std::string_view HeapTail(const Heap& heap, uint32_t index) {
    if (!heap.bytes) MissingHeap(heap, index);
    // MissingHeap throws, so the bytes are present from here on. An index equal to the size is
    // refused too, which leaves callers at least one byte.
    if (index >= heap.bytes->size())
        Fail(std::string(heap.name) + " index " + FormatHex8(index) + " lies outside the heap (" +
             FormatHex8(heap.bytes->size()) + " bytes)");
    return heap.bytes->substr(index);
}

}  // namespace

// The top bits of the first byte give the encoded size, and the other bits start a big-endian
// value: 05 is 5, 81 02 is 0x102, and C0 01 00 00 is 0x10000. A first byte from 0xE0 up, or too
// few bytes, gives nothing, so the returned size never exceeds the input's.
std::optional<CompressedValue> ReadCompressed(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
    const uint32_t first = byte(0);
    if ((first & 0x80) == 0) return CompressedValue{first, 1};
    if ((first & 0xC0) == 0x80) {
        if (bytes.size() < 2) return std::nullopt;
        return CompressedValue{(first & 0x3F) << 8 | byte(1), 2};
    }
    if ((first & 0xE0) == 0xC0) {
        if (bytes.size() < 4) return std::nullopt;
        return CompressedValue{(first & 0x1F) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3), 4};
    }
    return std::nullopt;
}

std::string GuidText(const Guid& g) {
    char text[37];
    // The first three groups are stored low byte first and are printed reversed, so 33 22 11 00
    // becomes 00112233. The buffer holds 36 characters and the terminator.
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[3],
                  g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

std::optional<ClrHeader> FindClrHeader(const PeHeaders& headers) {
    const std::optional<DataDirectory> slot = headers.DeclaredDirectory(kDirComDescriptor);
    // No directory entry means a file without CLR data, which is no error. An entry that points
    // into no section throws below.
    if (!slot || slot->VirtualAddress == 0) return std::nullopt;
    const std::optional<uint64_t> offset = headers.RvaToOffset(slot->VirtualAddress);
    if (!offset) Fail("The CLR header's RVA " + FormatHex8(slot->VirtualAddress) + " lies in no section");
    return ClrHeader{*offset, headers.file().Read<Cor20Header>(*offset, "CLR header")};
}

std::optional<Metadata> Metadata::Read(const PeHeaders& headers) {
    const std::optional<ClrHeader> header = FindClrHeader(headers);
    if (!header) return std::nullopt;
    Metadata metadata;
    metadata.file_ = headers.file();
    metadata.header_ = *header;
    const DataDirectory place = header->fields.MetaData;
    const std::optional<uint64_t> offset = headers.RvaToOffset(place.VirtualAddress);
    if (place.VirtualAddress == 0 || !offset)
        Fail("The CLR header's metadata RVA " + FormatHex8(place.VirtualAddress) + " lies in no section");
    metadata.ReadRoot(metadata.file_, *offset, place.Size);
    return metadata;
}

void Metadata::ReadRoot(const ByteReader& file, uint64_t offset, uint32_t size) {
    MetadataRoot& root = root_;
    root.offset = offset;
    root.signature = file.U32(offset, "metadata root");
    if (root.signature != kMetadataSignature)
        Fail("The metadata root's signature is " + FormatHex8(root.signature) + ", not BSJB (0x424a5342)");
    root.major = file.U16(offset + 4, "metadata root");
    root.minor = file.U16(offset + 6, "metadata root");
    root.version_length = file.U32(offset + 12, "metadata root");
    if (root.version_length > size)
        Fail("The metadata root's version length " + FormatHex8(root.version_length) +
             " is larger than the metadata (" + FormatHex8(size) + " bytes)");
    const std::string_view version = file.Bytes(offset + kRootFixedSize, root.version_length, "metadata version");
    root.version = std::string(version.substr(0, std::min(version.size(), version.find('\0'))));
    // The stream headers follow the whole version field, not the end of the text within it.
    uint64_t at = offset + kRootFixedSize + root.version_length;
    root.flags = file.U16(at, "metadata root");
    const uint16_t count = file.U16(at + 2, "metadata root");
    at += 4;
    for (uint16_t i = 0; i < count; ++i) {
        MetadataStream stream;
        stream.offset = file.U32(at, "metadata stream header");
        stream.size = file.U32(at + 4, "metadata stream header");
        bool hit_end = false;
        const auto name = file.TryCString(at + 8, kStreamNameMax, &hit_end);
        if (!name || hit_end) throw OutsideFile("metadata stream header", at + 8, kStreamNameMax, file.size());
        // A name that fills all 32 bytes has no terminator among them, so the next header's
        // position would be unknown.
        if (name->size() == kStreamNameMax)
            Fail("Metadata stream header " + std::to_string(i) + " at file offset " + FormatHex8(at) +
                 ": its name does not end within 32 bytes");
        stream.name = std::string(*name);
        // Stream offsets count from the metadata root, not from the start of the file.
        stream.file_offset = offset + stream.offset;
        // The name and its terminator are padded to four bytes: "#~" takes 4, making its header 12
        // bytes long, and "#Strings" takes 12, making it 20.
        at += 8 + AlignUp4(name->size() + 1);
        root.streams.push_back(stream);
    }
    // The first stream of each name counts.
    const auto find = [&](std::string_view name) -> const MetadataStream* {
        for (const MetadataStream& s : root.streams)
            if (s.name == name) return &s;
        return nullptr;
    };
    // A heap without a stream stays unset, which is no error until a lookup needs it.
    for (Heap* heap : {&strings_, &guids_, &blobs_, &user_strings_})
        if (const MetadataStream* s = find(heap->name))
            heap->bytes = file.Bytes(s->file_offset, s->size, "metadata stream");
    // "#~" wins over "#-" whichever is listed first; without either, no table is laid out.
    const MetadataStream* compressed = find("#~");
    const MetadataStream* tables = compressed ? compressed : find("#-");
    if (tables) ReadTables(file, *tables);
}

// An index is as wide as the size of its target demands, so tables_ and the row counts of all
// tables must be set before this is called.
uint32_t Metadata::IndexWidth(const Column& column) const {
    const uint8_t heap_sizes = tables_->heap_sizes;
    switch (column.kind) {
        case ColumnKind::kU16: return 2;
        case ColumnKind::kU32: return 4;
        case ColumnKind::kString: return heap_sizes & kHeapStringsWide ? 4 : 2;
        case ColumnKind::kGuid: return heap_sizes & kHeapGuidWide ? 4 : 2;
        case ColumnKind::kBlob: return heap_sizes & kHeapBlobWide ? 4 : 2;
        case ColumnKind::kTable: return Rows(column.target) < kNarrowLimit ? 2 : 4;
        case ColumnKind::kCoded: {
            const CodedIndexKind& kind = CodedKind(static_cast<Coded>(column.target));
            uint32_t largest = 0;
            for (const uint8_t table : kind.tables)
                if (table != kNoTable) largest = std::max(largest, Rows(table));
            // The tag takes bits away from the row number. With 2 tag bits the limit is 0x4000:
            // row 0x3FFF with its tag is at most 0xFFFF, while 0x4000 rows need four bytes.
            return largest < (kNarrowLimit >> kind.tag_bits) ? 2 : 4;
        }
    }
    return 4;
}

void Metadata::ReadTables(const ByteReader& file, const MetadataStream& stream) {
    const std::string_view bytes = file.Bytes(stream.file_offset, stream.size, "metadata stream");
    const uint64_t begin = stream.file_offset;
    const uint64_t end = begin + bytes.size();
    if (bytes.size() < kTablesHeaderSize) Fail("The " + stream.name + " stream is shorter than its 24-byte header");
    TablesHeader header;
    header.stream_name = stream.name;
    header.file_offset = begin;
    header.stream_size = stream.size;
    header.major = file.U8(begin + 4, "tables stream");
    header.minor = file.U8(begin + 5, "tables stream");
    header.heap_sizes = file.U8(begin + 6, "tables stream");
    header.valid = file.U64(begin + 8, "tables stream");
    header.sorted = file.U64(begin + 16, "tables stream");
    uint64_t at = begin + kTablesHeaderSize;
    // Counts are stored in table order for set bits only, so a clear bit must not advance the
    // position.
    for (size_t table = 0; table < kMaxTables; ++table) {
        if ((header.valid >> table & 1) == 0) continue;
        if (at + 4 > end) Fail("The row counts of the " + stream.name + " stream run past its end");
        tables_info_[table].rows = file.U32(at, "tables stream");
        at += 4;
    }
    if (header.heap_sizes & kHeapExtraData) {
        if (at + 4 > end) Fail("The extra data word of the " + stream.name + " stream runs past its end");
        header.extra_data = file.U32(at, "tables stream");
        at += 4;
    }
    // IndexWidth reads the heap sizes from tables_, so this must precede the layout below. The
    // counts must be complete too, since a column can refer to a table with a higher number.
    tables_ = header;
    for (uint8_t table = 0; table < kKnownTables; ++table) {
        TableInfo& info = tables_info_[table];
        const std::span<const Column> columns = Schema(table).columns;
        uint32_t size = 0;
        for (size_t c = 0; c < columns.size(); ++c) {
            // An offset is the sum of the widths before it: widths 2, 4 and 2 give offsets 0, 2
            // and 6 and a row size of 8.
            info.column_offsets[c] = static_cast<uint8_t>(size);
            info.column_widths[c] = static_cast<uint8_t>(IndexWidth(columns[c]));
            size += info.column_widths[c];
        }
        info.row_size = size;
        if (info.rows == 0) continue;
        // The product cannot overflow in 64 bits, and the checks so far keep `at` from passing
        // `end`, so the subtraction below cannot wrap.
        const uint64_t extent = uint64_t{info.rows} * size;
        if (extent > end - at)
            Fail(std::string("Metadata table ") + TableName(table) + " (" + std::to_string(info.rows) + " rows of " +
                 std::to_string(size) + " bytes) runs past the end of the " + stream.name + " stream");
        info.file_offset = at;
        at += extent;
    }
}

std::string_view Metadata::String(uint32_t index) const {
    // Without the heap, index 0 still reads as empty text; other indexes throw in HeapTail.
    if (index == 0 && !strings_.bytes) return {};
    const std::string_view tail = HeapTail(strings_, index);
    return tail.substr(0, std::min(tail.size(), tail.find('\0')));
}

std::optional<Guid> Metadata::GuidAt(uint32_t index) const {
    if (index == 0) return std::nullopt;
    if (!guids_.bytes) MissingHeap(guids_, index);
    // Indexes count from 1 in units of 16 bytes, so index 2 covers bytes 16 to 31. The 64-bit
    // arithmetic keeps a huge index from wrapping past the bounds check.
    const uint64_t start = (uint64_t{index} - 1) * kGuidSize;
    if (start + kGuidSize > guids_.bytes->size())
        Fail("#GUID index " + FormatHex8(index) + " lies outside the heap (" + FormatHex8(guids_.bytes->size()) +
             " bytes)");
    Guid guid;
    std::copy_n(guids_.bytes->data() + start, kGuidSize, reinterpret_cast<char*>(guid.data()));
    return guid;
}

std::string_view Metadata::Blob(uint32_t index) const {
    if (index == 0 && !blobs_.bytes) return {};
    const std::string_view tail = HeapTail(blobs_, index);
    const std::optional<CompressedValue> length = ReadCompressed(tail);
    if (!length) Fail("#Blob index " + FormatHex8(index) + " holds no valid blob length");
    if (length->value > tail.size() - length->size)
        Fail("The blob at #Blob index " + FormatHex8(index) + " (" + std::to_string(length->value) +
             " bytes) runs past the end of the heap");
    // The length prefix is not part of the result: 02 AA BB yields AA BB.
    return tail.substr(length->size, length->value);
}

uint32_t Metadata::Cell(uint8_t table, uint32_t row, size_t column) const {
    const TableInfo& info = tables_info_[table];
    if (!HasRow(table, row))
        Fail(std::string("Row ") + std::to_string(row) + " of metadata table " + TableName(table) +
             " does not exist (" + std::to_string(info.rows) + " rows)");
    // Rows count from 1, so row 3 with row size 8 and column offset 2 lies 18 bytes into the
    // table. The caller must pass a column that the table's schema has.
    const uint64_t at = info.file_offset + uint64_t{row - 1} * info.row_size + info.column_offsets[column];
    return info.column_widths[column] == 2 ? file_.U16(at, "metadata table row") : file_.U32(at, "metadata table row");
}

CodedRow Metadata::Decode(Coded coded, uint32_t value) const {
    const CodedIndexKind& kind = CodedKind(coded);
    // The low bits choose the table and the rest is the row: with 2 tag bits, 0x0D is tag 1, row
    // 3. The row itself is not looked up here, so callers use HasRow or let Cell throw.
    const uint32_t tag = value & ((1u << kind.tag_bits) - 1);
    if (tag >= kind.tables.size() || kind.tables[tag] == kNoTable)
        Fail("Coded index " + FormatHex8(value) + " has the tag " + std::to_string(tag) + ", which names no table");
    return {kind.tables[tag], value >> kind.tag_bits};
}

}  // namespace tarnwick::clr
