// A JSON array written directly as compact text.
//
// The file content tools can answer with millions of array elements (one per
// dump line, match or instruction). Building them as a cJSON tree would take
// many times the size of the reply; instead the array is written as text,
// byte for byte as cJSON would print it, and handed to the reply as one raw
// item without another copy.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tarnwick {

// The largest array text a reply may carry. A report whose array would grow
// past it throws LimitExceeded(kReplyTooLargeText) instead of taking the
// server's memory: nothing ran out of memory, the request asked for more
// than one reply may carry.
constexpr size_t kMaxArrayTextBytes = size_t{256} << 20;  // the "256 MiB" of kReplyTooLargeText
inline constexpr const char* kReplyTooLargeText =
    "Reply exceeds the 256 MiB limit: the result list would be larger than one reply may carry; ask for a "
    "shorter stretch";

class JsonArrayText {
public:
    explicit JsonArrayText(size_t budget = kMaxArrayTextBytes);
    ~JsonArrayText();
    JsonArrayText(const JsonArrayText&) = delete;
    JsonArrayText& operator=(const JsonArrayText&) = delete;

    void BeginObject();
    void EndObject();  // checks the budget
    void BeginArray();
    void EndArray();
    void Key(std::string_view key);
    void String(std::string_view text);
    void Number(double value);
    void Hex8(uint64_t value);     // the text FormatHex8 gives, as a string
    void ByteCell(uint8_t value);  // "XX": two upper-case hexadecimal digits
    void Reserve(size_t bytes);    // room for the expected text (capped by the budget)

    // Closes the outer array and hands the text over as a raw cJSON item
    // (owned by the caller); throws std::bad_alloc when it cannot be made.
    cJSON* Finish();

private:
    void Separate();
    void Grow(size_t more);
    void Put(const char* bytes, size_t count) {
        if (count == 0) return;
        if (count > capacity_ - size_) Grow(count);
        std::memcpy(data_ + size_, bytes, count);
        size_ += count;
    }
    void Put(char c) { Put(&c, 1); }
    void PutString(std::string_view text);
    void PutNumber(double value);

    char* data_ = nullptr;  // malloc'd, so that cJSON can own it after Finish
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t budget_;
    bool need_comma_ = false;
};

}  // namespace tarnwick
