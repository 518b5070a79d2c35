// What every interface handler takes and returns to the request pipeline.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/json_writer.h"

namespace tarnwick {

// The string parameters of a request, after the request checks.
using Params = std::vector<std::string>;

// The envelope's "result" is `text`, as the handler's JsonWriter wrote it;
// an empty text leaves "result" out.
struct HandlerResult {
    bool ok = false;
    JsonText text;

    // A result whose object holds only "error": `text` (an empty result
    // when even that cannot be allocated).
    static HandlerResult Error(std::string_view text);
};

}  // namespace tarnwick
