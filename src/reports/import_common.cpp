/*
 * Writes the JSON members that describe one thunk slot: where it lies and what it imports. Both
 * functions append to the object the caller has open and neither opens or closes one, so they can
 * be called in either order.
 */
#include "reports/import_common.h"

#include <string>

#include "frame/json_out.h"
#include "text/numbers.h"

namespace tarnwick {

void AddSlotAddresses(JsonWriter& object, const PeFileState& file, const char* table, uint64_t rva,
                      uint64_t image_base) {
    const std::string stem = table;
    object.AddHexDec(stem + "_rva", rva);
    object.AddHexDec(stem + "_foa", ShownOffset(file.headers.RvaToOffset(rva)));
    object.AddHexDec(stem + "_va", image_base + rva);
}

void AddThunkImport(JsonWriter& object, const PeHeaders& headers, uint64_t thunk,
                    const std::optional<HintName>& record, const char* ordinal_prefix) {
    // The thunk's own flag decides, so `record` is ignored for an ordinal thunk.
    if (headers.IsOrdinalThunk(thunk)) {
        object.AddString("import_type", kOrdinalImportText);
        object.AddUnsigned("hint_value", 0);
        object.AddString("function_info", ordinal_prefix + FormatDec32(ThunkOrdinal(thunk)));
    } else {
        object.AddString("import_type", kNameImportText);
        object.AddUnsigned("hint_value", record ? record->hint : 0);
        object.AddString("function_info", record ? std::string_view(record->name) : std::string_view("unknown"));
    }
}

}  // namespace tarnwick
