// The Windows build has no TLSH library (see scripts/build-windows.sh).
#include "platform/similarity_digest.h"

namespace tarnwick::platform {

TlshDigest TlshOf(std::string_view) { return {"", TlshMissing::kNotAvailable}; }

}  // namespace tarnwick::platform
