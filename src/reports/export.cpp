// Interface "Export": the export directory and every slot of its export
// address table.
#include <optional>
#include <string>
#include <vector>

#include "pe/export_table.h"
#include "text/time_stamp.h"
#include "frame/handler_frame.h"

namespace tarnwick {
namespace {

// Reports the export directory, then one JSON object for each slot of the address table. The
// handler resolves the directory's RVA to a file offset, reads the directory and lets ExportTable
// build the slots before any success output is written. AddGlobal then writes the directory's own
// fields and AddSlot writes each slot, with an ordinal derived from its position. A directory RVA
// of 0 gives a "not found" answer, while an RVA without a file offset raises ReportError.
constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build export table response",
    "Unknown error, failed to parse export table data",
};

constexpr size_t kSlotTextBytes = 320;  // the JSON text of one slot with a short name, about

void AddGlobal(JsonWriter& out, uint32_t rva, uint64_t offset, const ExportDirectory& dir, const std::string& module) {
    out.BeginObject("export_table_global");
    out.AddHexDec("export_dir_rva", rva);
    out.AddHexDec("export_dir_foa", offset);
    out.AddHexDec("characteristics", dir.Characteristics);
    out.AddHexDec("timestamp", dir.TimeDateStamp);
    out.AddString("timestamp_local", FormatLocalStamp(dir.TimeDateStamp).value_or("Invalid timestamp"));
    out.AddUnsigned("major_version", dir.MajorVersion);
    out.AddUnsigned("minor_version", dir.MinorVersion);
    out.AddString("module_name", module);
    out.AddHexDec("base_ordinal", dir.Base);
    out.AddUnsigned("total_function_count", dir.NumberOfFunctions);
    out.AddUnsigned("named_function_count", dir.NumberOfNames);
    out.EndObject();
}

// The sum with image_base is done in 64 bits: base 0x180000000 and RVA 0x1000 give 0x180001000. A
// slot whose RVA is 0 therefore shows the image base itself as its address, and only the status
// marks it as invalid.
void AddSlot(JsonWriter& out, const PeFileState& file, uint64_t image_base, uint32_t ordinal, const ExportSlot& record) {
    out.BeginObject();
    out.AddHexDec("function_rva", record.rva);
    out.AddHexDec("function_va", image_base + record.rva);
    out.AddHexDec("function_foa", ShownOffset(file.headers.RvaToOffset(record.rva)));
    out.AddUnsigned("export_ordinal", ordinal);
    // "None" is also a possible export name, so has_named comes from the slot's own flag and not
    // from this text.
    out.AddString("function_name", record.name.value_or("None"));
    out.AddBool("has_named", record.named);
    const auto section = file.headers.SectionAtRva(record.rva);
    out.AddString("section_name", section ? SectionName(*section) : "unknown");
    // RVA 0 is tested first, so such a slot is reported as invalid whatever its forwarder flag
    // says.
    out.AddString("status", record.rva == 0 ? "Invalid address" : record.forwarder ? "Forwarding function" : "normal");
    out.AddString("forward_target", record.forward_target);
    out.EndObject();
}

}  // namespace

HandlerResult HandleExport(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        const DataDirectory entry = file.headers.Directory(kDirExport);
        if (entry.VirtualAddress == 0)
            return result.AddTableNotFound("export_info",
                                           "Export table data not found (RVA of export table entry in data directory "
                                           "table is 0)",
                                           "export_function_count", "Export table data not found");
        const uint64_t image_base = file.headers.ImageBase();
        const auto dir_offset = file.headers.RvaToOffset(entry.VirtualAddress);
        // Both ReportError checks come before the first write to result, so a failure leaves no
        // half-built object in it.
        if (!dir_offset) throw ReportError("Export table pointer is null, unable to parse export data");
        const auto dir = file.reader().Read<ExportDirectory>(*dir_offset, "export directory");
        const ExportTable table(file.headers, entry, dir);
        const std::string module =
            std::string(table.Text(dir.Name, "export module name").value_or("Unknown module name"));
        const auto addresses = table.Addresses();
        if (!addresses) throw ReportError("The pointer of the exported function address table is null");
        const std::vector<ExportSlot> slots = table.Slots(*addresses);

        // This is an estimate for the whole array: 1000 slots reserve 320000 bytes.
        result.Reserve(slots.size() * kSlotTextBytes);
        result.AddString("message", "Export table data parsing succeeded");
        result.BeginObject("export_info");
        AddGlobal(result, entry.VirtualAddress, *dir_offset, dir, module);
        result.AddUnsigned("export_function_count", dir.NumberOfFunctions);
        result.BeginArray("export_functions");
        // The ordinal is the base plus the slot's index, so with base 1 the slot at index 4 is
        // ordinal 5. Slots with RVA 0 must stay in the vector, or each later ordinal would shift.
        for (uint32_t i = 0; i < slots.size(); ++i) AddSlot(result, file, image_base, dir.Base + i, slots[i]);
        result.EndArray();
        result.EndObject();
    });
}

}  // namespace tarnwick
