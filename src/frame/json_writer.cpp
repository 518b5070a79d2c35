#include "frame/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <new>
#include <utility>

#include "pe/errors.h"
#include "platform/hex_digits.h"
#include "platform/kernel.h"

namespace tarnwick {
namespace {

constexpr size_t kFirstBlock = 4096;

// Blocks from this size on are taken as large blocks (platform/kernel.h).
constexpr size_t kLargeBlock = size_t{8} << 20;

// A charged large block is charged this much past the text at a time.
constexpr size_t kChargeStretch = size_t{1} << 20;

char* Reallocated(char* block, size_t bytes) {
    char* grown = static_cast<char*>(std::realloc(block, bytes));
    if (!grown) throw std::bad_alloc();
    return grown;
}

// The position of the first special byte of `text` from `from`, or its size:
// whole words are skipped while they hold none.
size_t NextSpecial(std::string_view text, size_t from) {
    size_t i = from;
    for (; text.size() - i >= 8; i += 8)
        if (json_detail::SpecialBits(json_detail::Load8(text.data() + i))) break;
    for (; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == '"' || byte == '\\') return i;
    }
    return text.size();
}

// One large block kept after its reply is gone, for the next large reply.
// Its pages are mapped already, so a reply that fits costs no page faults:
// the heap reuses the blocks of small replies the same way, and without
// this a large reply paid one fault per page on top, more per byte than a
// small one.
struct SpareBlock {
    platform::Mutex mutex;
    char* block = nullptr;
    size_t capacity = 0;
};
SpareBlock& Spare() {
    static SpareBlock spare;
    return spare;
}

// Frees a text's block and gives back what it was charged. A large block
// that was not charged replaces the spare (the newest is kept); a charged
// one is freed, as the budget bounds what replies hold and a kept block
// would hold memory outside it.
void Release(char* block, size_t capacity, ReplyBudget* budget, uint64_t charged) {
    if (charged) {
        std::free(block);
        budget->Give(charged);
        return;
    }
    if (block && capacity >= kLargeBlock) {
        SpareBlock& spare = Spare();
        std::lock_guard lock(spare.mutex);
        std::swap(block, spare.block);
        std::swap(capacity, spare.capacity);
    }
    std::free(block);
}

// The spare when it holds at least `bytes`.
platform::LargeBlock TakeSpare(size_t bytes) {
    SpareBlock& spare = Spare();
    std::lock_guard lock(spare.mutex);
    if (!spare.block || spare.capacity < bytes) return {};
    return {std::exchange(spare.block, nullptr), std::exchange(spare.capacity, 0)};
}

// cJSON's test whether a printed number read back as the value it printed.
bool WithinTolerance(double a, double b) {
    const double largest = std::max(std::fabs(a), std::fabs(b));
    return std::fabs(a - b) <= largest * DBL_EPSILON;
}

}  // namespace

size_t FormatJsonNumber(double value, char* out) {
    char* const end = out + kJsonNumberChars;
    if (std::isnan(value) || std::isinf(value)) {
        std::memcpy(out, "null", 4);
        return 4;
    }
    // Whole numbers below 1e15 print under "%1.15g" as their plain digits
    // (negative zero keeps its sign: "-0").
    if (std::fabs(value) < static_cast<double>(json_detail::kPlainDigitsBelow) && value == std::trunc(value) &&
        !(value == 0 && std::signbit(value)))
        return static_cast<size_t>(std::to_chars(out, end, static_cast<int64_t>(value)).ptr - out);
    // The standard conversions with a precision print as printf's "%.Ng" in
    // the "C" locale; the read-back is correctly rounded, as strtod's is.
    char* last = std::to_chars(out, end, value, std::chars_format::general, 15).ptr;
    double back = 0;
    if (std::from_chars(out, last, back).ec != std::errc() || !WithinTolerance(back, value))
        last = std::to_chars(out, end, value, std::chars_format::general, 17).ptr;
    return static_cast<size_t>(last - out);
}

// --- JsonText ---------------------------------------------------------------

JsonText::~JsonText() { Release(block_, capacity_, budget_, charged_); }

JsonText::JsonText(JsonText&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      budget_(std::exchange(other.budget_, nullptr)),
      charged_(std::exchange(other.charged_, 0)) {}

JsonText& JsonText::operator=(JsonText&& other) noexcept {
    if (this != &other) {
        Release(block_, capacity_, budget_, charged_);
        block_ = std::exchange(other.block_, nullptr);
        begin_ = std::exchange(other.begin_, 0);
        end_ = std::exchange(other.end_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        budget_ = std::exchange(other.budget_, nullptr);
        charged_ = std::exchange(other.charged_, 0);
    }
    return *this;
}

JsonText JsonText::Copy(std::string_view text) {
    const size_t capacity = kTextHeadRoom + text.size();
    JsonText copy(Reallocated(nullptr, capacity), kTextHeadRoom, capacity, capacity, nullptr, 0);
    std::memcpy(copy.block_ + kTextHeadRoom, text.data(), text.size());
    return copy;
}

void JsonText::Wrap(std::string_view head, std::string_view tail) {
    const size_t length = end_ - begin_;
    const size_t needed = head.size() + length + tail.size();
    if (head.size() > begin_) {
        // Not enough room in front (not the case for written texts): move the text up.
        block_ = Reallocated(block_, needed);
        std::memmove(block_ + head.size(), block_ + begin_, length);
        begin_ = head.size();
        capacity_ = needed;
    } else if (end_ + tail.size() > capacity_) {
        // Only when the writer filled its block to the last byte.
        block_ = Reallocated(block_, end_ + tail.size());
        capacity_ = end_ + tail.size();
    }
    begin_ -= head.size();
    std::memcpy(block_ + begin_, head.data(), head.size());
    end_ = begin_ + head.size() + length;
    std::memcpy(block_ + end_, tail.data(), tail.size());
    end_ += tail.size();
}

std::shared_ptr<const char> JsonText::Share() {
    std::shared_ptr<char> owner(block_, [capacity = capacity_, budget = budget_, charged = charged_](char* block) {
        Release(block, capacity, budget, charged);
    });
    const char* first = block_ + begin_;
    block_ = nullptr;
    begin_ = end_ = capacity_ = 0;
    budget_ = nullptr;
    charged_ = 0;
    return std::shared_ptr<const char>(std::move(owner), first);
}

// --- JsonWriter -------------------------------------------------------------

JsonWriter::JsonWriter(size_t budget, ReplyCharge* charge)
    : limit_(kTextHeadRoom + budget), charge_(charge && charge->budget ? charge : nullptr) {}

JsonWriter::~JsonWriter() { Release(data_, block_, charge_ ? charge_->budget : nullptr, charged_); }

bool JsonWriter::ChargeTo(uint64_t bytes) {
    if (!charge_ || bytes == charged_) return true;
    if (bytes < charged_) {
        charge_->budget->Give(charged_ - bytes);
    } else if (!charge_->budget->Take(bytes - charged_)) {
        return false;
    }
    charged_ = bytes;
    return true;
}

void JsonWriter::Grow(size_t more) {
    if (!data_) {
        // The first write: the block starts with the room in front.
        const size_t first = std::min(kFirstBlock, limit_);
        if (!ChargeTo(first)) Refuse();
        data_ = static_cast<char*>(std::malloc(first));
        if (!data_) {
            ChargeTo(0);
            throw std::bad_alloc();
        }
        block_ = capacity_ = first;
        size_ = kTextHeadRoom;
        if (more <= capacity_ - size_) return;
    }
    // Past the budget nothing is allocated: the reply could not go out anyway.
    if (more > limit_ - size_) throw LimitExceeded(kReplyTooLargeText);
    const size_t needed = size_ + more;
    if (needed <= std::min(block_, limit_)) {
        // A charged large block with room its charge has not reached: the
        // next stretch of it.
        const size_t stretch = std::min({block_, limit_, std::max(needed, size_ + kChargeStretch)});
        if (!ChargeTo(stretch)) Refuse();
        capacity_ = static_cast<size_t>(charged_);
        return;
    }
    // Doubling, never past the budget; when the reply budget does not allow
    // that, a quarter more (never in smaller steps, each of which would
    // copy the text again).
    Move outcome = MoveTo(std::min(std::max(needed, block_ * 2), limit_), needed);
    if (outcome == Move::kRefused) outcome = MoveTo(std::min(std::max(needed, block_ + block_ / 4), limit_), needed);
    if (outcome == Move::kRefused) Refuse();
    if (outcome == Move::kNoMemory) throw std::bad_alloc();
}

void JsonWriter::Refuse() {
    charge_->refused = true;
    throw ReplyOverBudget();
}

// Small blocks grow by realloc. A large one is not: realloc's new pages are
// touched first as 4 KiB pages (by the copy it makes when it cannot remap),
// one page fault each, which made large replies cost more per byte the
// larger they were. The text moves instead into the spare block, or into a
// fresh one backed by huge pages from its first touch; with doubling, the
// copies add up to less than the final size. A charged large block is
// charged as it is written, a stretch at a time (its pages hold memory
// only once touched), and both blocks for the time of the copy.
JsonWriter::Move JsonWriter::MoveTo(size_t wanted, size_t needed) {
    const uint64_t before = charged_;
    if (wanted < kLargeBlock) {
        if (!ChargeTo(wanted)) return Move::kRefused;
        char* grown = static_cast<char*>(std::realloc(data_, wanted));
        if (!grown) {
            ChargeTo(before);
            return Move::kNoMemory;
        }
        data_ = grown;
        block_ = capacity_ = wanted;
        return Move::kDone;
    }
    const size_t stretch = std::min({wanted, limit_, std::max(needed, size_ + kChargeStretch)});
    if (!ChargeTo(before + stretch)) return Move::kRefused;
    platform::LargeBlock block = TakeSpare(wanted);
    if (!block.data) block = platform::AllocateLargeBlock(wanted);
    if (!block.data) {
        ChargeTo(before);
        return Move::kNoMemory;
    }
    std::memcpy(block.data, data_, size_);
    Release(data_, block_, charge_ ? charge_->budget : nullptr, before);
    charged_ -= before;
    data_ = static_cast<char*>(block.data);
    block_ = block.size;
    // The budget bounds what is written, not what is held.
    capacity_ = charge_ ? stretch : std::min(block_, limit_);
    return Move::kDone;
}

void JsonWriter::Reserve(size_t bytes) {
    if (!data_) Grow(0);
    // An eighth more than asked: the handlers' estimates are close but not
    // always above the text, a move at the end would copy all of it (and
    // hold it twice), and room never written holds no memory.
    const size_t room = limit_ - size_, asked = std::min(bytes, room);
    const size_t wanted = size_ + std::min(asked + asked / 8, room);
    // Only a hint: when the room cannot be had now, the text grows as it goes.
    if (wanted > block_) MoveTo(wanted, size_);
}

JsonText JsonWriter::Finish() {
    shape_.Finish();
    if (!data_) Grow(0);
    // The pages of a large block past the text were never touched and hold
    // no memory: the text keeps the charge of what it holds.
    if (block_ >= kLargeBlock) ChargeTo(size_);
    JsonText text(data_, kTextHeadRoom, size_, block_, charge_ ? charge_->budget : nullptr,
                  std::exchange(charged_, 0));
    data_ = nullptr;
    size_ = capacity_ = block_ = 0;
    need_comma_ = false;
    return text;
}

void JsonWriter::Number(double value) {
    shape_.Value();
    Separate();
    char digits[kJsonNumberChars];
    Put(digits, FormatJsonNumber(value, digits));
    need_comma_ = true;
}

void JsonWriter::ByteCell(uint8_t value) {
    shape_.Value();
    Separate();
    const char cell[4] = {'"', platform::kUpperHexDigits[value >> 4], platform::kUpperHexDigits[value & 0xF], '"'};
    Put(cell, 4);
    need_comma_ = true;
}

void JsonWriter::AddTableNotFound(std::string_view key, std::string_view reason, std::string_view count_key,
                                  std::string_view message) {
    BeginObject(key);
    AddString("reason", reason);
    if (!count_key.empty()) AddUnsigned(count_key, 0);
    EndObject();
    AddString("message", message);
}

void JsonWriter::PutEscapedKey(std::string_view stem, std::string_view suffix) {
    Separate();
    Put('"');
    PutEscaped(stem);
    PutEscaped(suffix);
    Put("\":", 2);
}

void JsonWriter::PutEscapedString(std::string_view text) {
    Separate();
    PutString(text);
    need_comma_ = true;
}

void JsonWriter::PutString(std::string_view text) {
    Put('"');
    PutEscaped(text);
    Put('"');
}

void JsonWriter::PutEscaped(std::string_view text) {
    using platform::kLowerHexDigits;
    size_t plain = 0;  // start of the run of bytes copied as they are
    for (;;) {
        const size_t at = NextSpecial(text, plain);
        Put(text.data() + plain, at - plain);
        if (at == text.size()) return;
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == 0) return;  // cJSON takes its strings as C strings: a text ends at its first zero byte
        plain = at + 1;
        switch (byte) {
            case '"': Put("\\\"", 2); break;
            case '\\': Put("\\\\", 2); break;
            case '\b': Put("\\b", 2); break;
            case '\f': Put("\\f", 2); break;
            case '\n': Put("\\n", 2); break;
            case '\r': Put("\\r", 2); break;
            case '\t': Put("\\t", 2); break;
            default: {
                const char escape[6] = {'\\', 'u', '0', '0', kLowerHexDigits[byte >> 4], kLowerHexDigits[byte & 0xF]};
                Put(escape, 6);
            }
        }
    }
}

#if TARNWICK_JSON_CHECKS
// --- Shape checks -----------------------------------------------------------

namespace json_detail {

void Shape::Key() {
    if (levels_.empty()) throw JsonShapeError("a key outside any object");
    if (levels_.back() == Level::kArray) throw JsonShapeError("a key inside an array");
    if (levels_.back() == Level::kObjectAfterKey) throw JsonShapeError("a key right after another key");
    levels_.back() = Level::kObjectAfterKey;
}

void Shape::Value() {
    if (levels_.empty()) return;
    if (levels_.back() == Level::kObject) throw JsonShapeError("a value without its key inside an object");
    if (levels_.back() == Level::kObjectAfterKey) levels_.back() = Level::kObject;
}

void Shape::Begin(bool object) {
    Value();
    levels_.push_back(object ? Level::kObject : Level::kArray);
}

void Shape::End(bool object) {
    if (levels_.empty()) throw JsonShapeError("an end with no level open");
    if (levels_.back() == Level::kObjectAfterKey) throw JsonShapeError("an end right after a key, without its value");
    if ((levels_.back() == Level::kObject) != object)
        throw JsonShapeError(object ? "an end of object inside an array" : "an end of array inside an object");
    levels_.pop_back();
}

void Shape::Finish() {
    if (!levels_.empty()) throw JsonShapeError("the text finished with levels still open");
}

}  // namespace json_detail
#endif

}  // namespace tarnwick
