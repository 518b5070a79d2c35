// Similarity digests of a stretch of bytes behind one small seam: ssdeep
// (context-triggered piecewise hashing, Debian's libfuzzy, built from
// Debian's source for Windows) and TLSH (Debian's libtlsh, Linux only).
// Neither is written by hand here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// The ssdeep digest ("blocksize:hash:hash") as the `ssdeep` command prints
// it. A failure of the library throws std::bad_alloc (it fails on valid
// input only for lack of memory).
std::string SsdeepOf(std::string_view bytes);

// Why a TLSH digest is missing.
enum class TlshMissing {
    kTooShort,      // fewer than kTlshMinimumBytes bytes
    kTooUniform,    // the library gives no digest: too little variety in the bytes
    kNotAvailable,  // this build has no TLSH
};

// The fewest bytes the TLSH library digests.
inline constexpr size_t kTlshMinimumBytes = 256;

struct TlshDigest {
    std::string digest;  // upper-case hexadecimal with the "T1" version prefix; empty when missing
    std::optional<TlshMissing> missing;
};

// The TLSH digest (128 buckets, a 1-byte checksum) of `bytes`.
TlshDigest TlshOf(std::string_view bytes);

}  // namespace tarnwick::platform
