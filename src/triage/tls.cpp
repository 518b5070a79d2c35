// Interface "TLS": the thread-local storage directory and its callbacks,
// which the loader runs before the entry point.
#include <algorithm>
#include <string>

#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "frame/handlers.h"
#include "triage/triage_common.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build TLS directory response",
    "Unknown error, failed to parse the TLS directory",
};

// Walks the array of callback VAs up to its zero entry; an array without one
// ends at the end of its section's raw data.
void AddCallbacks(cJSON* info, const PeFileState& file, const TlsDirectory64& tls, uint64_t image_base) {
    cJSON* list = NewArray();
    JsonPtr owned(list);
    uint64_t count = 0;
    const char* reason = nullptr;
    const std::optional<CallbackArray> array =
        tls.AddressOfCallBacks == 0 ? std::nullopt : LocateCallbacks(file, tls.AddressOfCallBacks, image_base);
    if (tls.AddressOfCallBacks == 0) {
        reason = "No callback array (AddressOfCallBacks is 0)";
    } else if (!array) {
        reason = "The callback array lies in no section's raw data";
    } else {
        const ByteReader reader = file.reader();
        uint64_t at = array->offset;
        for (;; at += 8) {
            if (at + 8 > array->end) {
                reason = "The callback array has no terminating zero before the end of its section's raw data";
                break;
            }
            const uint64_t va = reader.U64(at, "TLS callback array");
            if (va == 0) break;
            cJSON* callback = AppendObject(list);
            AddUnsigned(callback, "callback_index", ++count);
            AddHexDec(callback, "callback_va", va);
            AddHexDec(callback, "callback_rva", va - image_base);
            AddString(callback, "section_name",
                      va < image_base ? std::string("Not in any section")
                                      : SectionNameOfRva(file, va - image_base).value_or("Not in any section"));
        }
    }
    AddUnsigned(info, "callback_count", count);
    if (reason) AddString(info, "callbacks_reason", reason);
    AddItem(info, "callbacks", owned.release());
}

}  // namespace

HandlerResult HandleTls(const Params&) {
    return FileReport(kTexts, [](cJSON* result, const PeFileState& file) {
        const LocatedDirectory directory = LocateDirectory(file, kDirTls);
        if (!directory.present)
            return AddTableNotFound(result, "tls_info",
                                    "TLS directory not found (absent or RVA 0 in the data directory table)",
                                    "callback_count", "TLS directory not found");
        if (!directory.offset)
            throw ReportError("The TLS directory RVA lies in no section, unable to read the TLS directory");
        const auto tls = file.reader().Read<TlsDirectory64>(*directory.offset, "TLS directory");
        const uint64_t image_base = file.headers.OptionalFields().ImageBase;

        JsonPtr info(NewObject());
        AddDirectoryPlace(info.get(), "tls_dir", directory);
        AddHexDec(info.get(), "image_base", image_base);
        AddHexDec(info.get(), "start_address_of_raw_data", tls.StartAddressOfRawData);
        AddHexDec(info.get(), "end_address_of_raw_data", tls.EndAddressOfRawData);
        AddHexDec(info.get(), "address_of_index", tls.AddressOfIndex);
        AddHexDec(info.get(), "address_of_callbacks", tls.AddressOfCallBacks);
        AddHexDec(info.get(), "size_of_zero_fill", tls.SizeOfZeroFill);
        AddHexDec(info.get(), "characteristics", tls.Characteristics);
        AddCallbacks(info.get(), file, tls, image_base);
        AddString(result, "message", "TLS directory parsed successfully");
        AddItem(result, "tls_info", info.release());
    });
}

}  // namespace tarnwick
