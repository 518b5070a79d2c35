/*
 * Scans fixed tables in row order: one function joins the texts of the rows that match, the other
 * stops at the first match.
 */
#include "text/flag_texts.h"

namespace tarnwick {

std::string JoinFlagTexts(uint64_t value, std::span<const FlagText> table, const char* none) {
    std::string text;
    for (const FlagText& row : table)
        if ((value & row.mask) == row.match) text += row.text;
    // `none` becomes a std::string here, so it must not be null.
    return text.empty() ? none : text;
}

const char* LookupText(uint64_t value, std::span<const ValueText> table, const char* other) {
    for (const ValueText& row : table)
        if (row.value == value) return row.text;
    return other;
}

}  // namespace tarnwick
