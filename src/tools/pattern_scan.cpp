#include "tools/pattern_scan.h"

#include <numeric>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "pe/errors.h"
#include "frame/json_writer.h"

namespace tarnwick {

// Candidates are the positions where two fixed bytes of the pattern (the
// first one and, preferably, a later one with another value) both agree;
// 16 positions are tested at once. Each candidate is then verified in full.
std::vector<size_t> ScanPattern(const uint8_t* data, size_t size, const BytePattern& pattern, size_t max_matches) {
    std::vector<size_t> matches;
    const size_t length = pattern.size();
    if (length == 0 || length > size) return matches;
    const size_t last = size - length;  // the last position a match can start at

    std::vector<size_t> fixed;
    for (size_t j = 0; j < length; ++j)
        if (!pattern.wildcard[j]) fixed.push_back(j);
    if (fixed.empty()) {  // only wildcards: every position matches
        if (last >= max_matches) throw LimitExceeded(kReplyTooLargeText);
        matches.resize(last + 1);
        std::iota(matches.begin(), matches.end(), size_t{0});
        return matches;
    }

    const size_t first = fixed.front();
    size_t second = fixed.back();
    for (auto it = fixed.rbegin(); it != fixed.rend(); ++it) {
        if (pattern.bytes[*it] != pattern.bytes[first]) {
            second = *it;
            break;
        }
    }
    const uint8_t first_byte = pattern.bytes[first];
    const uint8_t second_byte = pattern.bytes[second];
    const auto matches_at = [&](size_t i) {
        for (const size_t j : fixed)
            if (data[i + j] != pattern.bytes[j]) return false;
        return true;
    };
    const auto record = [&](size_t i) {
        if (matches.size() >= max_matches) throw LimitExceeded(kReplyTooLargeText);
        matches.push_back(i);
    };

    size_t i = 0;
#ifdef __SSE2__
    // Reads stay inside the data: i + 15 <= last, and last + second < size.
    const __m128i want_first = _mm_set1_epi8(static_cast<char>(first_byte));
    const __m128i want_second = _mm_set1_epi8(static_cast<char>(second_byte));
    for (; last >= 15 && i <= last - 15; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + first));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + second));
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, want_first), _mm_cmpeq_epi8(b, want_second))));
        while (mask != 0) {
            const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            if (matches_at(at)) record(at);
            mask &= mask - 1;
        }
    }
#endif
    for (; i <= last; ++i)
        if (data[i + first] == first_byte && data[i + second] == second_byte && matches_at(i)) record(i);
    return matches;
}

}  // namespace tarnwick
