// Interface "ImportAll": every import module and every function in it.
#include "text/numbers.h"
#include "reports/import_common.h"
#include "frame/handler_frame.h"
#include "frame/handlers.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build import global response",
    "Unknown error, failed to traverse the import module and function",
};

// A module's thunk tables: a table is in use when its RVA is not 0 and a
// section holds it; a table not in use reads as 0.
struct ModuleTables {
    std::optional<uint64_t> int_offset;
    std::optional<uint64_t> iat_offset;
};

const char* FunctionStatus(const ModuleTables& tables, const ImportDescriptor& d) {
    if (!tables.int_offset) return "Int missing (IAT also acts as int)";
    return d.ForwarderChain == 0xFFFFFFFF ? "normal" : "Existing function forwarding";
}

void AddFunction(cJSON* list, const PeFileState& file, uint64_t slot, uint64_t int_thunk, uint64_t iat_thunk,
                 const ModuleTables& tables, const ImportDescriptor& d, uint64_t image_base) {
    const uint64_t thunk = tables.int_offset ? int_thunk : iat_thunk;
    cJSON* function = AppendObject(list);
    AddUnsigned(function, "function_index", slot + 1);
    if (IsOrdinalThunk(thunk)) {
        AddString(function, "import_type", kOrdinalImportText);
        AddUnsigned(function, "hint_value", 0);
        AddString(function, "function_info", FormatDec32(ThunkOrdinal(thunk)));
    } else {
        const std::optional<HintName> record = ReadHintName(file, thunk);
        AddString(function, "import_type", kNameImportText);
        AddUnsigned(function, "hint_value", record ? record->hint : 0);
        AddString(function, "function_info", record ? record->name : "unknown");
    }
    AddString(function, "status", FunctionStatus(tables, d));
    AddHexDec(function, "int_raw_data", int_thunk);
    AddHexDec(function, "int_va", tables.int_offset ? image_base + d.OriginalFirstThunk + 8 * slot : 0);
    AddHexDec(function, "iat_raw_data", iat_thunk);
    AddHexDec(function, "iat_va", tables.iat_offset ? image_base + d.FirstThunk + 8 * slot : 0);
}

void AddModule(cJSON* list, const PeFileState& file, ThunkBudget& budget, uint64_t index, uint64_t offset,
               const ImportDescriptor& d, uint64_t image_base) {
    cJSON* module = AppendObject(list);
    AddString(module, "dll_name", ReadTextAtRva(file, d.Name, "import DLL name").value_or("Unknown DLL name"));
    AddUnsigned(module, "dll_index", index + 1);
    const uint64_t descriptor_rva = ShownRva(file.headers.OffsetToRva(offset));
    AddHexDec(module, "descriptor_rva", descriptor_rva);
    AddHexDec(module, "descriptor_foa", ShownOffset(file.headers.RvaToOffset(descriptor_rva)));
    AddHexDec(module, "timestamp", d.TimeDateStamp);
    AddString(module, "timestamp_desc", d.TimeDateStamp == 0 ? "Unbound" : "Bound");
    AddHexDecDesc(module, "forwarder_chain", d.ForwarderChain,
                  d.ForwarderChain == 0xFFFFFFFF ? "No forwarding (-1)" : "Presence forwarding");
    AddHexDec(module, "int_rva", d.OriginalFirstThunk);
    AddHexDec(module, "int_foa", ShownOffset(file.headers.RvaToOffset(d.OriginalFirstThunk)));
    AddHexDec(module, "iat_rva", d.FirstThunk);
    AddHexDec(module, "iat_foa", ShownOffset(file.headers.RvaToOffset(d.FirstThunk)));

    const ModuleTables tables{TableOffset(file, d.OriginalFirstThunk), TableOffset(file, d.FirstThunk)};
    cJSON* functions = NewArray();
    JsonPtr owned(functions);
    uint64_t count = 0;
    WalkThunks(file, budget, tables.int_offset, tables.iat_offset, [&](uint64_t slot, uint64_t int_thunk, uint64_t iat_thunk) {
        AddFunction(functions, file, slot, int_thunk, iat_thunk, tables, d, image_base);
        count = slot + 1;
        return true;
    });
    AddUnsigned(module, "function_count", count);
    if (count == 0) AddString(module, "function_reason", "The module has no valid import function");
    AddItem(module, "import_functions", owned.release());
}

}  // namespace

HandlerResult HandleImportAll(const Params&) {
    return FileReport(kTexts, [](cJSON* result, const PeFileState& file) {
        const ImportDirectory directory = ReadImportDirectory(file);
        if (directory.rva == 0)
            return AddTableNotFound(result, "import_all_info",
                                    "Import table data not found (RVA of import table entry in data directory table "
                                    "is 0)",
                                    "import_module_count", "Import table data not found");
        if (!directory.offset)
            throw ReportError("Import table base pointer is null, unable to traverse the import module");

        JsonPtr info(NewObject());
        cJSON* global = AddObject(info.get(), "import_table_global");
        AddHexDec(global, "import_dir_rva", directory.rva);
        AddHexDec(global, "import_dir_foa", *directory.offset);
        AddHexDec(global, "image_base", directory.image_base);

        cJSON* modules = NewArray();
        JsonPtr owned(modules);
        uint64_t count = 0;
        ThunkBudget budget(file);
        WalkImportDescriptors(file, *directory.offset, [&](uint64_t index, uint64_t offset, const ImportDescriptor& d) {
            AddModule(modules, file, budget, index, offset, d, directory.image_base);
            count = index + 1;
            return true;
        });
        AddUnsigned(info.get(), "import_module_count", count);
        if (count != 0) {
            AddItem(info.get(), "import_modules", owned.release());
        } else {
            AddString(info.get(), "module_reason", "No import module found (import table is empty)");
        }
        AddString(result, "message",
                  count ? "Successfully traverse all import modules and functions" : "No import modules found");
        AddItem(result, "import_all_info", info.release());
    });
}

}  // namespace tarnwick
