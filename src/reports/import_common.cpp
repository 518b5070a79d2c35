#include "reports/import_common.h"

#include <string>

#include "frame/json_out.h"

namespace tarnwick {

void AddSlotAddresses(cJSON* object, const PeFileState& file, const char* table, uint64_t rva,
                      uint64_t image_base) {
    const std::string stem = table;
    AddHexDec(object, stem + "_rva", rva);
    AddHexDec(object, stem + "_foa", ShownOffset(file.headers.RvaToOffset(rva)));
    AddHexDec(object, stem + "_va", image_base + rva);
}

}  // namespace tarnwick
