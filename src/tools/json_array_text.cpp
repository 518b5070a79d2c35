/*
 * Builds compact JSON text in one growing buffer and gives it to cJSON as a raw item. The
 * constructor writes the opening bracket, the other writing methods append through Put, which
 * calls Grow when space runs out, and Finish adds the closing bracket and gives the buffer away.
 * One flag, need_comma_, carries the comma state from call to call at whatever depth. Nesting is
 * not tracked, so the caller has to pair each Begin with its End and write a Key before each
 * member's value.
 */
#include "tools/json_array_text.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "frame/json_out.h"
#include "pe/errors.h"

namespace tarnwick {

JsonArrayText::JsonArrayText(size_t budget) : budget_(budget) { Put('['); }

JsonArrayText::~JsonArrayText() { std::free(data_); }

// At least doubles the capacity, so that many small Puts cost few reallocations; the first call
// allocates 4096 bytes.
void JsonArrayText::Grow(size_t more) {
    // The buffer grows by realloc, which moves large blocks without copying.
    const size_t wanted = std::max(size_ + more + 1, std::max<size_t>(capacity_ * 2, 4096));
    char* grown = static_cast<char*>(std::realloc(data_, wanted));
    // A failed realloc leaves the old block valid and data_ still points to it, so the destructor
    // can free it.
    if (!grown) throw std::bad_alloc();
    data_ = grown;
    capacity_ = wanted;
}

void JsonArrayText::Reserve(size_t bytes) {
    bytes = std::min(bytes, budget_ + 1);
    if (bytes > capacity_ - size_) Grow(bytes);
}

void JsonArrayText::Separate() {
    if (need_comma_) Put(',');
    need_comma_ = false;
}

void JsonArrayText::BeginObject() {
    Separate();
    Put('{');
}

void JsonArrayText::EndObject() {
    Put('}');
    need_comma_ = true;
    // The budget is checked only here, so one object can overrun it before this throws, and values
    // outside an object are not checked.
    if (size_ > budget_) throw LimitExceeded(kReplyTooLargeText);
}

void JsonArrayText::BeginArray() {
    Separate();
    Put('[');
}

void JsonArrayText::EndArray() {
    Put(']');
    need_comma_ = true;
}

void JsonArrayText::Key(std::string_view key) {
    // Separate also clears need_comma_, so the value after the colon gets no comma.
    Separate();
    PutString(key);
    Put(':');
}

void JsonArrayText::String(std::string_view text) {
    Separate();
    PutString(text);
    need_comma_ = true;
}

void JsonArrayText::Number(double value) {
    Separate();
    PutNumber(value);
    need_comma_ = true;
}

void JsonArrayText::Hex8(uint64_t value) {
    Separate();
    char digits[16];
    const auto count = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, value, 16).ptr - digits);
    Put("\"0x", 3);
    // Pads to eight digits: 0x1234 has four, so four zeros make it "0x00001234". Wider values keep
    // all their digits, up to 16.
    for (size_t i = count; i < 8; ++i) Put('0');
    Put(digits, count);
    Put('"');
    need_comma_ = true;
}

void JsonArrayText::ByteCell(uint8_t value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    Separate();
    const char cell[4] = {'"', kHex[value >> 4], kHex[value & 0xF], '"'};
    Put(cell, 4);
    need_comma_ = true;
}

cJSON* JsonArrayText::Finish() {
    Put(']');
    Put('\0');
    // The raw item takes over the buffer: cJSON frees it with the C library's
    // free, which is the allocator this program leaves cJSON with.
    cJSON* item = cJSON_CreateRaw("");
    if (!item) throw std::bad_alloc();
    // Frees the copy cJSON_CreateRaw made of its argument, which would leak once the pointer is
    // replaced.
    cJSON_free(item->valuestring);
    item->valuestring = data_;
    // The item owns the buffer from here on; without this the destructor would free it a second
    // time.
    data_ = nullptr;
    size_ = capacity_ = 0;
    return item;
}

// The range test is strict, so INT_MIN and INT_MAX go to cJSON as well, as do fractions and NaN.
void JsonArrayText::PutNumber(double value) {
    // Integral values in the range of int print as their digits, as cJSON
    // prints them (negative zero aside).
    if (value > INT_MIN && value < INT_MAX && value == std::trunc(value) && !(value == 0 && std::signbit(value))) {
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<int>(value)).ptr;
        Put(digits, static_cast<size_t>(end - digits));
        return;
    }
    // Anything else: let cJSON print it.
    JsonPtr number(cJSON_CreateNumber(value));
    char printed[64];
    if (!number || !cJSON_PrintPreallocated(number.get(), printed, sizeof printed, false)) throw std::bad_alloc();
    Put(printed, std::strlen(printed));
}

void JsonArrayText::PutString(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    Put('"');
    size_t plain = 0;  // start of the run of bytes copied as they are
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        // Copies the run before the special byte, then restarts behind it: for a"b this puts a,
        // then the escaped quote, and the last Put after the loop adds b.
        Put(text.data() + plain, i - plain);
        plain = i + 1;
        switch (byte) {
            case '"': Put("\\\"", 2); break;
            case '\\': Put("\\\\", 2); break;
            case '\b': Put("\\b", 2); break;
            case '\f': Put("\\f", 2); break;
            case '\n': Put("\\n", 2); break;
            case '\r': Put("\\r", 2); break;
            case '\t': Put("\\t", 2); break;
            default: {
                const char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
                Put(escape, 6);
            }
        }
    }
    Put(text.data() + plain, text.size() - plain);
    Put('"');
}

}  // namespace tarnwick
