// The Windows build carries no PKCS#7 reader (its digests come from the
// system's CNG, which does not decode signatures): every blob is answered
// with a fixed text, and the certificate table entries are still listed.
#include "platform/authenticode.h"

namespace tarnwick::platform {

SignatureParse ParseAuthenticode(std::string_view) {
    SignatureParse parse;
    parse.failure = "Signature decoding is not available in the Windows build";
    return parse;
}

}  // namespace tarnwick::platform
