// Reply text written straight as compact JSON, byte for byte as cJSON's
// printer would print the same tree.
//
// Replies that grow with the file (one element per section, slot, block,
// entry, line or match) are written member by member in key order into one
// buffer: no tree, no second copy. The finished text keeps a little room in
// front, so that the envelope can wrap it in place (JsonText::Wrap).
//
// Bounds and failures: every reply is capped at kMaxReplyTextBytes. A write
// that would pass the cap throws LimitExceeded(kReplyTooLargeText); a failed
// allocation throws std::bad_alloc. Either way the partial text is dropped
// with the writer, and the handler frame answers with the "error" text only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace tarnwick {

// The largest text one reply may carry.
constexpr size_t kMaxReplyTextBytes = size_t{256} << 20;  // the "256 MiB" of kReplyTooLargeText
inline constexpr const char* kReplyTooLargeText =
    "Reply exceeds the 256 MiB limit: the result list would be larger than one reply may carry; ask for a "
    "shorter stretch";

// Room kept in front of every written text: the longest envelope head
// ({"status":"success","result":) fits in it.
constexpr size_t kTextHeadRoom = 32;

// cJSON's printing of a number: "null" for NaN and infinities, else
// "%1.15g" when that reads back within cJSON's tolerance (a relative
// difference of DBL_EPSILON), else "%1.17g"; "." as the decimal point in
// any locale. Writes at most kJsonNumberChars characters (no terminator)
// and returns their count.
constexpr size_t kJsonNumberChars = 32;
size_t FormatJsonNumber(double value, char* out);

// A finished text in a block of its own (malloc'd), with room in front.
class JsonText {
public:
    JsonText() = default;
    ~JsonText();
    JsonText(JsonText&& other) noexcept;
    JsonText& operator=(JsonText&& other) noexcept;
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;

    explicit operator bool() const { return block_ != nullptr; }
    std::string_view view() const { return {block_ + begin_, end_ - begin_}; }

    // A copy of `text` (for small texts printed elsewhere); throws std::bad_alloc.
    static JsonText Copy(std::string_view text);

    // Puts `head` right before the text, in the room in front (moving the
    // text when the room is too small), and `tail` after it. Throws std::bad_alloc.
    void Wrap(std::string_view head, std::string_view tail);

    // Hands the block over: a pointer to the first byte of view(), which
    // frees the block with its last owner. The text is empty afterwards.
    std::shared_ptr<const char> Share();

private:
    friend class JsonWriter;
    JsonText(char* block, size_t begin, size_t end, size_t capacity)
        : block_(block), begin_(begin), end_(end), capacity_(capacity) {}

    char* block_ = nullptr;
    size_t begin_ = 0;
    size_t end_ = 0;
    size_t capacity_ = 0;
};

class JsonWriter {
public:
    explicit JsonWriter(size_t budget = kMaxReplyTextBytes);
    ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    // Values: the outermost value, an array element, or what follows Key().
    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    void Key(std::string_view key);
    void String(std::string_view text);
    void Number(double value);
    void Unsigned(uint64_t value);  // as the double it rounds to (above 2^53)
    void Bool(bool value);
    void Hex8(uint64_t value);     // the text FormatHex8 gives, as a string
    void ByteCell(uint8_t value);  // "XX": two upper-case hexadecimal digits

    // Members of the open object: the key, then the value.
    void BeginObject(std::string_view key);
    void BeginArray(std::string_view key);
    void AddString(std::string_view key, std::string_view text);
    void AddNumber(std::string_view key, double value);
    void AddUnsigned(std::string_view key, uint64_t value);
    void AddBool(std::string_view key, bool value);
    void AddHex(std::string_view key, uint64_t value);

    // The key groups of the reports, as in frame/json_out.h: AddHexDec(
    // "image_base", v) writes "image_base_hex" (FormatHex8) then "image_base_dec".
    void AddHexDec(std::string_view stem, uint64_t value);
    void AddHexDecDesc(std::string_view stem, uint64_t value, std::string_view desc);
    void AddDecHex(std::string_view stem, uint64_t value);  // "_dec" before "_hex"

    // {"<key>": {"reason": reason, "<count_key>": 0}, "message": message}
    // as members of the open object (without the count when `count_key` is
    // empty).
    void AddTableNotFound(std::string_view key, std::string_view reason, std::string_view count_key,
                          std::string_view message);

    // Room for `bytes` more (capped by the budget), to spare regrowth; a
    // hint that is dropped when the memory is not there.
    void Reserve(size_t bytes);
    size_t size() const { return data_ ? size_ - kTextHeadRoom : 0; }

    // The text written so far; the writer starts afresh afterwards.
    JsonText Finish();

private:
    void Separate() {
        if (need_comma_) Put(',');
        need_comma_ = false;
    }
    void Grow(size_t more);
    void Put(const char* bytes, size_t count) {
        if (count == 0) return;
        if (count > capacity_ - size_) Grow(count);
        std::memcpy(data_ + size_, bytes, count);
        size_ += count;
    }
    void Put(char c) {
        if (capacity_ == size_) Grow(1);
        data_[size_++] = c;
    }
    void PutString(std::string_view text);
    void PutSuffixedKey(std::string_view stem, std::string_view suffix);

    char* data_ = nullptr;  // malloc'd at the first write (room in front), handed to JsonText by Finish
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t limit_;  // head room + budget: the buffer never grows past it
    bool need_comma_ = false;
};

}  // namespace tarnwick
