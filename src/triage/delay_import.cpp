// Interface "DelayImport": the delay-load descriptors and the functions each
// one imports, walked through its import name table and import address
// table as the import reports walk theirs.
#include "text/numbers.h"
#include "pe/import_walk.h"
#include "reports/import_common.h"
#include "frame/handler_frame.h"
#include "frame/handlers.h"
#include "triage/triage_common.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build delay import response",
    "Unknown error, failed to traverse the delay import modules",
};

struct DelayLoadDescriptor {
    uint32_t Attributes;
    uint32_t DllNameRVA;
    uint32_t ModuleHandleRVA;
    uint32_t ImportAddressTableRVA;
    uint32_t ImportNameTableRVA;
    uint32_t BoundImportAddressTableRVA;
    uint32_t UnloadInformationTableRVA;
    uint32_t TimeDateStamp;
};
static_assert(sizeof(DelayLoadDescriptor) == 32);

// Attributes bit 0: the descriptor's addresses are RVAs. Without it (the
// oldest linkers) they are VAs, and the image base is taken off them.
constexpr uint32_t kRvaBased = 1;

struct DelayTables {
    uint32_t name, module_handle, iat, int_, bound_iat, unload_iat;
};

DelayTables TablesOf(const DelayLoadDescriptor& d, uint64_t image_base) {
    const bool rva_based = (d.Attributes & kRvaBased) != 0;
    auto rva = [&](uint32_t value) {
        return rva_based || value == 0 ? value : static_cast<uint32_t>(value - image_base);
    };
    return {rva(d.DllNameRVA),   rva(d.ModuleHandleRVA),           rva(d.ImportAddressTableRVA),
            rva(d.ImportNameTableRVA), rva(d.BoundImportAddressTableRVA), rva(d.UnloadInformationTableRVA)};
}

void AddFunction(cJSON* list, const PeFileState& file, uint64_t slot, uint64_t int_thunk, uint64_t iat_thunk,
                 bool has_int, const DelayTables& tables, uint64_t image_base) {
    const uint64_t thunk = has_int ? int_thunk : iat_thunk;
    cJSON* function = AppendObject(list);
    AddUnsigned(function, "function_index", slot + 1);
    AddThunkImport(function, thunk, IsOrdinalThunk(thunk) ? std::nullopt : ReadHintName(file, thunk));
    AddHexDec(function, "int_raw_data", int_thunk);
    AddHexDec(function, "iat_raw_data", iat_thunk);
    AddHexDec(function, "iat_va", image_base + tables.iat + 8 * slot);
}

void AddModule(cJSON* list, const PeFileState& file, ThunkBudget& budget, uint64_t index,
               const DelayLoadDescriptor& d, uint64_t image_base) {
    const DelayTables tables = TablesOf(d, image_base);
    cJSON* module = AppendObject(list);
    AddString(module, "dll_name",
              ReadTextAtRva(file, tables.name, "delay import DLL name").value_or("Unknown DLL name"));
    AddUnsigned(module, "dll_index", index + 1);
    AddHexDecDesc(module, "attributes", d.Attributes,
                  (d.Attributes & kRvaBased) ? "Addresses are RVAs" : "Addresses are VAs (old format)");
    AddHexDec(module, "dll_name_rva", tables.name);
    AddHexDec(module, "module_handle_rva", tables.module_handle);
    AddHexDec(module, "iat_rva", tables.iat);
    AddHexDec(module, "int_rva", tables.int_);
    AddHexDec(module, "bound_iat_rva", tables.bound_iat);
    AddHexDec(module, "unload_iat_rva", tables.unload_iat);
    AddHexDec(module, "timestamp", d.TimeDateStamp);

    const std::optional<uint64_t> int_offset = TableOffset(file, tables.int_);
    const std::optional<uint64_t> iat_offset = TableOffset(file, tables.iat);
    cJSON* functions = NewArray();
    JsonPtr owned(functions);
    uint64_t count = 0;
    WalkThunks(file, budget, int_offset, iat_offset, [&](uint64_t slot, uint64_t int_thunk, uint64_t iat_thunk) {
        AddFunction(functions, file, slot, int_thunk, iat_thunk, int_offset.has_value(), tables, image_base);
        count = slot + 1;
        return true;
    });
    AddUnsigned(module, "function_count", count);
    if (count == 0) AddString(module, "function_reason", "The module has no valid delay import function");
    AddItem(module, "import_functions", owned.release());
}

bool AllZero(const DelayLoadDescriptor& d) {
    return d.Attributes == 0 && d.DllNameRVA == 0 && d.ModuleHandleRVA == 0 && d.ImportAddressTableRVA == 0 &&
           d.ImportNameTableRVA == 0 && d.BoundImportAddressTableRVA == 0 && d.UnloadInformationTableRVA == 0 &&
           d.TimeDateStamp == 0;
}

}  // namespace

HandlerResult HandleDelayImport(const Params&) {
    return FileReport(kTexts, [](cJSON* result, const PeFileState& file) {
        const LocatedDirectory directory = LocateDirectory(file, kDirDelayImport);
        if (!directory.present)
            return AddTableNotFound(result, "delay_import_info",
                                    "Delay import directory not found (absent or RVA 0 in the data directory table)",
                                    "delay_module_count", "Delay import directory not found");
        if (!directory.offset)
            throw ReportError("The delay import directory RVA lies in no section, unable to traverse it");
        const uint64_t image_base = file.headers.OptionalFields().ImageBase;
        const ByteReader reader = file.reader();

        JsonPtr info(NewObject());
        AddDirectoryPlace(info.get(), "delay_import_dir", directory);
        AddHexDec(info.get(), "image_base", image_base);
        cJSON* modules = NewArray();
        JsonPtr owned(modules);
        uint64_t count = 0;
        ThunkBudget budget(file);
        // The descriptors end at an all-zero one; each takes 32 bytes of the
        // file, so the walk ends at the end of the file at the latest.
        for (uint64_t at = *directory.offset;; at += sizeof(DelayLoadDescriptor)) {
            const auto d = reader.Read<DelayLoadDescriptor>(at, "delay import descriptor");
            if (AllZero(d)) break;
            AddModule(modules, file, budget, count++, d, image_base);
        }
        AddUnsigned(info.get(), "delay_module_count", count);
        AddItem(info.get(), "delay_modules", owned.release());
        AddString(result, "message", count ? "Successfully traversed the delay import modules and functions"
                                           : "No delay import modules found");
        AddItem(result, "delay_import_info", info.release());
    });
}

}  // namespace tarnwick
