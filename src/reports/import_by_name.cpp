// Interface "ImportByName": the functions imported from one named DLL.
#include "text/numbers.h"
#include "reports/import_common.h"
#include "frame/handler_frame.h"
#include "frame/handlers.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build import function response data",
    "Unknown error, failed to parse the import function of the specified DLL",
};

void AddFunction(cJSON* list, const PeFileState& file, uint64_t slot, uint64_t int_thunk,
                 const ImportDescriptor& d, uint64_t image_base) {
    cJSON* function = AppendObject(list);
    if (IsOrdinalThunk(int_thunk)) {
        AddString(function, "import_type", kOrdinalImportText);
        AddUnsigned(function, "hint_value", 0);
        AddString(function, "function_info", kOrdinalPrefix + FormatDec32(ThunkOrdinal(int_thunk)));
    } else {
        const std::optional<HintName> record = ReadHintName(file, int_thunk);
        AddString(function, "import_type", kNameImportText);
        AddUnsigned(function, "hint_value", record ? record->hint : 0);
        AddString(function, "function_info", record ? record->name : "unknown");
    }
    AddUnsigned(function, "function_index", slot + 1);
    AddSlotAddresses(function, file, "int", uint64_t{d.OriginalFirstThunk} + 8 * slot, image_base);
    AddSlotAddresses(function, file, "iat", uint64_t{d.FirstThunk} + 8 * slot, image_base);
}

}  // namespace

HandlerResult HandleImportByName(const Params& params) {
    return FileReport(kTexts, [&params](cJSON* result, const PeFileState& file) {
        if (params.size() != 1 || params[0].empty()) throw ReportError("Parameter error: 1 DLL name needs to be passed in");
        const std::string& target = params[0];
        const ImportDirectory directory = ReadImportDirectory(file);
        if (directory.rva == 0) throw ReportError(kImportRvaZeroText);
        if (!directory.offset) throw ReportError(kImportPointerNullText);

        std::optional<ImportDescriptor> match;
        ThunkBudget budget(file);
        WalkImportDescriptors(file, *directory.offset, [&](uint64_t, uint64_t, const ImportDescriptor& d) {
            const std::optional<std::string> name = ReadTextAtRva(file, d.Name, "import DLL name");
            if (name && *name == target) match = d;
            return !match;
        });

        JsonPtr info(NewObject());
        AddString(info.get(), "target_dll", target);
        AddBool(info.get(), "dll_found", match.has_value());
        if (match) {
            const std::optional<uint64_t> int_offset = TableOffset(file, match->OriginalFirstThunk);
            const std::optional<uint64_t> iat_offset = TableOffset(file, match->FirstThunk);
            if (!int_offset || !iat_offset) throw ReportError("Invalid int or IAT pointer, unable to parse import function");
            cJSON* list = NewArray();
            JsonPtr owned(list);
            uint64_t count = 0;
            WalkThunks(file, budget, int_offset, iat_offset, [&](uint64_t slot, uint64_t int_thunk, uint64_t) {
                AddFunction(list, file, slot, int_thunk, *match, directory.image_base);
                count = slot + 1;
                return true;
            });
            AddUnsigned(info.get(), "import_function_count", count);
            AddString(info.get(), "import_function_count_desc", "Total number of import functions for the specified DLL");
            AddItem(info.get(), "import_functions", owned.release());
            AddString(result, "message", "The import function of the specified DLL resolved successfully");
        } else {
            AddString(info.get(), "reason", "The specified DLL was not found in the import table of the PE file");
            AddString(result, "message", "The import function for the specified DLL was not found");
        }
        AddItem(result, "import_by_name_info", info.release());
    });
}

}  // namespace tarnwick
