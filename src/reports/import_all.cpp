// Interface "ImportAll": every import module and every function in it.
#include <optional>
#include <string>
#include <vector>

#include "text/numbers.h"
#include "reports/import_common.h"
#include "frame/handler_frame.h"

namespace tarnwick {
namespace {

// Lists every import module with its descriptor and functions. The work has two phases:
// WalkImportDescriptors calls ReadModule for each descriptor, which walks the thunks and stores a
// Module, and only then do AddModule and AddFunction write the JSON. The message and module count
// come before the array, so all modules must be known first. One ThunkBudget is shared by all
// modules of a request.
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

// The result depends only on module data, so all functions of a module get the same status. A
// missing INT is tested first and hides the forwarder state.
const char* FunctionStatus(const ModuleTables& tables, const ImportDescriptor& d) {
    if (!tables.int_offset) return "Int missing (IAT also acts as int)";
    return d.ForwarderChain == 0xFFFFFFFF ? "normal" : "Existing function forwarding";
}

// One thunk slot of a module: its INT and IAT values and the hint/name
// record the slot's thunk points at (the INT's, or the IAT's without an INT).
struct Function {
    // Counted from 0 because it also scales the thunk addresses; the report shows it plus 1.
    uint64_t slot;
    uint64_t int_thunk;
    uint64_t iat_thunk;
    // Empty for an import by ordinal, which has no hint/name record.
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
    // The initializers follow the member order of Module and ModuleTables, so a member added or
    // moved there needs the same change here.
    Module module{index, offset, d, ReadTextAtRva(file, d.Name, "import DLL name").value_or("Unknown DLL name"),
                  {TableOffset(file, d.OriginalFirstThunk), TableOffset(file, d.FirstThunk)}, {}};
    const ModuleTables& tables = module.tables;
    WalkThunks(file, budget, tables.int_offset, tables.iat_offset, [&](uint64_t slot, uint64_t int_thunk, uint64_t iat_thunk) {
        // The INT is preferred because in a bound image the IAT on disk can already hold function
        // addresses in place of references to names.
        const uint64_t thunk = tables.int_offset ? int_thunk : iat_thunk;
        // The ordinal test must come first: an ordinal thunk holds a number, not an RVA. In a
        // 32-bit file 0x80000010 means ordinal 16, and reading a record at that value would make
        // no sense.
        module.functions.push_back(
            {slot, int_thunk, iat_thunk, file.headers.IsOrdinalThunk(thunk) ? std::nullopt : ReadHintName(file, thunk)});
        return true;
    });
    return module;
}

void AddFunction(JsonWriter& out, const PeHeaders& headers, const Function& f, const ModuleTables& tables,
                 const ImportDescriptor& d, uint64_t image_base) {
    const uint64_t slot = f.slot;
    const uint64_t int_thunk = f.int_thunk;
    const uint64_t iat_thunk = f.iat_thunk;
    // This must be the same choice as in ReadModule, since f.record was read through that thunk.
    // Otherwise the name and the thunk value could come from different tables.
    const uint64_t thunk = tables.int_offset ? int_thunk : iat_thunk;
    out.BeginObject();
    out.AddUnsigned("function_index", slot + 1);
    AddThunkImport(out, headers, thunk, f.record);
    out.AddString("status", FunctionStatus(tables, d));
    out.AddHexDec("int_raw_data", int_thunk);
    // The address of the slot itself, not of the function: base 0x400000, table RVA 0x2000, slot 3
    // and 4-byte pointers give 0x40200C. A table not in use shows 0, so that no address is made up
    // from an unusable RVA.
    out.AddHexDec("int_va", tables.int_offset ? image_base + d.OriginalFirstThunk + headers.PointerSize() * slot : 0);
    out.AddHexDec("iat_raw_data", iat_thunk);
    out.AddHexDec("iat_va", tables.iat_offset ? image_base + d.FirstThunk + headers.PointerSize() * slot : 0);
    out.EndObject();
}

void AddModule(JsonWriter& out, const PeFileState& file, const Module& m, uint64_t image_base) {
    const ImportDescriptor& d = m.descriptor;
    out.BeginObject();
    out.AddString("dll_name", m.name);
    out.AddUnsigned("dll_index", m.index + 1);
    const uint64_t descriptor_rva = ShownRva(file.headers.OffsetToRva(m.offset));
    out.AddHexDec("descriptor_rva", descriptor_rva);
    // Computed back from the RVA reported just above and not taken from m.offset, so the two
    // fields describe the same mapping.
    out.AddHexDec("descriptor_foa", ShownOffset(file.headers.RvaToOffset(descriptor_rva)));
    out.AddHexDec("timestamp", d.TimeDateStamp);
    out.AddString("timestamp_desc", d.TimeDateStamp == 0 ? "Unbound" : "Bound");
    out.AddHexDecDesc("forwarder_chain", d.ForwarderChain,
                      d.ForwarderChain == 0xFFFFFFFF ? "No forwarding (-1)" : "Presence forwarding");
    // The RVAs are written as the descriptor holds them, even when the table is not in use and the
    // functions show 0 for its addresses.
    out.AddHexDec("int_rva", d.OriginalFirstThunk);
    out.AddHexDec("int_foa", ShownOffset(file.headers.RvaToOffset(d.OriginalFirstThunk)));
    out.AddHexDec("iat_rva", d.FirstThunk);
    out.AddHexDec("iat_foa", ShownOffset(file.headers.RvaToOffset(d.FirstThunk)));

    out.AddUnsigned("function_count", m.functions.size());
    // The reason is an extra field here: import_functions is still written, as an empty array.
    if (m.functions.empty()) out.AddString("function_reason", "The module has no valid import function");
    out.BeginArray("import_functions");
    for (const Function& f : m.functions) AddFunction(out, file.headers, f, m.tables, d, image_base);
    out.EndArray();
    out.EndObject();
}

}  // namespace

HandlerResult HandleImportAll(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        const ImportDirectory directory = ReadImportDirectory(file);
        if (directory.rva == 0)
            return result.AddTableNotFound("import_all_info",
                                           "Import table data not found (RVA of import table entry in data directory "
                                           "table is 0)",
                                           "import_module_count", "Import table data not found");
        // An RVA of 0 means the file has no import table and gets a normal answer above. An RVA
        // that cannot be mapped to a file offset is an error.
        if (!directory.offset)
            throw ReportError("Import table base pointer is null, unable to traverse the import module");

        std::vector<Module> modules;
        // Created outside the callback so that it spans all modules; one made in ReadModule would
        // start afresh for each descriptor.
        ThunkBudget budget(file);
        WalkImportDescriptors(file, *directory.offset, [&](uint64_t index, uint64_t offset, const ImportDescriptor& d) {
            // Each descriptor becomes its own module, so a DLL named by two descriptors appears
            // twice, with different dll_index values.
            modules.push_back(ReadModule(file, budget, index, offset, d));
            return true;
        });

        result.AddString("message", modules.empty() ? "No import modules found"
                                                    : "Successfully traverse all import modules and functions");
        result.BeginObject("import_all_info");
        result.BeginObject("import_table_global");
        result.AddHexDec("import_dir_rva", directory.rva);
        result.AddHexDec("import_dir_foa", *directory.offset);
        result.AddHexDec("image_base", directory.image_base);
        result.EndObject();
        result.AddUnsigned("import_module_count", modules.size());
        // Unlike the function list of a module, the module array is left out when empty and the
        // reason takes its place.
        if (modules.empty()) {
            result.AddString("module_reason", "No import module found (import table is empty)");
        } else {
            result.BeginArray("import_modules");
            for (const Module& m : modules) AddModule(result, file, m, directory.image_base);
            result.EndArray();
        }
        result.EndObject();
    });
}

}  // namespace tarnwick
