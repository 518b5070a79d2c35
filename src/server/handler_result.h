// What every interface handler returns to the request pipeline.
#pragma once

#include <string_view>
#include <utility>

#include "pe/json_out.h"

namespace tarnwick {

struct HandlerResult {
    bool ok = false;
    JsonPtr result;  // becomes the envelope's "result"; may be empty

    // A result whose object holds only "error": `text`.
    static HandlerResult Error(std::string_view text);
};

}  // namespace tarnwick
