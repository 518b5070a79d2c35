// Interface "Export": the export directory and every slot of its export
// address table.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pe/export_table.h"
#include "text/time_stamp.h"
#include "frame/handler_frame.h"
#include "frame/handlers.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build export table response",
    "Unknown error, failed to parse export table data",
};

// The section whose virtual extent holds `rva`, by name; "unknown" when none does.
std::string SectionOf(std::span<const SectionHeader> sections, uint32_t rva) {
    for (const SectionHeader& s : sections)
        if (s.VirtualAddress <= rva && rva < uint64_t{s.VirtualAddress} + s.VirtualSize) return SectionName(s);
    return "unknown";
}

void AddGlobal(cJSON* info, uint32_t rva, uint64_t offset, const ExportDirectory& dir, const std::string& module) {
    cJSON* global = AddObject(info, "export_table_global");
    AddHexDec(global, "export_dir_rva", rva);
    AddHexDec(global, "export_dir_foa", offset);
    AddHexDec(global, "characteristics", dir.Characteristics);
    AddHexDec(global, "timestamp", dir.TimeDateStamp);
    AddString(global, "timestamp_local", FormatLocalStamp(dir.TimeDateStamp).value_or("Invalid timestamp"));
    AddUnsigned(global, "major_version", dir.MajorVersion);
    AddUnsigned(global, "minor_version", dir.MinorVersion);
    AddString(global, "module_name", module);
    AddHexDec(global, "base_ordinal", dir.Base);
    AddUnsigned(global, "total_function_count", dir.NumberOfFunctions);
    AddUnsigned(global, "named_function_count", dir.NumberOfNames);
}

void AddSlot(cJSON* slot, const PeFileState& file, uint64_t image_base, uint32_t ordinal, const ExportSlot& record) {
    AddHexDec(slot, "function_rva", record.rva);
    AddHexDec(slot, "function_va", image_base + record.rva);
    AddHexDec(slot, "function_foa", ShownOffset(file.headers.RvaToOffset(record.rva)));
    AddUnsigned(slot, "export_ordinal", ordinal);
    AddString(slot, "function_name", record.name.value_or("None"));
    AddBool(slot, "has_named", record.named);
    AddString(slot, "section_name", SectionOf(file.headers.Sections(), record.rva));
    AddString(slot, "status", record.rva == 0 ? "Invalid address" : record.forwarder ? "Forwarding function" : "normal");
    AddString(slot, "forward_target", record.forward_target);
}

}  // namespace

HandlerResult HandleExport(const Params&) {
    return FileReport(kTexts, [](cJSON* result, const PeFileState& file) {
        const DataDirectory entry = file.headers.Directory(kDirExport);
        if (entry.VirtualAddress == 0)
            return AddTableNotFound(result, "export_info",
                                    "Export table data not found (RVA of export table entry in data directory table "
                                    "is 0)",
                                    "export_function_count", "Export table data not found");
        const uint64_t image_base = file.headers.ImageBase();
        const auto dir_offset = file.headers.RvaToOffset(entry.VirtualAddress);
        if (!dir_offset) throw ReportError("Export table pointer is null, unable to parse export data");
        const auto dir = file.reader().Read<ExportDirectory>(*dir_offset, "export directory");
        const ExportTable table(file.headers, entry, dir);
        const std::string module =
            std::string(table.Text(dir.Name, "export module name").value_or("Unknown module name"));
        const auto addresses = table.Addresses();
        if (!addresses) throw ReportError("The pointer of the exported function address table is null");
        const std::vector<ExportSlot> slots = table.Slots(*addresses);

        AddString(result, "message", "Export table data parsing succeeded");
        cJSON* info = AddObject(result, "export_info");
        AddGlobal(info, entry.VirtualAddress, *dir_offset, dir, module);
        AddUnsigned(info, "export_function_count", dir.NumberOfFunctions);
        cJSON* functions = AddArray(info, "export_functions");
        for (uint32_t i = 0; i < slots.size(); ++i)
            AddSlot(AppendObject(functions), file, image_base, dir.Base + i, slots[i]);
    });
}

}  // namespace tarnwick
