// The plain C++ shape of one HTTP exchange: the request the server hands to
// its handler and the response the handler gives back.
//
// This folder is the top layer, beside server/: it knows nothing of the
// application. server/routing.h maps a Request to a Response.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::http {

// Bytes held without copying: `data` owns (or shares) `size` bytes.
struct Body {
    std::shared_ptr<const char> data;
    size_t size = 0;
    // The bytes are counted in the reply budget already by whoever made
    // them (and given back when `data` is freed): the server does not count
    // them again.
    bool counted = false;

    // Takes over `text`.
    static Body FromString(std::string text);
    // Text that lives as long as the program (a string literal); not copied.
    static Body Static(std::string_view text);

    std::string_view view() const { return data ? std::string_view(data.get(), size) : std::string_view(); }
};

// A complete request. The views are valid while the handler runs.
struct Request {
    std::string_view method;  // as sent, case preserved
    std::string_view path;    // request target up to, not including, any "?"
    std::string_view query;   // after the "?", empty when none
    std::string_view body;    // the whole body (de-chunked)
    std::vector<std::pair<std::string_view, std::string_view>> headers;  // name and value, as received

    // The value of the first header called `name` (compared without regard to
    // ASCII case), or an empty view when there is none.
    std::string_view Header(std::string_view name) const;
    // The same, or nothing when there is no such header (an empty value is
    // a value).
    std::optional<std::string_view> FindHeader(std::string_view name) const;
};

// One reply: the status line with its reason phrase, `headers` as given,
// Content-Length, a blank line and the body.
struct Response {
    Response() = default;
    Response(int status_code, std::string extra_headers, std::string text)
        : status(status_code), headers(std::move(extra_headers)), body(Body::FromString(std::move(text))) {}
    Response(int status_code, std::string extra_headers, Body bytes)
        : status(status_code), headers(std::move(extra_headers)), body(std::move(bytes)) {}

    std::string_view text() const { return body.view(); }

    int status = 200;
    std::string headers;  // extra header lines, each ending in "\r\n"
    Body body;
};

// The reason phrase of a status code ("OK", "Bad Request", ...).
const char* StatusReason(int status_code);

// Status line, extra headers, Content-Length and the blank line.
std::string ResponseHead(int status_code, std::string_view headers, size_t body_length);

}  // namespace tarnwick::http
