#include "tools/json_array_text.h"

#include <cmath>
#include <climits>
#include <cstdio>
#include <new>

#include "pe/json_out.h"

namespace tarnwick {

JsonArrayText::JsonArrayText(size_t budget) : text_("["), budget_(budget) {}

void JsonArrayText::Separate() {
    if (need_comma_) text_ += ',';
    need_comma_ = false;
}

void JsonArrayText::BeginObject() {
    Separate();
    text_ += '{';
}

void JsonArrayText::EndObject() {
    text_ += '}';
    need_comma_ = true;
    if (text_.size() > budget_) throw std::bad_alloc();
}

void JsonArrayText::BeginArray() {
    Separate();
    text_ += '[';
}

void JsonArrayText::EndArray() {
    text_ += ']';
    need_comma_ = true;
}

void JsonArrayText::Key(std::string_view key) {
    Separate();
    AppendJsonString(text_, key);
    text_ += ':';
}

void JsonArrayText::String(std::string_view text) {
    Separate();
    AppendJsonString(text_, text);
    need_comma_ = true;
}

void JsonArrayText::Number(double value) {
    Separate();
    AppendJsonNumber(text_, value);
    need_comma_ = true;
}

cJSON* JsonArrayText::Finish() {
    text_ += ']';
    cJSON* item = cJSON_CreateRaw(text_.c_str());
    std::string().swap(text_);
    if (!item) throw std::bad_alloc();
    return item;
}

void AppendJsonNumber(std::string& out, double value) {
    // Integral values in the range of int print as their digits, as cJSON
    // prints them (negative zero aside).
    if (value > INT_MIN && value < INT_MAX && value == std::trunc(value) && !(value == 0 && std::signbit(value))) {
        char digits[16];
        const int length = std::snprintf(digits, sizeof digits, "%d", static_cast<int>(value));
        out.append(digits, static_cast<size_t>(length));
        return;
    }
    // Anything else: let cJSON print it.
    JsonPtr number(cJSON_CreateNumber(value));
    char printed[64];
    if (!number || !cJSON_PrintPreallocated(number.get(), printed, sizeof printed, false)) throw std::bad_alloc();
    out += printed;
}

void AppendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace tarnwick
