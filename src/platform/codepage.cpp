/*
 * Decodes UTF-8 into a buffer of UTF-16 units and passes the whole of it to Utf16ToCp936, so both
 * entry points treat characters outside the code page alike.
 */
#include "platform/codepage.h"

namespace tarnwick::platform {

std::string Utf8ToCp936(const std::string& utf8) {
    std::u16string units;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        // Stays 0xFFFD, with one byte consumed, for a stray continuation byte or a sequence cut
        // off by the end of the text.
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        // The six payload bits of continuation byte `k` after the lead byte.
        const auto tail = [&](size_t k) { return static_cast<unsigned char>(utf8[i + k]) & 0x3Fu; };
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 6 && i + 1 < utf8.size()) {
            // The lead byte gives the high bits: E4 B8 AD decodes in the three-byte case to 0x4000
            // | 0xE00 | 0x2D = U+4E2D.
            cp = ((c & 0x1Fu) << 6) | tail(1);
            len = 2;
        } else if ((c >> 4) == 14 && i + 2 < utf8.size()) {
            cp = ((c & 0x0Fu) << 12) | (tail(1) << 6) | tail(2);
            len = 3;
        } else if ((c >> 3) == 30 && i + 3 < utf8.size()) {
            cp = ((c & 0x07u) << 18) | (tail(1) << 12) | (tail(2) << 6) | tail(3);
            len = 4;
        }
        i += len;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 =
            // 0xDE00.
            cp -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(cp));
        }
    }
    return Utf16ToCp936(reinterpret_cast<const uint16_t*>(units.data()), units.size());
}

}  // namespace tarnwick::platform
