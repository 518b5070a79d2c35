// Digests through the system's CNG (bcrypt) hashing providers, random bytes through its generator.
#include <windows.h>
#include <bcrypt.h>

#include <climits>
#include <new>
#include <vector>

#include "platform/digest.h"

namespace tarnwick::platform {

struct Digest::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ULONG length = 0;
    // The hash was created from the provider, so it goes first; the null checks cover a
    // constructor that stopped halfway.
    ~State() {
        if (hash) BCryptDestroyHash(hash);
        if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

namespace {

LPCWSTR Algorithm(DigestKind kind) {
    switch (kind) {
        case DigestKind::kMd5: return BCRYPT_MD5_ALGORITHM;
        case DigestKind::kSha1: return BCRYPT_SHA1_ALGORITHM;
        case DigestKind::kSha256: return BCRYPT_SHA256_ALGORITHM;
        case DigestKind::kSha384: return BCRYPT_SHA384_ALGORITHM;
        case DigestKind::kSha512: return BCRYPT_SHA512_ALGORITHM;
    }
    return nullptr;
}

// NTSTATUS is signed, with warnings and errors negative, so informational codes count as success
// too.
bool Succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

Digest::Digest(DigestKind kind) : state_(std::make_unique<State>()) {
    ULONG got = 0;
    // The order matters: the provider handle opened first serves the length query and the hash
    // creation, and || stops at the first failure. The throw destroys state_, which releases
    // whatever had been opened.
    if (!Succeeded(BCryptOpenAlgorithmProvider(&state_->algorithm, Algorithm(kind), nullptr, 0)) ||
        !Succeeded(BCryptGetProperty(state_->algorithm, BCRYPT_HASH_LENGTH,
                                     reinterpret_cast<PUCHAR>(&state_->length), sizeof state_->length, &got, 0)) ||
        !Succeeded(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0)))
        throw std::bad_alloc();
}

Digest::~Digest() = default;

void Digest::Update(const void* data, size_t size) {
    auto bytes = static_cast<const unsigned char*>(data);
    while (size != 0) {  // BCryptHashData takes a 32-bit length
        // A 5 GiB buffer of 5368709120 bytes goes in as 4294967295 bytes and then 1073741825.
        const ULONG chunk = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
        if (!Succeeded(BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes), chunk, 0))) throw std::bad_alloc();
        bytes += chunk;
        size -= chunk;
    }
}

std::string Digest::HexDigest() {
    std::vector<unsigned char> bytes(state_->length);
    // The output buffer must match the provider's digest length, which the constructor stored, for
    // example 32 for SHA-256.
    if (!Succeeded(BCryptFinishHash(state_->hash, bytes.data(), state_->length, 0))) throw std::bad_alloc();
    return ToLowerHex(bytes.data(), bytes.size());
}

bool RandomBytes(unsigned char* out, size_t size) {
    // The size check keeps the cast from truncating; the null algorithm handle goes together with
    // the system-preferred flag.
    return size <= ULONG_MAX &&
           Succeeded(BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace tarnwick::platform
