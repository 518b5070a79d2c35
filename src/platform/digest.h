// Message digests (MD5, SHA-1, SHA-256, SHA-384, SHA-512) and random bytes
// behind one small seam: OpenSSL (EVP, RAND) on Linux, the system's CNG
// (bcrypt) on Windows. No digest or random generator is written by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::platform {

enum class DigestKind { kMd5, kSha1, kSha256, kSha384, kSha512 };

// An incremental digest. Update may be called any number of times, then
// HexDigest once. A failure of the underlying library throws std::bad_alloc
// (the only way either library fails on valid input is lack of resources).
class Digest {
public:
    explicit Digest(DigestKind kind);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void Update(const void* data, size_t size);
    void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
    // The digest as lower-case hexadecimal text.
    std::string HexDigest();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// One-shot convenience.
std::string HexDigestOf(DigestKind kind, std::string_view bytes);

// Fills `size` bytes from the system's cryptographically secure generator;
// false when it fails.
bool RandomBytes(unsigned char* out, size_t size);

// Lower-case hexadecimal text of raw digest bytes (shared by both builds).
std::string ToLowerHex(const unsigned char* bytes, size_t size);

}  // namespace tarnwick::platform
