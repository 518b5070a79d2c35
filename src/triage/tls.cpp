// Interface "TLS": the thread-local storage directory and its callbacks,
// which the loader runs before the entry point.
#include <algorithm>
#include <string>
#include <vector>

#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "triage/triage_common.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build TLS directory response",
    "Unknown error, failed to parse the TLS directory",
};

// The callback VAs up to the array's zero entry; an array without one ends
// at the end of its section's raw data, with a reason.
struct Callbacks {
    std::vector<uint64_t> vas;
    const char* reason = nullptr;
};

Callbacks WalkCallbacks(const PeFileState& file, const TlsDirectory64& tls, uint64_t image_base) {
    Callbacks callbacks;
    if (tls.AddressOfCallBacks == 0) {
        callbacks.reason = "No callback array (AddressOfCallBacks is 0)";
        return callbacks;
    }
    const std::optional<CallbackArray> array = LocateCallbacks(file, tls.AddressOfCallBacks, image_base);
    if (!array) {
        callbacks.reason = "The callback array lies in no section's raw data";
        return callbacks;
    }
    const uint64_t width = file.headers.PointerSize();
    for (uint64_t at = array->offset;; at += width) {
        if (at + width > array->end) {
            callbacks.reason = "The callback array has no terminating zero before the end of its section's raw data";
            break;
        }
        const uint64_t va = file.headers.ReadPointer(at, "TLS callback array");
        if (va == 0) break;
        callbacks.vas.push_back(va);
    }
    return callbacks;
}

constexpr CodeAddressKeys kCallbackKeys = {"callback_count", "callbacks_reason", "callbacks", "callback_index",
                                           "callback_va",    "callback_rva",     true};

}  // namespace

HandlerResult HandleTls(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        const LocatedDirectory directory = LocateDirectory(file, kDirTls);
        if (!directory.present)
            return result.AddTableNotFound("tls_info",
                                           "TLS directory not found (absent or RVA 0 in the data directory table)",
                                           "callback_count", "TLS directory not found");
        if (!directory.offset)
            throw ReportError("The TLS directory RVA lies in no section, unable to read the TLS directory");
        const TlsDirectory64 tls = file.headers.TlsDirectoryAt(*directory.offset);
        const uint64_t image_base = file.headers.OptionalFields().ImageBase;
        const Callbacks callbacks = WalkCallbacks(file, tls, image_base);

        result.AddString("message", "TLS directory parsed successfully");
        result.BeginObject("tls_info");
        AddDirectoryPlace(result, "tls_dir", directory);
        result.AddHexDec("image_base", image_base);
        result.AddHexDec("start_address_of_raw_data", tls.StartAddressOfRawData);
        result.AddHexDec("end_address_of_raw_data", tls.EndAddressOfRawData);
        result.AddHexDec("address_of_index", tls.AddressOfIndex);
        result.AddHexDec("address_of_callbacks", tls.AddressOfCallBacks);
        result.AddHexDec("size_of_zero_fill", tls.SizeOfZeroFill);
        result.AddHexDec("characteristics", tls.Characteristics);
        AddCodeAddresses(result, file, kCallbackKeys, callbacks.vas, callbacks.reason, image_base);
        result.EndObject();
    });
}

}  // namespace tarnwick
