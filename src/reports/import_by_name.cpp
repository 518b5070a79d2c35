// Interface "ImportByName": the functions imported from one named DLL.
#include <optional>
#include <vector>

#include "text/numbers.h"
#include "reports/import_common.h"
#include "frame/handler_frame.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build import function response data",
    "Unknown error, failed to parse the import function of the specified DLL",
};

// One slot of the matched DLL's INT, with the hint/name record a name thunk
// points at.
struct Function {
    uint64_t slot;
    // Raw INT entry, either an ordinal with its flag or the RVA of a hint/name record.
    uint64_t int_thunk;
    // Empty for an ordinal thunk, and for a name thunk whose record was not found.
    std::optional<HintName> record;
};

void AddFunction(JsonWriter& out, const PeFileState& file, const Function& f, const ImportDescriptor& d,
                 uint64_t image_base) {
    const uint64_t slot = f.slot;
    const uint64_t int_thunk = f.int_thunk;
    out.BeginObject();
    AddThunkImport(out, file.headers, int_thunk, f.record, kOrdinalPrefix);
    out.AddUnsigned("function_index", slot + 1);
    // Slots count from 0: slot 2 with 8-byte pointers and a table at 0x3000 gives 0x3010, listed
    // as function_index 3. The descriptor's 32-bit RVA is widened first so that the sum cannot
    // wrap at 32 bits.
    AddSlotAddresses(out, file, "int", uint64_t{d.OriginalFirstThunk} + file.headers.PointerSize() * slot, image_base);
    AddSlotAddresses(out, file, "iat", uint64_t{d.FirstThunk} + file.headers.PointerSize() * slot, image_base);
    out.EndObject();
}

}  // namespace

HandlerResult HandleImportByName(RequestContext& context, const Params& params) {
    return FileReport(context, kTexts, [&params](JsonWriter& result, const PeFileState& file) {
        // Extra parameters are refused as well as a missing or empty name.
        if (params.size() != 1 || params[0].empty()) throw ReportError("Parameter error: 1 DLL name needs to be passed in");
        const std::string& target = params[0];
        const ImportDirectory directory = ReadImportDirectory(file);
        if (directory.rva == 0) throw ReportError(kImportRvaZeroText);
        if (!directory.offset) throw ReportError(kImportPointerNullText);

        // Serves as the found flag, as the signal that ends the walk and as the source of the
        // table addresses below.
        std::optional<ImportDescriptor> match;
        ThunkBudget budget(file);
        WalkImportDescriptors(file, *directory.offset, [&](uint64_t, uint64_t, const ImportDescriptor& d) {
            const std::optional<std::string> name = ReadTextAtRva(file, d.Name, "import DLL name");
            // The comparison is exact, so "kernel32.dll" does not find "KERNEL32.dll".
            if (name && *name == target) match = d;
            // Stops at the first hit; a second descriptor with the same DLL name is not reported.
            return !match;
        });

        std::vector<Function> functions;
        if (match) {
            const std::optional<uint64_t> int_offset = TableOffset(file, match->OriginalFirstThunk);
            const std::optional<uint64_t> iat_offset = TableOffset(file, match->FirstThunk);
            // Here a missing table fails the request, whereas ImportByFunction skips such a DLL.
            // It is thrown before any key is written.
            if (!int_offset || !iat_offset) throw ReportError("Invalid int or IAT pointer, unable to parse import function");
            WalkThunks(file, budget, int_offset, iat_offset, [&](uint64_t slot, uint64_t int_thunk, uint64_t) {
                // An ordinal thunk holds a number, not an RVA, so it must not be passed to
                // ReadHintName.
                functions.push_back(
                    {slot, int_thunk, file.headers.IsOrdinalThunk(int_thunk) ? std::nullopt : ReadHintName(file, int_thunk)});
                return true;
            });
        }

        // An unknown DLL is a normal answer with dll_found false, not an error.
        result.AddString("message", match ? "The import function of the specified DLL resolved successfully"
                                          : "The import function for the specified DLL was not found");
        result.BeginObject("import_by_name_info");
        result.AddString("target_dll", target);
        result.AddBool("dll_found", match.has_value());
        if (!match) {
            result.AddString("reason", "The specified DLL was not found in the import table of the PE file");
        } else {
            result.AddUnsigned("import_function_count", functions.size());
            result.AddString("import_function_count_desc", "Total number of import functions for the specified DLL");
            result.BeginArray("import_functions");
            for (const Function& f : functions) AddFunction(result, file, f, *match, directory.image_base);
            result.EndArray();
        }
        result.EndObject();
    });
}

}  // namespace tarnwick
