// The export table of a PE32+ image, shared by the Export report (over the
// opened file) and the module loader (over a mapped image).
//
// The table's RVAs are found in one of two address spaces: in a file they
// are located through the section table (a table that no section holds is
// absent), in a mapped image an RVA is the offset itself. Every read goes
// through the bounded reader; the Try forms give nothing for a record that
// lies outside the bytes, the others throw OutsideFile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pe/byte_reader.h"
#include "pe/pe_file_state.h"
#include "pe/pe_structs.h"

namespace tarnwick {

// One export address table slot, as ExportTable::Slots reads it.
// Its texts view the table's bytes.
struct ExportSlot {
    uint32_t rva = 0;
    std::optional<std::string_view> name;  // when a name table entry names the slot and a section holds the name
    bool named = false;                    // whether a name table entry names the slot
    bool forwarder = false;
    std::string_view forward_target = "nothing";
};

class ExportTable {
public:
    // The table of a file whose headers are `file`.
    ExportTable(const PeHeaders& file, const DataDirectory& entry, const ExportDirectory& directory)
        : bytes_(file.file()), file_(&file), entry_(entry), directory_(directory) {}
    // The table of an image mapped at its RVAs.
    ExportTable(const ByteReader& image, const DataDirectory& entry, const ExportDirectory& directory)
        : bytes_(image), entry_(entry), directory_(directory) {}

    const ExportDirectory& directory() const { return directory_; }
    const ByteReader& bytes() const { return bytes_; }

    // Where an RVA lies in the bytes; nothing when no section holds it.
    std::optional<uint64_t> Locate(uint64_t rva) const;

    // The export address table, all NumberOfFunctions slots; nothing when no
    // section holds its RVA, OutsideFile("export address table") when it
    // runs past the end of the bytes. With no slots nothing is read or checked.
    std::optional<ByteReader::ArrayView<uint32_t>> Addresses() const;
    // One slot of the export address table; nothing when `index` is not
    // below NumberOfFunctions or the slot lies outside the bytes.
    std::optional<uint32_t> TryAddress(uint64_t index) const;

    // Entry `index` of the name pointer table and of the name ordinal table
    // (the caller keeps `index` below NumberOfNames); nothing when the entry
    // lies outside the bytes or no section holds the table.
    std::optional<uint32_t> TryNamePointer(uint64_t index) const;
    std::optional<uint16_t> TryNameOrdinal(uint64_t index) const;

    // For each export address table slot, the first name table entry that
    // names it (nothing when none does), found in one pass over the ordinal
    // table. Every slot is unnamed when there are no slots or either name
    // table lies in no section. The pass reads only the part of the ordinal
    // table that it walks: no entry after the one that names the last
    // unnamed slot; an entry it reaches outside the bytes throws
    // OutsideFile("export ordinal table") with the whole table's extent.
    std::vector<std::optional<uint32_t>> FirstNames() const;

    // Every slot of `addresses` (this table's Addresses()), with the name
    // that first names it and its forwarder text. A name pointer table entry
    // outside the bytes throws OutsideFile("export name pointer table"), a
    // name or forwarder text that does not end inside them throws
    // OutsideFile("export name") or OutsideFile("export forwarder").
    std::vector<ExportSlot> Slots(const ByteReader::ArrayView<uint32_t>& addresses) const;

    // Whether an address table RVA points into the export directory's own
    // extent, where the forwarder text "MODULE.Function" lies.
    bool IsForwarder(uint32_t rva) const {
        return entry_.VirtualAddress <= rva && rva < uint64_t{entry_.VirtualAddress} + entry_.Size;
    }

    // The zero-terminated text at an RVA, of any length; nothing when no
    // section holds the RVA, OutsideFile(what) when the text does not end
    // inside the bytes.
    std::optional<std::string_view> Text(uint64_t rva, const char* what) const;

    // The position in the name table of an exact name among the first
    // `name_count` names (all readable: the caller checks the two tables lie
    // in the bytes), or nothing. Names are stored in byte order, so a binary
    // search finds them; a table out of order (or with unreadable names) is
    // scanned whole after a miss.
    std::optional<uint32_t> FindName(std::string_view name, uint32_t name_count) const;

private:
    std::optional<int> CompareName(uint32_t index, std::string_view name) const;

    ByteReader bytes_;
    const PeHeaders* file_ = nullptr;  // null for a mapped image
    DataDirectory entry_;
    ExportDirectory directory_;
};

}  // namespace tarnwick
