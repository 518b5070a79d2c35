// Interface "TLS": the thread-local storage directory and its callbacks,
// which the loader runs before the entry point.
#include <iterator>
#include <string>

#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "pe/tls_walk.h"
#include "triage/triage_common.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build TLS directory response",
    "Unknown error, failed to parse the TLS directory",
};

// Why the callback list ends early, by TlsCallbacksEnd; nothing at its zero entry.
constexpr const char* kCallbacksEndTexts[] = {
    nullptr,
    "No callback array (AddressOfCallBacks is 0)",
    "The callback array lies in no section's raw data",
    "The callback array has no terminating zero before the end of its section's raw data",
};
// The table is indexed by the enum's value, so a text added to it or dropped from it alone fails
// to build. This holds while kNoZeroEntry stays the last enumerator; the order of the texts is not
// checked.
static_assert(std::size(kCallbacksEndTexts) == static_cast<size_t>(TlsCallbacksEnd::kNoZeroEntry) + 1);

// The closing `true` is va_first: the directory stores its callbacks as VAs, so that value leads
// and the RVA is derived from it.
constexpr CodeAddressKeys kCallbackKeys = {"callback_count", "callbacks_reason", "callbacks", "callback_index",
                                           "callback_va",    "callback_rva",     true};

}  // namespace

HandlerResult HandleTls(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        // Two misses are kept apart: an absent directory is a normal answer that gives a reason,
        // while a directory whose RVA maps to no file offset ends the report with an error.
        const LocatedDirectory directory = LocateDirectory(file, kDirTls);
        if (!directory.present)
            return result.AddTableNotFound("tls_info",
                                           "TLS directory not found (absent or RVA 0 in the data directory table)",
                                           "callback_count", "TLS directory not found");
        if (!directory.offset)
            throw ReportError("The TLS directory RVA lies in no section, unable to read the TLS directory");
        const TlsRecord record = ReadTls(file, *directory.offset);
        const TlsDirectory64& tls = record.directory;
        const uint64_t image_base = file.headers.OptionalFields().ImageBase;

        result.AddString("message", "TLS directory parsed successfully");
        result.BeginObject("tls_info");
        AddDirectoryPlace(result, "tls_dir", directory);
        result.AddHexDec("image_base", image_base);
        // The start, end, index and callback addresses are stored as VAs, not RVAs, and are shown
        // as read; subtract the image base above to get an RVA.
        result.AddHexDec("start_address_of_raw_data", tls.StartAddressOfRawData);
        result.AddHexDec("end_address_of_raw_data", tls.EndAddressOfRawData);
        result.AddHexDec("address_of_index", tls.AddressOfIndex);
        result.AddHexDec("address_of_callbacks", tls.AddressOfCallBacks);
        result.AddHexDec("size_of_zero_fill", tls.SizeOfZeroFill);
        result.AddHexDec("characteristics", tls.Characteristics);
        // The end state picks the reason text. A list that ended at its zero entry gives a null
        // pointer, for which AddCodeAddresses leaves out the reason key.
        AddCodeAddresses(result, file, kCallbackKeys, record.callbacks,
                         kCallbacksEndTexts[static_cast<size_t>(record.end)], image_base);
        result.EndObject();
    });
}

}  // namespace tarnwick
