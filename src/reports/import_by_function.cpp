// Interface "ImportByFunction": every import slot of every DLL that matches
// one function name or ordinal.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "text/numbers.h"
#include "reports/import_common.h"
#include "frame/handler_frame.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build matching results",
    "Unknown error, matching import function failed",
};

// What one request asks for. The same `target` text is compared with imported names and, if it
// reads as a number, with ordinals.
struct MatchSettings {
    std::string target;
    bool case_sensitive = false;
    bool check_ordinal = true;
    uint32_t target_ordinal = 0;  // 0 never matches
};

// An optional switch: absent or empty keeps `fallback`; otherwise only
// "true" and "1" (in any letter case) switch it on.
bool Switch(const Params& params, size_t index, bool fallback) {
    if (params.size() <= index || params[index].empty()) return fallback;
    std::string lowered = params[index];
    // tolower needs an unsigned char value: a negative char, as bytes above 0x7F can be, is
    // undefined behaviour for it.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Other text switches off even where the fallback is true, so "yes" as the third parameter
    // disables the ordinal check.
    return lowered == "true" || lowered == "1";
}

// Reads params[0] unchecked, so the handler has to reject an empty list first. Parameters 1 and 2
// are optional.
MatchSettings ReadSettings(const Params& params) {
    MatchSettings settings;
    settings.target = params[0];
    settings.case_sensitive = Switch(params, 1, false);
    settings.check_ordinal = Switch(params, 2, true);
    if (settings.check_ordinal) {
        const UnsignedParse ordinal = ParseUnsigned(settings.target, 10, 32);
        // A target such as "CreateFileW", from which no digit is consumed, leaves 0 and so matches
        // no ordinal; "17" gives 17.
        settings.target_ordinal = ordinal.consumed ? static_cast<uint32_t>(ordinal.value) : 0;
    }
    return settings;
}

bool SameName(std::string_view name, std::string_view target, bool case_sensitive) {
    if (case_sensitive) return name == target;
    // With both end iterators given, std::equal also returns false for unequal lengths, so "Exit"
    // does not match "ExitProcess".
    return std::equal(name.begin(), name.end(), target.begin(), target.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

}  // namespace

HandlerResult HandleImportByFunction(RequestContext& context, const Params& params) {
    return FileReport(context, kTexts, [&params](JsonWriter& result, const PeFileState& file) {
        if (params.empty() || params[0].empty()) throw ReportError("Parameter error: the first parameter needs to be passed in");
        const MatchSettings settings = ReadSettings(params);
        const ImportDirectory directory = ReadImportDirectory(file);
        if (directory.rva == 0) throw ReportError(kImportRvaZeroText);
        if (!directory.offset) throw ReportError(kImportPointerNullText);

        // The matches in walk order, each with its DLL and slot.
        struct Match {
            bool ordinal;
            uint16_t hint;
            std::string info;
            std::string dll;
            // A copy, since the slot addresses are worked out only after the walk has moved on.
            ImportDescriptor descriptor;
            // Index within the thunk table, counted from 0, not a byte offset.
            uint64_t slot;
        };
        std::vector<Match> matches;
        // Declared outside the walk so that one budget is shared by the thunk tables of all DLLs
        // instead of starting afresh for each.
        ThunkBudget budget(file);
        WalkImportDescriptors(file, *directory.offset, [&](uint64_t, uint64_t, const ImportDescriptor& d) {
            const std::optional<uint64_t> int_offset = TableOffset(file, d.OriginalFirstThunk);
            const std::optional<uint64_t> iat_offset = TableOffset(file, d.FirstThunk);
            // Returning true goes on to the next descriptor. Both tables are required, so a DLL
            // that lacks either contributes no matches.
            if (!int_offset || !iat_offset) return true;
            const std::optional<std::string> dll = ReadTextAtRva(file, d.Name, "import DLL name");
            if (!dll) return true;
            WalkThunks(file, budget, int_offset, iat_offset, [&](uint64_t slot, uint64_t int_thunk, uint64_t) {
                uint16_t hint = 0;
                std::string info;
                if (file.headers.IsOrdinalThunk(int_thunk)) {
                    // An ordinal thunk carries no name, so it can match by number only. The test
                    // for 0 keeps a non-numeric target from matching a thunk with ordinal 0.
                    if (!settings.check_ordinal || settings.target_ordinal == 0 ||
                        ThunkOrdinal(int_thunk) != settings.target_ordinal)
                        return true;
                    info = kOrdinalPrefix + FormatDec32(ThunkOrdinal(int_thunk));
                } else {
                    std::optional<HintName> record = ReadHintName(file, int_thunk);
                    // A name thunk is compared by name even if the target is a number; one without
                    // a readable record is passed over.
                    if (!record || !SameName(record->name, settings.target, settings.case_sensitive)) return true;
                    hint = record->hint;
                    info = std::move(record->name);
                }
                // `hint` is still 0 here for an ordinal match.
                matches.push_back({file.headers.IsOrdinalThunk(int_thunk), hint, std::move(info), *dll, d, slot});
                return true;
            });
            return true;
        });

        // The first key depends on the result, so the walk must be complete before output begins.
        result.AddString("message", matches.empty() ? "No matching import function found"
                                                    : "Successfully matched import function");
        result.BeginObject("import_by_function_info");
        result.AddString("target_function", settings.target);
        result.AddBool("case_sensitive", settings.case_sensitive);
        result.AddBool("check_ordinal", settings.check_ordinal);
        result.AddUnsigned("match_count", matches.size());
        result.BeginArray("matched_functions");
        for (size_t i = 0; i < matches.size(); ++i) {
            const Match& m = matches[i];
            result.BeginObject();
            result.AddUnsigned("match_index", i + 1);
            result.AddString("import_type", m.ordinal ? kOrdinalImportText : kNameImportText);
            result.AddUnsigned("hint_value", m.hint);
            result.AddString("function_info", m.info);
            result.AddString("dll_name", m.dll);
            // Slot 3 in a file with 8-byte pointers lies 24 bytes into both tables. The 64-bit
            // type keeps the sums below from wrapping at 32 bits.
            const uint64_t slot_offset = file.headers.PointerSize() * m.slot;
            AddSlotAddresses(result, file, "int", m.descriptor.OriginalFirstThunk + slot_offset, directory.image_base);
            AddSlotAddresses(result, file, "iat", m.descriptor.FirstThunk + slot_offset, directory.image_base);
            result.EndObject();
        }
        result.EndArray();
        if (matches.empty())
            result.AddString("reason",
                             "No matching function was found in the import table (check function name/sequence "
                             "number or matching configuration)");
        result.EndObject();
    });
}

}  // namespace tarnwick
