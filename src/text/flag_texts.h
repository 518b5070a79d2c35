// Fixed texts chosen by a header field: the list of texts of the flags that
// are set, and the one text of a value.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tarnwick {

// A text that applies when (value & mask) == match.
struct FlagText {
    uint64_t mask;
    uint64_t match;
    const char* text;
};

// The usual case: one bit that must be set.
constexpr FlagText Bit(uint64_t bit, const char* text) { return {bit, bit, text}; }

// The texts of every row that applies, joined in table order; `none` when no
// row applies.
std::string JoinFlagTexts(uint64_t value, std::span<const FlagText> table, const char* none);

struct ValueText {
    uint64_t value;
    const char* text;
};

// The text of the first row with `value`, or `other` (may be null) when no
// row has it.
const char* LookupText(uint64_t value, std::span<const ValueText> table, const char* other);

}  // namespace tarnwick
