// Interface "DelayImport": the delay-load descriptors and the functions each
// one imports, walked through its import name table and import address
// table as the import reports walk theirs.
#include <optional>
#include <string>
#include <vector>

#include "text/numbers.h"
#include "pe/import_walk.h"
#include "reports/import_common.h"
#include "frame/handler_frame.h"
#include "triage/triage_common.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build delay import response",
    "Unknown error, failed to traverse the delay import modules",
};

// Mirrors the 32 bytes of a descriptor in the file, since it is read as a whole and its size is
// also the step from one descriptor to the next. The fields must keep their order and width.
// Despite their names, the address fields hold VAs when bit 0 of Attributes is clear, so use the
// converted DelayTables for lookups.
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

// The descriptor's six addresses after conversion, RVAs in either format. TablesOf fills them by
// position, so the order here and in its return statement must agree.
struct DelayTables {
    uint32_t name, module_handle, iat, int_, bound_iat, unload_iat;
};

DelayTables TablesOf(const DelayLoadDescriptor& d, uint64_t image_base) {
    const bool rva_based = (d.Attributes & kRvaBased) != 0;
    // Zero means that the table is absent and must stay zero; taking the image base off it would
    // wrap round to a meaningless address. With an image base of 0x400000, a stored VA of 0x412000
    // becomes RVA 0x12000.
    auto rva = [&](uint32_t value) {
        return rva_based || value == 0 ? value : static_cast<uint32_t>(value - image_base);
    };
    return {rva(d.DllNameRVA),   rva(d.ModuleHandleRVA),           rva(d.ImportAddressTableRVA),
            rva(d.ImportNameTableRVA), rva(d.BoundImportAddressTableRVA), rva(d.UnloadInformationTableRVA)};
}

// The walk's records: one module per descriptor, its functions in slot order.
struct DelayFunction {
    // Position in the thunk tables, counted from 0. AddModule needs it to work out the address of
    // the function's IAT slot.
    uint64_t slot;
    uint64_t int_thunk;
    uint64_t iat_thunk;
    uint64_t thunk;  // the one that names the function: INT when the module has one, else IAT
    // Empty for an import by ordinal, which has no name to read, and when ReadHintName returns
    // nothing.
    std::optional<HintName> record;
};

struct DelayModule {
    DelayLoadDescriptor descriptor;
    DelayTables tables;
    std::string name;
    std::vector<DelayFunction> functions;
};

// Converts the descriptor's addresses first, because the name and both thunk tables are looked up
// by RVA. The budget comes from the caller and is shared by all modules of the file, so it must
// not be created anew here.
DelayModule WalkModule(const PeFileState& file, ThunkBudget& budget, const DelayLoadDescriptor& d,
                       uint64_t image_base) {
    DelayModule module{d, TablesOf(d, image_base), {}, {}};
    // A name that can't be read is replaced by a fixed text, so the module and its functions are
    // still reported.
    module.name = ReadTextAtRva(file, module.tables.name, "delay import DLL name").value_or("Unknown DLL name");
    const std::optional<uint64_t> int_offset = TableOffset(file, module.tables.int_);
    const std::optional<uint64_t> iat_offset = TableOffset(file, module.tables.iat);
    WalkThunks(file, budget, int_offset, iat_offset, [&](uint64_t slot, uint64_t int_thunk, uint64_t iat_thunk) {
        // The choice is made for the whole module, by whether the INT was located, not slot by
        // slot. The INT is preferred because the IAT of a delay-loaded DLL normally holds
        // addresses of loading stubs in the file, which name no function.
        const uint64_t thunk = int_offset ? int_thunk : iat_thunk;
        module.functions.push_back(
            {slot, int_thunk, iat_thunk, thunk, file.headers.IsOrdinalThunk(thunk) ? std::nullopt : ReadHintName(file, thunk)});
        // Asks for the next slot each time; this callback never ends the walk itself.
        return true;
    });
    return module;
}

void AddModule(JsonWriter& out, const PeHeaders& headers, const DelayModule& m, uint64_t index,
               uint64_t image_base) {
    // The attributes and time stamp come from the raw descriptor, the addresses from the converted
    // tables, so the reply shows RVAs even for the old format.
    const DelayLoadDescriptor& d = m.descriptor;
    out.BeginObject();
    out.AddString("dll_name", m.name);
    out.AddUnsigned("dll_index", index + 1);
    out.AddHexDecDesc("attributes", d.Attributes,
                      (d.Attributes & kRvaBased) ? "Addresses are RVAs" : "Addresses are VAs (old format)");
    out.AddHexDec("dll_name_rva", m.tables.name);
    out.AddHexDec("module_handle_rva", m.tables.module_handle);
    out.AddHexDec("iat_rva", m.tables.iat);
    out.AddHexDec("int_rva", m.tables.int_);
    out.AddHexDec("bound_iat_rva", m.tables.bound_iat);
    out.AddHexDec("unload_iat_rva", m.tables.unload_iat);
    out.AddHexDec("timestamp", d.TimeDateStamp);
    out.AddUnsigned("function_count", m.functions.size());
    if (m.functions.empty()) out.AddString("function_reason", "The module has no valid delay import function");
    out.BeginArray("import_functions");
    for (const DelayFunction& f : m.functions) {
        out.BeginObject();
        out.AddUnsigned("function_index", f.slot + 1);
        AddThunkImport(out, headers, f.thunk, f.record);
        out.AddHexDec("int_raw_data", f.int_thunk);
        out.AddHexDec("iat_raw_data", f.iat_thunk);
        // The address of the slot itself once the image is loaded at its preferred base, not the
        // value stored in it. With image base 0x400000, IAT RVA 0x3000 and slot 2, it is 0x403008
        // for 4-byte pointers and 0x403010 for 8-byte ones.
        out.AddHexDec("iat_va", image_base + m.tables.iat + headers.PointerSize() * f.slot);
        out.EndObject();
    }
    out.EndArray();
    out.EndObject();
}

// All eight fields must be zero: a descriptor with nothing but a time stamp still counts as a
// module and doesn't end the list.
bool AllZero(const DelayLoadDescriptor& d) {
    return d.Attributes == 0 && d.DllNameRVA == 0 && d.ModuleHandleRVA == 0 && d.ImportAddressTableRVA == 0 &&
           d.ImportNameTableRVA == 0 && d.BoundImportAddressTableRVA == 0 && d.UnloadInformationTableRVA == 0 &&
           d.TimeDateStamp == 0;
}

}  // namespace

HandlerResult HandleDelayImport(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        const LocatedDirectory directory = LocateDirectory(file, kDirDelayImport);
        if (!directory.present)
            return result.AddTableNotFound(
                "delay_import_info", "Delay import directory not found (absent or RVA 0 in the data directory table)",
                "delay_module_count", "Delay import directory not found");
        // Must come before the walk, which dereferences the offset. A directory that is named but
        // can't be located is an error, unlike an absent one.
        if (!directory.offset)
            throw ReportError("The delay import directory RVA lies in no section, unable to traverse it");
        const uint64_t image_base = file.headers.OptionalFields().ImageBase;
        const ByteReader reader = file.reader();

        // The modules are collected before anything is written, because the message and the module
        // count, which come ahead of the array, depend on the finished walk.
        std::vector<DelayModule> modules;
        // Created once outside the loop, so that the thunks of all descriptors draw on the same
        // budget, however many descriptors point at the same tables.
        ThunkBudget budget(file);
        // The descriptors end at an all-zero one; each takes 32 bytes of the
        // file, so the walk ends at the end of the file at the latest.
        for (uint64_t at = *directory.offset;; at += sizeof(DelayLoadDescriptor)) {
            const auto d = reader.Read<DelayLoadDescriptor>(at, "delay import descriptor");
            if (AllZero(d)) break;
            modules.push_back(WalkModule(file, budget, d, image_base));
        }

        result.AddString("message", modules.empty() ? "No delay import modules found"
                                                    : "Successfully traversed the delay import modules and functions");
        result.BeginObject("delay_import_info");
        AddDirectoryPlace(result, "delay_import_dir", directory);
        result.AddHexDec("image_base", image_base);
        result.AddUnsigned("delay_module_count", modules.size());
        result.BeginArray("delay_modules");
        for (size_t i = 0; i < modules.size(); ++i) AddModule(result, file.headers, modules[i], i, image_base);
        result.EndArray();
        result.EndObject();
    });
}

}  // namespace tarnwick
