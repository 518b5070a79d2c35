/*
 * Produces the raw bytes of base relocation tables and resource trees, to be placed into an image
 * with PeBuilder. Relocation blocks are simply appended one after another, while resource
 * structures are written at offsets the caller picks in a buffer that grows as needed. Sizes,
 * counts and lengths can be stated apart from the real content, so that malformed input can be
 * built too.
 */
#include "support/reloc_resource_builder.h"

#include <cinttypes>
#include <cstdio>

#include "support/server_process.h"

namespace tarnwick::test {

Bytes RelocTable(const std::vector<RelocBlockDef>& blocks) {
    Bytes table;
    for (const RelocBlockDef& block : blocks) {
        const uint32_t size = block.size_of_block.value_or(8 + 2 * static_cast<uint32_t>(block.entries.size()));
        Bytes bytes = LittleEndian(block.page_rva, 4);
        const Bytes size_bytes = LittleEndian(size, 4);
        bytes.insert(bytes.end(), size_bytes.begin(), size_bytes.end());
        for (uint16_t entry : block.entries) {
            const Bytes e = LittleEndian(entry, 2);
            bytes.insert(bytes.end(), e.begin(), e.end());
        }
        // A stated size decides how many bytes the block takes: one entry makes 8 + 2 = 10 bytes,
        // and size 13 pads them to 13. A size below 8 is still written in the field, but the
        // header stays whole.
        bytes.resize(std::max<size_t>(8, size));
        table.insert(table.end(), bytes.begin(), bytes.end());
    }
    return table;
}

// Gaps are filled with zeros, so structures can be put in any order. Where two overlap, the later
// one wins.
void ResourceLayout::Put(uint32_t at, const Bytes& bytes) {
    if (bytes_.size() < at + bytes.size()) bytes_.resize(at + bytes.size());
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + at);
}

ResourceLayout& ResourceLayout::Directory(uint32_t at, const std::vector<ResEntry>& entries) {
    uint16_t named = 0;
    for (const ResEntry& e : entries) named += (e.name >> 31) ? 1 : 0;
    return Directory(at, named, static_cast<uint16_t>(entries.size() - named), entries);
}

// The counts go into the header as given, while every entry is written whatever they say.
ResourceLayout& ResourceLayout::Directory(uint32_t at, uint16_t named, uint16_t ids,
                                          const std::vector<ResEntry>& entries) {
    Bytes bytes(16, 0);
    bytes[12] = static_cast<uint8_t>(named);
    bytes[13] = static_cast<uint8_t>(named >> 8);
    bytes[14] = static_cast<uint8_t>(ids);
    bytes[15] = static_cast<uint8_t>(ids >> 8);
    for (const ResEntry& e : entries) {
        const Bytes name = LittleEndian(e.name, 4);
        const Bytes data = LittleEndian(e.data, 4);
        bytes.insert(bytes.end(), name.begin(), name.end());
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    Put(at, bytes);
    return *this;
}

ResourceLayout& ResourceLayout::Name(uint32_t at, const std::u16string& text) {
    return NameRecord(at, static_cast<uint16_t>(text.size()), text);
}

// `length` is written as given and may differ from the number of units that follow.
ResourceLayout& ResourceLayout::NameRecord(uint32_t at, uint16_t length, const std::u16string& units) {
    Bytes bytes = LittleEndian(length, 2);
    for (char16_t unit : units) {
        const Bytes u = LittleEndian(unit, 2);
        bytes.insert(bytes.end(), u.begin(), u.end());
    }
    Put(at, bytes);
    return *this;
}

ResourceLayout OneTypeTree(uint32_t count, uint32_t data_rva) {
    ResourceLayout res;
    // The root takes 16 + 8 = 0x18 bytes. For count 2, l3 is 0x18 + 16 + 16 = 0x38 and the data
    // entries start at 0x38 + 2 * 0x18 = 0x68.
    const uint32_t l2 = 0x18, l3 = l2 + 16 + 8 * count, data = l3 + 0x18 * count;
    res.Directory(0, {IdToDir(6, l2)});
    std::vector<ResEntry> ids;
    for (uint32_t i = 0; i < count; ++i) {
        ids.push_back(IdToDir(static_cast<uint16_t>(i + 1), l3 + 0x18 * i));
        res.Directory(l3 + 0x18 * i, {IdToData(0x804, data + 16 * i)});
        res.Data(data + 16 * i, data_rva, 16, 936);
    }
    res.Directory(l2, ids);
    return res;
}

ResourceLayout& ResourceLayout::Data(uint32_t at, uint32_t rva, uint32_t size, uint32_t code_page) {
    Bytes bytes = LittleEndian(rva, 4);
    // The last value is the entry's reserved field, which makes the record 16 bytes long.
    for (uint32_t v : {size, code_page, 0u}) {
        const Bytes b = LittleEndian(v, 4);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    Put(at, bytes);
    return *this;
}

}  // namespace tarnwick::test
