// Digests through OpenSSL's EVP interface, random bytes through its RAND.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <new>

#include "platform/digest.h"

namespace tarnwick::platform {

struct Digest::State {
    EVP_MD_CTX* context = nullptr;
    // EVP_MD_CTX_free accepts null, so this also works when the constructor could not allocate the
    // context.
    ~State() { EVP_MD_CTX_free(context); }
};

namespace {

const EVP_MD* Algorithm(DigestKind kind) {
    switch (kind) {
        case DigestKind::kMd5: return EVP_md5();
        case DigestKind::kSha1: return EVP_sha1();
        case DigestKind::kSha256: return EVP_sha256();
        case DigestKind::kSha384: return EVP_sha384();
        case DigestKind::kSha512: return EVP_sha512();
    }
    return nullptr;
}

}  // namespace

Digest::Digest(DigestKind kind) : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    if (!state_->context || EVP_DigestInit_ex(state_->context, Algorithm(kind), nullptr) != 1) throw std::bad_alloc();
}

// Defined here because unique_ptr can only delete State where the type is complete.
Digest::~Digest() = default;

void Digest::Update(const void* data, size_t size) {
    // An empty update skips the library call, so data may then be null.
    if (size != 0 && EVP_DigestUpdate(state_->context, data, size) != 1) throw std::bad_alloc();
}

std::string Digest::HexDigest() {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // size receives the digest's real length, such as 16 of the buffer's bytes for MD5, which
    // gives 32 hex digits.
    if (EVP_DigestFinal_ex(state_->context, bytes, &size) != 1) throw std::bad_alloc();
    return ToLowerHex(bytes, size);
}

bool RandomBytes(unsigned char* out, size_t size) {
    // RAND_bytes takes an int, so a larger size is refused rather than narrowed.
    return size <= INT_MAX && RAND_bytes(out, static_cast<int>(size)) == 1;
}

}  // namespace tarnwick::platform
