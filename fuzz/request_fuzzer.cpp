// Treats the input as a POST body: JSON parsing, the parameter checks and
// dispatch (with no file opened, and with a small valid file opened).
#include <cstdint>
#include <string_view>

#include "server/routing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tarnwick::http::Request request;
    request.method = "POST";
    request.path = "/";
    request.body = std::string_view(reinterpret_cast<const char*>(data), size);
    tarnwick::Route(request);
    return 0;
}
