// TLSH through Debian's libtlsh (3.4.4: 128 buckets, a 1-byte checksum, no
// version prefix, at least 256 bytes). The digest gets the "T1" prefix that
// later versions of the library write, which read it as the same digest.
#include <tlsh.h>

#include <climits>

#include "platform/similarity_digest.h"

namespace tarnwick::platform {

namespace {
constexpr const char* kTlshVersionPrefix = "T1";
}

TlshDigest TlshOf(std::string_view bytes) {
    if (bytes.size() < kTlshMinimumBytes) return {"", TlshMissing::kTooShort};
    Tlsh tlsh;
    auto data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t left = bytes.size(); left != 0;) {  // update takes a 32-bit length
        const unsigned int chunk = left > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(left);
        tlsh.update(data, chunk);
        data += chunk;
        left -= chunk;
    }
    tlsh.final();
    char buffer[TLSH_STRING_BUFFER_LEN] = {};
    const char* hash = tlsh.getHash(buffer, sizeof buffer);
    if (!hash || *hash == '\0') return {"", TlshMissing::kTooUniform};
    return {kTlshVersionPrefix + std::string(hash), std::nullopt};
}

}  // namespace tarnwick::platform
