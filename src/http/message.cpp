/*
 * Builds and reads the pieces of an HTTP exchange: reply bodies that share their bytes, a
 * case-blind header lookup, and the text that goes ahead of a body. Request::Header relies on
 * FindHeader, which keeps an empty value apart from a missing header, and ResponseHead takes its
 * phrase from StatusReason.
 */
#include "http/message.h"

namespace tarnwick::http {

Body Body::FromString(std::string text) {
    auto owner = std::make_shared<std::string>(std::move(text));
    // The pointer aliases `owner`, so the string and its bytes live until the last copy of `data`
    // is gone.
    return Body{std::shared_ptr<const char>(owner, owner->data()), owner->size()};
}

Body Body::Static(std::string_view text) {
    // The deleter does nothing: a literal is not ours to free.
    return Body{std::shared_ptr<const char>(text.data(), [](const char*) {}), text.size()};
}

std::string_view Request::Header(std::string_view name) const { return FindHeader(name).value_or(std::string_view()); }

std::optional<std::string_view> Request::FindHeader(std::string_view name) const {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& [key, value] : headers) {
        if (key.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < key.size() && same; ++i) same = fold(key[i]) == fold(name[i]);
        if (same) return value;
    }
    return std::nullopt;
}

const char* StatusReason(int status_code) {
    switch (status_code) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

std::string ResponseHead(int status_code, std::string_view headers, size_t body_length) {
    std::string head;
    head.reserve(128 + headers.size());
    head += "HTTP/1.1 ";
    head += std::to_string(status_code);
    head += ' ';
    head += StatusReason(status_code);
    head += "\r\n";
    // Added as given: a last line without "\r\n" would run into Content-Length.
    head += headers;
    head += "Content-Length: ";
    head += std::to_string(body_length);
    head += "\r\n\r\n";
    return head;
}

}  // namespace tarnwick::http
