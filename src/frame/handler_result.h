// What every interface handler takes and returns to the request pipeline.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/json_out.h"
#include "frame/json_writer.h"

namespace tarnwick {

// The string parameters of a request, after the request checks.
using Params = std::vector<std::string>;

// The envelope's "result" is `text` when the handler wrote it (replies that
// grow with the file), else the tree `result`; either may be empty.
struct HandlerResult {
    bool ok = false;
    JsonPtr result;
    JsonText text;

    // A result whose object holds only "error": `text`.
    static HandlerResult Error(std::string_view text);
};

}  // namespace tarnwick
