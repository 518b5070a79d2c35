#include "reports/import_common.h"

#include <string>

#include "frame/json_out.h"

namespace tarnwick {

void AddSlotAddresses(JsonWriter& object, const PeFileState& file, const char* table, uint64_t rva,
                      uint64_t image_base) {
    const std::string stem = table;
    object.AddHexDec(stem + "_rva", rva);
    object.AddHexDec(stem + "_foa", ShownOffset(file.headers.RvaToOffset(rva)));
    object.AddHexDec(stem + "_va", image_base + rva);
}

}  // namespace tarnwick
