// Builders for base relocation tables and resource trees (the expected JSON
// of their reports is written with support/import_export_expect.h).
//
//   Bytes table = RelocTable({{0x1000, {Reloc(10, 0x010), Reloc(0, 0)}},
//                             {0x2000, {Reloc(3, 0x008)}, 13}});      // SizeOfBlock 13
//   pe.PutAtRva(0x3000, table);
//
//   ResourceLayout res;                                  // offsets relative to the root
//   res.Directory(0x00, {IdToDir(16, 0x18)});
//   res.Directory(0x18, {NamedToData(0x60, 0x40)});
//   res.Name(0x60, u"NAME").Data(0x40, 0x4100, 0x20, 936);
//   pe.PutAtRva(0x4000, res.bytes());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/pe_builder.h"

namespace tarnwick::test {

// ---- Base relocations ----

inline uint16_t Reloc(unsigned type, unsigned offset) { return static_cast<uint16_t>(type << 12 | (offset & 0xFFF)); }

struct RelocBlockDef {
    uint32_t page_rva = 0;
    std::vector<uint16_t> entries;
    // SizeOfBlock as written; by default 8 + 2 * entries. The block takes
    // this many bytes (entries cut or zero-padded to fit), at least its header.
    std::optional<uint32_t> size_of_block;
};

// The blocks one after another, without a terminating zero block.
Bytes RelocTable(const std::vector<RelocBlockDef>& blocks);

// ---- Resources ----

struct ResEntry {
    uint32_t name;  // bit 31: offset of a name record, else the ID
    uint32_t data;  // bit 31: offset of a child directory, else of a data entry
};
inline ResEntry IdToDir(uint16_t id, uint32_t dir) { return {id, 0x80000000u | dir}; }
inline ResEntry IdToData(uint16_t id, uint32_t data) { return {id, data}; }
inline ResEntry NamedToDir(uint32_t name, uint32_t dir) { return {0x80000000u | name, 0x80000000u | dir}; }
inline ResEntry NamedToData(uint32_t name, uint32_t data) { return {0x80000000u | name, data}; }

// Bytes of a resource tree, each structure at an offset relative to the root.
class ResourceLayout {
public:
    // A directory header with the counts taken from the entries (named ones
    // first, as given), or with counts as stated.
    ResourceLayout& Directory(uint32_t at, const std::vector<ResEntry>& entries);
    ResourceLayout& Directory(uint32_t at, uint16_t named, uint16_t ids, const std::vector<ResEntry>& entries);
    // A name record: Length, then the UTF-16 units.
    ResourceLayout& Name(uint32_t at, const std::u16string& text);
    ResourceLayout& NameRecord(uint32_t at, uint16_t length, const std::u16string& units);
    ResourceLayout& Data(uint32_t at, uint32_t rva, uint32_t size, uint32_t code_page);

    const Bytes& bytes() const { return bytes_; }

private:
    void Put(uint32_t at, const Bytes& bytes);
    Bytes bytes_;
};

// A tree of one type (6, string tables) with `count` IDs of one language
// (0x804) each, every data entry naming 16 bytes at `data_rva`.
ResourceLayout OneTypeTree(uint32_t count, uint32_t data_rva);

}  // namespace tarnwick::test
