/*
 * Takes three bytes at a time as one 24-bit group and writes it as four characters of six bits
 * each, highest bits first.
 */
#include "text/base64.h"

#include <cstdint>

namespace tarnwick {

std::string Base64(std::string_view bytes) {
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    // Indexes past the end read as zero, which fills a short last group; the cast to uint8_t keeps
    // bytes from 0x80 up from sign-extending.
    const auto byte = [&](size_t i) { return i < bytes.size() ? uint32_t{static_cast<uint8_t>(bytes[i])} : 0u; };
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        const size_t left = bytes.size() - i;
        out += kAlphabet[group >> 18 & 0x3F];
        out += kAlphabet[group >> 12 & 0x3F];
        // One byte left ends in "==", two in "=": "M" (0x4D) gives "TQ==".
        out += left > 1 ? kAlphabet[group >> 6 & 0x3F] : '=';
        out += left > 2 ? kAlphabet[group & 0x3F] : '=';
    }
    return out;
}

}  // namespace tarnwick
