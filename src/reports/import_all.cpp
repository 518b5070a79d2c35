// Interface "ImportAll": every import module and every function in it.
#include <optional>
#include <string>
#include <vector>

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

// One thunk slot of a module: its INT and IAT values and the hint/name
// record the slot's thunk points at (the INT's, or the IAT's without an INT).
struct Function {
    uint64_t slot;
    uint64_t int_thunk;
    uint64_t iat_thunk;
    std::optional<HintName> record;
};

// One descriptor, its DLL name and its functions.
struct Module {
    uint64_t index;
    uint64_t offset;  // of the descriptor
    ImportDescriptor descriptor;
    std::string name;
    ModuleTables tables;
    std::vector<Function> functions;
};

Module ReadModule(const PeFileState& file, ThunkBudget& budget, uint64_t index, uint64_t offset,
                  const ImportDescriptor& d) {
    Module module{index, offset, d, ReadTextAtRva(file, d.Name, "import DLL name").value_or("Unknown DLL name"),
                  {TableOffset(file, d.OriginalFirstThunk), TableOffset(file, d.FirstThunk)}, {}};
    const ModuleTables& tables = module.tables;
    WalkThunks(file, budget, tables.int_offset, tables.iat_offset, [&](uint64_t slot, uint64_t int_thunk, uint64_t iat_thunk) {
        const uint64_t thunk = tables.int_offset ? int_thunk : iat_thunk;
        module.functions.push_back(
            {slot, int_thunk, iat_thunk, IsOrdinalThunk(thunk) ? std::nullopt : ReadHintName(file, thunk)});
        return true;
    });
    return module;
}

void AddFunction(cJSON* function, const Function& f, const ModuleTables& tables, const ImportDescriptor& d,
                 uint64_t image_base) {
    const uint64_t slot = f.slot;
    const uint64_t int_thunk = f.int_thunk;
    const uint64_t iat_thunk = f.iat_thunk;
    const uint64_t thunk = tables.int_offset ? int_thunk : iat_thunk;
    AddUnsigned(function, "function_index", slot + 1);
    AddThunkImport(function, thunk, f.record);
    AddString(function, "status", FunctionStatus(tables, d));
    AddHexDec(function, "int_raw_data", int_thunk);
    AddHexDec(function, "int_va", tables.int_offset ? image_base + d.OriginalFirstThunk + 8 * slot : 0);
    AddHexDec(function, "iat_raw_data", iat_thunk);
    AddHexDec(function, "iat_va", tables.iat_offset ? image_base + d.FirstThunk + 8 * slot : 0);
}

void AddModule(cJSON* module, const PeFileState& file, const Module& m, uint64_t image_base) {
    const ImportDescriptor& d = m.descriptor;
    AddString(module, "dll_name", m.name);
    AddUnsigned(module, "dll_index", m.index + 1);
    const uint64_t descriptor_rva = ShownRva(file.headers.OffsetToRva(m.offset));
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

    AddUnsigned(module, "function_count", m.functions.size());
    if (m.functions.empty()) AddString(module, "function_reason", "The module has no valid import function");
    cJSON* functions = AddArray(module, "import_functions");
    for (const Function& f : m.functions) AddFunction(AppendObject(functions), f, m.tables, d, image_base);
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

        std::vector<Module> modules;
        ThunkBudget budget(file);
        WalkImportDescriptors(file, *directory.offset, [&](uint64_t index, uint64_t offset, const ImportDescriptor& d) {
            modules.push_back(ReadModule(file, budget, index, offset, d));
            return true;
        });

        AddString(result, "message",
                  modules.empty() ? "No import modules found" : "Successfully traverse all import modules and functions");
        cJSON* info = AddObject(result, "import_all_info");
        cJSON* global = AddObject(info, "import_table_global");
        AddHexDec(global, "import_dir_rva", directory.rva);
        AddHexDec(global, "import_dir_foa", *directory.offset);
        AddHexDec(global, "image_base", directory.image_base);
        AddUnsigned(info, "import_module_count", modules.size());
        if (modules.empty()) {
            AddString(info, "module_reason", "No import module found (import table is empty)");
            return;
        }
        cJSON* list = AddArray(info, "import_modules");
        for (const Module& m : modules) AddModule(AppendObject(list), file, m, directory.image_base);
    });
}

}  // namespace tarnwick
