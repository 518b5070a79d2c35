/*
 * Formats digest bytes as hex text and runs a Digest from construction to result in one call.
 */
#include "platform/digest.h"

#include "platform/hex_digits.h"

namespace tarnwick::platform {

std::string ToLowerHex(const unsigned char* bytes, size_t size) {
    std::string text(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        // High nibble first: 0x0F gives "0f".
        text[2 * i] = kLowerHexDigits[bytes[i] >> 4];
        text[2 * i + 1] = kLowerHexDigits[bytes[i] & 0xF];
    }
    return text;
}

std::string HexDigestOf(DigestKind kind, std::string_view bytes) {
    Digest digest(kind);
    digest.Update(bytes);
    return digest.HexDigest();
}

}  // namespace tarnwick::platform
