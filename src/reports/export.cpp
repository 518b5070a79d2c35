// Interface "Export": the export directory and every slot of its export
// address table.
#include <vector>

#include "pe/numbers.h"
#include "pe/section_lookup.h"
#include "platform/time_stamp.h"
#include "server/handler_frame.h"
#include "server/handlers.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build export table response",
    "Unknown error, failed to parse export table data",
};

constexpr uint32_t kUnnamed = UINT32_MAX;

// The section headers that lie inside the file, in table order.
std::vector<SectionHeader> ReadableSections(const PeFileState& file) {
    std::vector<SectionHeader> sections;
    const ByteReader reader = file.reader();
    const auto header = reader.Try<FileHeader>(static_cast<uint64_t>(file.ntHeadersOffset) + kFileHeaderOffset);
    if (!header) return sections;
    for (uint32_t i = 0; i < header->NumberOfSections; ++i) {
        const auto section = reader.Try<SectionHeader>(file.sectionTableOffset + uint64_t{i} * sizeof(SectionHeader));
        if (!section) break;
        sections.push_back(*section);
    }
    return sections;
}

// The section whose virtual extent holds `rva`, by name; "unknown" when none does.
std::string SectionOf(const std::vector<SectionHeader>& sections, uint32_t rva) {
    for (const SectionHeader& s : sections)
        if (s.VirtualAddress <= rva && rva < uint64_t{s.VirtualAddress} + s.VirtualSize) return SectionName(s);
    return "unknown";
}

// For each export address table slot, the first ordinal-table entry that
// names it (kUnnamed when none does), found in one pass over the ordinal
// table. Slots stay unnamed when the name tables lie in no section.
// The pass reads only the part of the ordinal table that the name search
// walks: nothing when there are no slots, and no entry after the one that
// names the last unnamed slot. The table's extent is checked when the pass
// reaches an entry outside the file.
std::vector<uint32_t> FirstNameEntries(const PeFileState& file, const ExportDirectory& dir, uint64_t names_offset,
                                       uint64_t ordinals_offset) {
    std::vector<uint32_t> first(dir.NumberOfFunctions, kUnnamed);
    if (dir.NumberOfFunctions == 0 || dir.NumberOfNames == 0 || names_offset == kNotFound ||
        ordinals_offset == kNotFound)
        return first;
    const ByteReader reader = file.reader();
    const uint64_t ordinals_size = uint64_t{dir.NumberOfNames} * 2;
    uint64_t unnamed = first.size();
    for (uint32_t j = 0; j < dir.NumberOfNames && unnamed != 0; ++j) {
        const auto slot = reader.Try<uint16_t>(ordinals_offset + uint64_t{j} * 2);
        if (!slot) throw OutsideFile("export ordinal table", ordinals_offset, ordinals_size, reader.size());
        if (*slot < first.size() && first[*slot] == kUnnamed) {
            first[*slot] = j;
            --unnamed;
        }
    }
    return first;
}

void AddGlobal(cJSON* info, const PeFileState& file, uint32_t rva, uint64_t offset, const ExportDirectory& dir) {
    cJSON* global = AddObject(info, "export_table_global");
    AddHexDec(global, "export_dir_rva", rva);
    AddHexDec(global, "export_dir_foa", offset);
    AddHexDec(global, "characteristics", dir.Characteristics);
    AddHexDec(global, "timestamp", dir.TimeDateStamp);
    AddString(global, "timestamp_local", platform::FormatLocalStamp(dir.TimeDateStamp).value_or("Invalid timestamp"));
    AddUnsigned(global, "major_version", dir.MajorVersion);
    AddUnsigned(global, "minor_version", dir.MinorVersion);
    const uint64_t name_offset = RvaToFileOffset(file, dir.Name);
    AddString(global, "module_name", name_offset == kNotFound
                                         ? std::string("Unknown module name")
                                         : std::string(file.reader().CString(name_offset, UINT64_MAX, "export module name")));
    AddHexDec(global, "base_ordinal", dir.Base);
    AddUnsigned(global, "total_function_count", dir.NumberOfFunctions);
    AddUnsigned(global, "named_function_count", dir.NumberOfNames);
}

}  // namespace

HandlerResult HandleExport(const Params&) {
    return FileReport(kTexts, [](cJSON* result, const PeFileState& file) {
        const DataDirectory entry = ReadDirectorySlot(file, kDirExport);
        if (entry.VirtualAddress == 0) {
            cJSON* info = AddObject(result, "export_info");
            AddString(info, "reason", "Export table data not found (RVA of export table entry in data directory table is 0)");
            AddUnsigned(info, "export_function_count", 0);
            AddString(result, "message", "Export table data not found");
            return;
        }
        const uint64_t image_base = ReadImageBase(file);
        const uint64_t dir_offset = RvaToFileOffset(file, entry.VirtualAddress);
        if (dir_offset == kNotFound) throw ReportError("Export table pointer is null, unable to parse export data");
        const ByteReader reader = file.reader();
        const auto dir = reader.Read<ExportDirectory>(dir_offset, "export directory");

        JsonPtr info(NewObject());
        AddGlobal(info.get(), file, entry.VirtualAddress, dir_offset, dir);

        const uint64_t functions_offset = RvaToFileOffset(file, dir.AddressOfFunctions);
        if (functions_offset == kNotFound) throw ReportError("The pointer of the exported function address table is null");
        // Only a table that is walked is checked: with no slots nothing is read.
        const uint64_t functions_size = uint64_t{dir.NumberOfFunctions} * 4;
        if (functions_size != 0 && !reader.Contains(functions_offset, functions_size))
            throw OutsideFile("export address table", functions_offset, functions_size, reader.size());
        const uint64_t names_offset = RvaToFileOffset(file, dir.AddressOfNames);
        const std::vector<uint32_t> first_name =
            FirstNameEntries(file, dir, names_offset, RvaToFileOffset(file, dir.AddressOfNameOrdinals));
        const std::vector<SectionHeader> sections = ReadableSections(file);
        const uint64_t forward_begin = entry.VirtualAddress;
        const uint64_t forward_end = forward_begin + entry.Size;

        cJSON* functions = NewArray();
        JsonPtr owned(functions);
        for (uint32_t i = 0; i < dir.NumberOfFunctions; ++i) {
            const uint32_t rva = reader.U32(functions_offset + uint64_t{i} * 4, "export address table");
            cJSON* slot = AppendObject(functions);
            AddHexDec(slot, "function_rva", rva);
            AddHexDec(slot, "function_va", image_base + rva);
            AddHexDec(slot, "function_foa", RvaToFileOffset(file, rva));
            AddUnsigned(slot, "export_ordinal", static_cast<uint32_t>(dir.Base + i));

            std::string name = "None";
            if (first_name[i] != kUnnamed) {
                const uint32_t name_rva = reader.U32(names_offset + uint64_t{first_name[i]} * 4, "export name pointer table");
                const uint64_t name_offset = RvaToFileOffset(file, name_rva);
                if (name_offset != kNotFound) name = reader.CString(name_offset, UINT64_MAX, "export name");
            }
            AddString(slot, "function_name", name);
            AddBool(slot, "has_named", first_name[i] != kUnnamed);
            AddString(slot, "section_name", SectionOf(sections, rva));

            const bool forwarder = forward_begin <= rva && rva < forward_end;
            AddString(slot, "status", rva == 0 ? "Invalid address" : forwarder ? "Forwarding function" : "normal");
            std::string target = "nothing";
            if (forwarder) {
                const uint64_t target_offset = RvaToFileOffset(file, rva);
                target = target_offset == kNotFound ? "unknown"
                                                    : std::string(reader.CString(target_offset, UINT64_MAX, "export forwarder"));
            }
            AddString(slot, "forward_target", target);
        }
        AddUnsigned(info.get(), "export_function_count", dir.NumberOfFunctions);
        AddItem(info.get(), "export_functions", owned.release());
        AddString(result, "message", "Export table data parsing succeeded");
        AddItem(result, "export_info", info.release());
    });
}

}  // namespace tarnwick
