#include "frame/handler_result.h"

namespace tarnwick {

HandlerResult HandlerResult::Error(std::string_view text) {
    HandlerResult out;
    cJSON* object = cJSON_CreateObject();
    if (object) {
        out.result.reset(object);
        cJSON* item = cJSON_CreateString(std::string(text).c_str());
        if (item) cJSON_AddItemToObject(object, "error", item);
    }
    return out;
}

}  // namespace tarnwick
