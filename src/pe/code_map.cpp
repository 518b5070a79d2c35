/*
 * Builds sorted lookup tables from a file's import, export and exception tables, and recognises
 * string literals in its bytes. The constructor runs three readers in turn. Each gathers into a
 * local vector, sorts it and moves it into its member as the last step, so a reader that throws
 * leaves that member empty. Find and IsExceptionStart binary search these vectors and depend on
 * that sort. StringLiteralAt stands apart: it reads the bytes directly and uses none of the
 * tables.
 */
#include "pe/code_map.h"

#include <algorithm>

#include "pe/exception_records.h"
#include "pe/export_table.h"
#include "pe/import_walk.h"
#include "pe/pe_constants.h"

namespace tarnwick {
namespace {


// The note for a table that could not be read.
std::string FailureNote(const char* table, const ReportError& failure) {
    // For an OutsideFile, what() is only the structure's name, so this case is taken first to get
    // the text with offset and sizes.
    if (const auto* outside = dynamic_cast<const OutsideFile*>(&failure))
        return std::string(table) + ": " + OutsideFileText(*outside);
    return std::string(table) + ": " + failure.what();
}

// Compares RVAs alone, the same key that Find searches by.
void SortNames(std::vector<std::pair<uint64_t, std::string>>& names) {
    // Stable, so that the first entry of an RVA stays first.
    std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// "#<ordinal>", the name of a function known by its ordinal alone.
std::string OrdinalName(uint64_t ordinal) {
    std::string text(1, '#');
    text.append(std::to_string(ordinal));
    return text;
}

// The name of the function a thunk imports ("?" when no section holds its record).
std::string ImportedName(const PeFileState& file, uint64_t thunk) {
    // Tested first because an ordinal thunk holds a number, not the RVA of a hint/name record.
    if (file.headers.IsOrdinalThunk(thunk)) return OrdinalName(ThunkOrdinal(thunk));
    if (auto record = ReadHintName(file, thunk)) return std::move(record->name);
    return std::string(1, '?');
}

// A character of a literal: printable ASCII, tab, line feed or carriage return.
bool Printable(uint32_t c) { return (c >= 0x20 && c < 0x7F) || c == 0x09 || c == 0x0A || c == 0x0D; }

}  // namespace

CodeMap::CodeMap(const PeFileState& file) {
    const std::pair<const char*, void (CodeMap::*)(const PeFileState&)> tables[] = {
        {"import table", &CodeMap::ReadImports},
        {"export table", &CodeMap::ReadExports},
        {"exception table", &CodeMap::ReadExceptionStarts},
    };
    for (const auto& [name, read] : tables) {
        // The try block sits inside the loop, so a damaged import table still lets the exports and
        // exception records be read. Only ReportError and its subclasses become notes; other
        // exceptions leave the constructor.
        try {
            (this->*read)(file);
        } catch (const ReportError& failure) {
            notes_.push_back(FailureNote(name, failure));
        }
    }
}

void CodeMap::ReadImports(const PeFileState& file) {
    const ImportDirectory directory = ReadImportDirectory(file);
    if (!directory.offset) return;
    // Declared outside the descriptor walk, so all descriptors draw on one budget instead of each
    // getting a new one.
    ThunkBudget budget(file);
    Names names;
    WalkImportDescriptors(file, *directory.offset, [&](uint64_t, uint64_t, const ImportDescriptor& descriptor) {
        const std::string dll = ReadTextAtRva(file, descriptor.Name, "import DLL name").value_or("?");
        const auto int_offset = TableOffset(file, descriptor.OriginalFirstThunk);
        const auto iat_offset = TableOffset(file, descriptor.FirstThunk);
        WalkThunks(file, budget, int_offset, iat_offset, [&](uint64_t slot, uint64_t int_thunk, uint64_t iat_thunk) {
            // Names come from the OriginalFirstThunk table when it can be located, since the
            // FirstThunk table may hold bound addresses instead of name references.
            const std::string name = ImportedName(file, int_offset ? int_thunk : iat_thunk);
            std::string full = dll;
            full += '!';
            full += name;
            // The key is the slot's place in the FirstThunk table even when the name came from the
            // other one, because code refers to that address. With FirstThunk 0x2000 and 8-byte
            // pointers, slot 3 is keyed 0x2018.
            names.emplace_back(uint64_t{descriptor.FirstThunk} + slot * file.headers.PointerSize(), std::move(full));
            return true;
        });
        return true;
    });
    SortNames(names);
    imports_ = std::move(names);
}

void CodeMap::ReadExports(const PeFileState& file) {
    const DataDirectory entry = file.headers.Directory(kDirExport);
    if (entry.VirtualAddress == 0) return;
    const auto offset = file.headers.RvaToOffset(entry.VirtualAddress);
    if (!offset) return;
    const auto directory = file.reader().Read<ExportDirectory>(*offset, "export directory");
    const ExportTable table(file.headers, entry, directory);
    const auto addresses = table.Addresses();
    if (!addresses) return;
    const std::vector<ExportSlot> slots = table.Slots(*addresses);
    Names names;
    for (uint64_t i = 0; i < slots.size(); ++i) {
        const ExportSlot& slot = slots[i];
        // An RVA of 0 marks an unused ordinal, and a forwarder's RVA points to text, so neither
        // may count as a function start.
        if (slot.rva == 0 || slot.forwarder) continue;
        // The ordinal is Base plus the slot index: with Base 5, slot 2 becomes "#7". This also
        // serves a slot whose name lies in no section.
        names.emplace_back(slot.rva, slot.name ? std::string(*slot.name)
                                               : OrdinalName(uint64_t{directory.Base} + i));
    }
    SortNames(names);
    exports_ = std::move(names);
}

void CodeMap::ReadExceptionStarts(const PeFileState& file) {
    // Other machines lay out their records differently, so reading them as 12-byte entries would
    // give false starts. For them IsFunctionStart rests on the exports alone.
    if (file.headers.File().Machine != kMachineAmd64) return;
    const DataDirectory entry = file.headers.Directory(kDirException);
    if (entry.VirtualAddress == 0) return;
    const auto offset = file.headers.RvaToOffset(entry.VirtualAddress);
    if (!offset) return;
    const auto records = RuntimeFunctions(file.reader(), *offset, entry.Size);
    std::vector<uint32_t> starts;
    starts.reserve(records.size());
    for (uint64_t i = 0; i < records.size(); ++i) starts.push_back(records[i].BeginAddress);
    // binary_search needs ascending order, and the file's own order is not relied on.
    std::sort(starts.begin(), starts.end());
    exception_starts_ = std::move(starts);
}

std::optional<std::string> CodeMap::Find(const Names& names, uint64_t rva) {
    // lower_bound lands on the first entry of equal RVAs, so the name that came first in the table
    // wins.
    const auto it = std::lower_bound(names.begin(), names.end(), rva,
                                     [](const auto& entry, uint64_t value) { return entry.first < value; });
    if (it == names.end() || it->first != rva) return std::nullopt;
    return it->second;
}

bool CodeMap::IsExceptionStart(uint64_t rva) const {
    return std::binary_search(exception_starts_.begin(), exception_starts_.end(), rva);
}

// Tries single bytes first, then 16-bit units. For "Open" stored as UTF-16, the byte pass stops at
// the zero after "O" with a count of 1, below the minimum of 4; the second pass then counts 4
// units and succeeds.
std::optional<StringLiteral> StringLiteralAt(const ByteReader& file, uint64_t offset, uint64_t max_chars) {
    for (const bool utf16 : {false, true}) {
        const uint64_t unit = utf16 ? 2 : 1;
        StringLiteral literal;
        literal.utf16 = utf16;
        uint64_t count = 0;
        bool ended = false;  // by a zero, the end of the file or the cut
        for (;; ++count) {
            const uint64_t at = offset + count * unit;
            std::optional<uint32_t> c;
            if (utf16) {
                if (const auto unit16 = file.Try<uint16_t>(at)) c = *unit16;
            } else if (const auto byte = file.Try<uint8_t>(at)) {
                c = *byte;
            }
            if (!c || !Printable(*c)) {
                // A failed read or a zero ends the text properly. Another unprintable value, as in
                // "abcd" followed by 0x01, leaves `ended` false and rejects this encoding.
                ended = !c || *c == 0;
                break;
            }
            // Checked after the printable test, so `cut` is set only when a further character
            // really follows; a text of exactly `max_chars` before a zero is whole. With
            // `max_chars` below 4 no literal can be returned.
            if (count == max_chars) {
                literal.cut = ended = true;
                break;
            }
            literal.text.push_back(static_cast<char>(*c));
        }
        if (ended && count >= kMinLiteralChars) return literal;
    }
    return std::nullopt;
}

}  // namespace tarnwick
