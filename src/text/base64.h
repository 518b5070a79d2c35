// Base64 (RFC 4648, standard alphabet, "=" padding) of a stretch of bytes.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

std::string Base64(std::string_view bytes);

}  // namespace tarnwick
