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
//
// Shape: in checked builds (TARNWICK_JSON_CHECKS, on in Debug and sanitizer
// builds) the writer keeps a stack of its open objects and arrays and throws
// JsonShapeError on a write that would not make one well-formed value: an
// End that does not match the open level, a key outside an object (inside an
// array, at the outermost level, or right after another key), a value
// without its key inside an object, and Finish with levels still open.
// Release builds keep no stack and check nothing.
//
// A writer made with a ReplyCharge takes its buffer's bytes from the reply
// budget before each growth (frame/reply_budget.h); the finished text keeps
// them until its block is freed.
#pragma once

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "frame/reply_budget.h"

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
    // Bytes of the block taken from the reply budget (0: not charged); they
    // are given back when the block is freed.
    uint64_t charged() const { return charged_; }

    // A copy of `text` (for small texts printed elsewhere); throws std::bad_alloc.
    static JsonText Copy(std::string_view text);

    // Puts `head` right before the text, in the room in front (moving the
    // text when the room is too small), and `tail` after it. Throws std::bad_alloc.
    void Wrap(std::string_view head, std::string_view tail);

    // Hands the block over: a pointer to the first byte of view(), which
    // frees the block (and gives back its charge) with its last owner. The
    // text is empty afterwards.
    std::shared_ptr<const char> Share();

private:
    friend class JsonWriter;
    JsonText(char* block, size_t begin, size_t end, size_t capacity, ReplyBudget* budget, uint64_t charged)
        : block_(block), begin_(begin), end_(end), capacity_(capacity), budget_(budget), charged_(charged) {}

    char* block_ = nullptr;
    size_t begin_ = 0;
    size_t end_ = 0;
    size_t capacity_ = 0;
    ReplyBudget* budget_ = nullptr;  // what charged_ was taken from
    uint64_t charged_ = 0;
};

// A write the writer's shape checks refuse (a fault of the code that
// writes, never of the file).
class JsonShapeError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

namespace json_detail {

#if TARNWICK_JSON_CHECKS
// The open levels, innermost last.
class Shape {
public:
    void Key();
    void Value();
    void Begin(bool object);  // an object or an array, as a value
    void End(bool object);
    void Finish();

private:
    enum class Level : uint8_t { kObject, kObjectAfterKey, kArray };
    std::vector<Level> levels_;
};
#else
class Shape {
public:
    void Key() {}
    void Value() {}
    void Begin(bool) {}
    void End(bool) {}
    void Finish() {}
};
#endif

}  // namespace json_detail

class JsonWriter {
public:
    // `charge`: the request's hold on the reply budget (null: not charged).
    explicit JsonWriter(size_t budget = kMaxReplyTextBytes, ReplyCharge* charge = nullptr);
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
    void Null();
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
    size_t CommaBytes() const { return need_comma_ ? 1 : 0; }
    // Room for `count` more bytes: where they go. Commit(end) keeps what
    // was written up to `end`. Callers ask for exactly what they write, so
    // that the budget holds to the byte.
    char* Room(size_t count) {
        if (count > capacity_ - size_) Grow(count);
        return data_ + size_;
    }
    void Commit(const char* end) { size_ = static_cast<size_t>(end - data_); }
    void Grow(size_t more);
    enum class Move { kDone, kRefused, kNoMemory };
    // Moves the text into a block of `wanted` bytes with room for `needed`,
    // charged first: kRefused when the budget does not allow it, kNoMemory
    // when the memory is not there (nothing changed either way).
    Move MoveTo(size_t wanted, size_t needed);
    // Marks the charge refused and throws ReplyOverBudget.
    [[noreturn]] void Refuse();
    // Sets the bytes taken from the charge's budget to `bytes`, taking or
    // giving the difference; false, with nothing changed, when refused.
    bool ChargeTo(uint64_t bytes);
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
    // A key made of `stem` and `suffix` (either may be empty), with the
    // comma before it when one is due.
    void PutKey(std::string_view stem, std::string_view suffix);
    // The paths for texts with bytes to escape.
    void PutEscapedKey(std::string_view stem, std::string_view suffix);
    void PutEscapedString(std::string_view text);
    void PutString(std::string_view text);
    // The escaped bytes of `text` (no quotes), up to its first zero byte.
    void PutEscaped(std::string_view text);

    char* data_ = nullptr;  // malloc'd at the first write (room in front), handed to JsonText by Finish
    size_t size_ = 0;
    size_t capacity_ = 0;  // what may be written: the block within the limit, and within the charge
    size_t block_ = 0;     // bytes of the block at data_
    size_t limit_;  // head room + budget: the buffer never grows past it
    ReplyCharge* charge_;  // null: not charged
    uint64_t charged_ = 0;  // bytes taken from charge_'s budget
    bool need_comma_ = false;
    [[no_unique_address]] json_detail::Shape shape_;
};

// --- Inline members ---------------------------------------------------------
// These run for every member of a large reply, so they are inline: with
// literal keys the compiler sees the sizes and the copies become a few
// word moves. Texts are copied as they are while no byte needs escaping
// (nothing counts before Commit); else the escaping paths write them.

// Inlined at every call, even where the compiler's estimate says no: that
// is what lets literal keys fold into constant stores.
#define TARNWICK_JSON_INLINE inline __attribute__((always_inline))

namespace json_detail {

// The word tricks below read texts as little-endian words.
static_assert(std::endian::native == std::endian::little);

// Integers below this print under "%1.15g" as their plain digits and read
// back exactly.
constexpr uint64_t kPlainDigitsBelow = 1'000'000'000'000'000;  // 1e15

constexpr uint64_t kOnes = 0x0101010101010101;

// Nonzero when any of the 8 bytes in `word` is below 0x20 (zero included),
// '"' or '\\': the bytes a string cannot copy as they are.
TARNWICK_JSON_INLINE uint64_t SpecialBits(uint64_t word) {
    constexpr uint64_t kHighs = 0x8080808080808080;
    const auto zero_bytes = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    const uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
    return below_space | zero_bytes(word ^ (kOnes * '"')) | zero_bytes(word ^ (kOnes * '\\'));
}

TARNWICK_JSON_INLINE uint64_t Load8(const char* bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    return word;
}

TARNWICK_JSON_INLINE uint64_t Load4(const char* bytes) {
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    return word;
}

// Copies `count` bytes to `out` (room for them) a word at a time, with
// overlapping words at the ends instead of byte loops; nonzero when one of
// them needs escaping.
TARNWICK_JSON_INLINE uint64_t CopyScanned(char* out, const char* bytes, size_t count) {
    if (count >= 8) {
        uint64_t special = 0;
        for (size_t i = 0; count - i > 8; i += 8) {
            const uint64_t word = Load8(bytes + i);
            std::memcpy(out + i, &word, 8);
            special |= SpecialBits(word);
        }
        const uint64_t last = Load8(bytes + count - 8);
        std::memcpy(out + count - 8, &last, 8);
        return special | SpecialBits(last);
    }
    if (count >= 4) {
        const uint64_t head = Load4(bytes), tail = Load4(bytes + count - 4);
        std::memcpy(out, bytes, 4);
        std::memcpy(out + count - 4, bytes + count - 4, 4);
        return SpecialBits(head | tail << 32);
    }
    if (count == 0) return 0;
    // One to three bytes: the first, the middle and the last cover them;
    // the rest of the word is spaces.
    const auto first = static_cast<unsigned char>(bytes[0]), middle = static_cast<unsigned char>(bytes[count / 2]),
               last = static_cast<unsigned char>(bytes[count - 1]);
    out[0] = bytes[0];
    out[count / 2] = bytes[count / 2];
    out[count - 1] = bytes[count - 1];
    constexpr uint64_t kSpaces = kOnes * ' ';
    return SpecialBits((kSpaces & ~uint64_t{0xFFFFFF}) | first | uint64_t{middle} << 8 | uint64_t{last} << 16);
}

// The 8 lower-case hexadecimal digits of the low 32 bits of `value`, most
// significant first, as one word: each nibble spread to a byte, then turned
// into its digit.
TARNWICK_JSON_INLINE uint64_t HexDigits8(uint64_t value) {
    uint64_t x = value & 0xFFFFFFFF;
    x = ((x & 0xFFFF0000) << 16) | (x & 0xFFFF);
    x = ((x & 0x0000FF000000FF00) << 8) | (x & 0x000000FF000000FF);
    x = ((x & 0x00F000F000F000F0) << 4) | (x & 0x000F000F000F000F);
    const uint64_t letters = ((x + kOnes * 6) >> 4) & kOnes;  // 1 in each byte holding 10..15
    x += kOnes * '0' + letters * ('a' - '0' - 10);
    return __builtin_bswap64(x);  // the most significant digit at the lowest address
}

// How many decimal digits `value` (below 1e15) has: from its bit width,
// as 1233/4096 is just above log10(2) the guess is the count or one less
// (value | 1 has the digits of value and makes 0 count as one digit).
TARNWICK_JSON_INLINE size_t DecimalCount(uint64_t value) {
    static constexpr uint64_t kPowers[] = {1,
                                           10,
                                           100,
                                           1000,
                                           10000,
                                           100000,
                                           1000000,
                                           10000000,
                                           100000000,
                                           1000000000,
                                           10000000000,
                                           100000000000,
                                           1000000000000,
                                           10000000000000,
                                           100000000000000,
                                           1000000000000000};
    const auto guess = static_cast<size_t>((std::bit_width(value | 1) * 1233) >> 12);
    return guess + ((value | 1) >= kPowers[guess] ? 1 : 0);
}

// The `count` decimal digits of `value` at `out`, two at a time from the back.
TARNWICK_JSON_INLINE void DecimalDigits(char* out, uint64_t value, size_t count) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char* at = out + count;
    while (value >= 100) {
        const auto pair = static_cast<size_t>(value % 100) * 2;
        value /= 100;
        at -= 2;
        std::memcpy(at, kPairs + pair, 2);
    }
    if (value >= 10) {
        std::memcpy(at - 2, kPairs + value * 2, 2);
    } else {
        at[-1] = static_cast<char>('0' + value);
    }
}

}  // namespace json_detail

TARNWICK_JSON_INLINE void JsonWriter::BeginObject() {
    shape_.Begin(true);
    Separate();
    Put('{');
}

TARNWICK_JSON_INLINE void JsonWriter::EndObject() {
    shape_.End(true);
    Put('}');
    need_comma_ = true;
}

TARNWICK_JSON_INLINE void JsonWriter::BeginArray() {
    shape_.Begin(false);
    Separate();
    Put('[');
}

TARNWICK_JSON_INLINE void JsonWriter::EndArray() {
    shape_.End(false);
    Put(']');
    need_comma_ = true;
}

TARNWICK_JSON_INLINE void JsonWriter::PutKey(std::string_view stem, std::string_view suffix) {
    shape_.Key();
    char* out = Room(CommaBytes() + stem.size() + suffix.size() + 3);
    if (need_comma_) *out++ = ',';
    *out++ = '"';
    const uint64_t special = json_detail::CopyScanned(out, stem.data(), stem.size()) |
                             json_detail::CopyScanned(out + stem.size(), suffix.data(), suffix.size());
    if (special != 0) return PutEscapedKey(stem, suffix);
    out += stem.size() + suffix.size();
    std::memcpy(out, "\":", 2);
    Commit(out + 2);
    need_comma_ = false;
}

TARNWICK_JSON_INLINE void JsonWriter::Key(std::string_view key) { PutKey(key, {}); }

TARNWICK_JSON_INLINE void JsonWriter::String(std::string_view text) {
    shape_.Value();
    char* out = Room(CommaBytes() + text.size() + 2);
    if (need_comma_) *out++ = ',';
    *out++ = '"';
    if (json_detail::CopyScanned(out, text.data(), text.size()) != 0) return PutEscapedString(text);
    out += text.size();
    *out++ = '"';
    Commit(out);
    need_comma_ = true;
}

TARNWICK_JSON_INLINE void JsonWriter::Unsigned(uint64_t value) {
    if (value >= json_detail::kPlainDigitsBelow) return Number(static_cast<double>(value));
    shape_.Value();
    const size_t count = json_detail::DecimalCount(value);
    char* out = Room(CommaBytes() + count);
    if (need_comma_) *out++ = ',';
    json_detail::DecimalDigits(out, value, count);
    Commit(out + count);
    need_comma_ = true;
}

TARNWICK_JSON_INLINE void JsonWriter::Bool(bool value) {
    shape_.Value();
    Separate();
    if (value)
        Put("true", 4);
    else
        Put("false", 5);
    need_comma_ = true;
}

TARNWICK_JSON_INLINE void JsonWriter::Null() {
    shape_.Value();
    Separate();
    Put("null", 4);
    need_comma_ = true;
}

TARNWICK_JSON_INLINE void JsonWriter::Hex8(uint64_t value) {
    // "0x", then at least 8 digits: 8 for values below 2^32, else as many
    // as the value needs (up to 16).
    shape_.Value();
    const auto high_digits = static_cast<size_t>((std::bit_width(value >> 32) + 3) / 4);
    char* out = Room(CommaBytes() + high_digits + 12);
    if (need_comma_) *out++ = ',';
    std::memcpy(out, "\"0x", 3);
    out += 3;
    if (high_digits) {
        const uint64_t high = json_detail::HexDigits8(value >> 32);
        char high_text[8];
        std::memcpy(high_text, &high, 8);
        std::memcpy(out, high_text + 8 - high_digits, high_digits);
        out += high_digits;
    }
    const uint64_t low = json_detail::HexDigits8(value);
    std::memcpy(out, &low, 8);
    out[8] = '"';
    Commit(out + 9);
    need_comma_ = true;
}

TARNWICK_JSON_INLINE void JsonWriter::BeginObject(std::string_view key) {
    Key(key);
    shape_.Begin(true);
    Put('{');
}

TARNWICK_JSON_INLINE void JsonWriter::BeginArray(std::string_view key) {
    Key(key);
    shape_.Begin(false);
    Put('[');
}

TARNWICK_JSON_INLINE void JsonWriter::AddString(std::string_view key, std::string_view text) {
    Key(key);
    String(text);
}

TARNWICK_JSON_INLINE void JsonWriter::AddNumber(std::string_view key, double value) {
    Key(key);
    Number(value);
}

TARNWICK_JSON_INLINE void JsonWriter::AddUnsigned(std::string_view key, uint64_t value) {
    Key(key);
    Unsigned(value);
}

TARNWICK_JSON_INLINE void JsonWriter::AddBool(std::string_view key, bool value) {
    Key(key);
    Bool(value);
}

TARNWICK_JSON_INLINE void JsonWriter::AddHex(std::string_view key, uint64_t value) {
    Key(key);
    Hex8(value);
}

TARNWICK_JSON_INLINE void JsonWriter::AddHexDec(std::string_view stem, uint64_t value) {
    PutKey(stem, "_hex");
    Hex8(value);
    PutKey(stem, "_dec");
    Unsigned(value);
}

TARNWICK_JSON_INLINE void JsonWriter::AddHexDecDesc(std::string_view stem, uint64_t value, std::string_view desc) {
    AddHexDec(stem, value);
    PutKey(stem, "_desc");
    String(desc);
}

TARNWICK_JSON_INLINE void JsonWriter::AddDecHex(std::string_view stem, uint64_t value) {
    PutKey(stem, "_dec");
    Unsigned(value);
    PutKey(stem, "_hex");
    Hex8(value);
}

}  // namespace tarnwick
