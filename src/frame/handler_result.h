// What every interface handler takes and returns to the request pipeline.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/json_out.h"

namespace tarnwick {

// The string parameters of a request, after the request checks.
using Params = std::vector<std::string>;

struct HandlerResult {
    bool ok = false;
    JsonPtr result;  // becomes the envelope's "result"; may be empty

    // A result whose object holds only "error": `text`.
    static HandlerResult Error(std::string_view text);
};

}  // namespace tarnwick
