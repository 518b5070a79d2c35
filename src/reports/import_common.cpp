#include "reports/import_common.h"

#include <string>

#include "frame/json_out.h"
#include "text/numbers.h"

namespace tarnwick {

void AddSlotAddresses(cJSON* object, const PeFileState& file, const char* table, uint64_t rva,
                      uint64_t image_base) {
    const std::string stem = table;
    AddHexDec(object, stem + "_rva", rva);
    AddHexDec(object, stem + "_foa", ShownOffset(file.headers.RvaToOffset(rva)));
    AddHexDec(object, stem + "_va", image_base + rva);
}

void AddThunkImport(cJSON* object, uint64_t thunk, const std::optional<HintName>& record,
                    const char* ordinal_prefix) {
    if (IsOrdinalThunk(thunk)) {
        AddString(object, "import_type", kOrdinalImportText);
        AddUnsigned(object, "hint_value", 0);
        AddString(object, "function_info", ordinal_prefix + FormatDec32(ThunkOrdinal(thunk)));
    } else {
        AddString(object, "import_type", kNameImportText);
        AddUnsigned(object, "hint_value", record ? record->hint : 0);
        AddString(object, "function_info", record ? record->name : "unknown");
    }
}

}  // namespace tarnwick
