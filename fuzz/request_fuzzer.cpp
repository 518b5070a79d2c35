// Treats the input as a POST body: JSON parsing, the parameter checks and
// dispatch (with no file opened, and with a small valid file opened). An
// input that starts with '@' also names a session: the bytes after the '@'
// up to the first newline are the Tarnwick-Session header's value (valid or
// not), the rest is the body.
#include <cstdint>
#include <string_view>

#include "server/routing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    tarnwick::http::Request request;
    request.method = "POST";
    request.path = "/";
    if (!input.empty() && input.front() == '@') {
        const size_t end = input.find('\n');
        const std::string_view session = input.substr(1, end == std::string_view::npos ? input.size() : end - 1);
        request.headers.emplace_back(tarnwick::kSessionHeader, session);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }
    request.body = input;
    tarnwick::Route(request);
    return 0;
}
