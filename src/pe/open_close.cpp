// Interfaces "Open" and "Close".
#include <cstdio>

#include "pe/pe_file_state.h"
#include "server/handler_frame.h"
#include "server/handlers.h"

namespace tarnwick {
namespace {

// Inclusive: a path of 2047 bytes goes on to the loader, one of 2048 is answered with an error
// before any load.
constexpr size_t kMaxPathBytes = 2047;  // the longest path kept for the opened file

// Refused and too large files get the same text as a failed open, so the reply does not tell them
// apart. The return after the switch also covers a value that matches no enumerator.
const char* LoadFailureText(platform::LoadStatus status) {
    switch (status) {
        case platform::LoadStatus::kOpenFailed:
        case platform::LoadStatus::kRefused:
        case platform::LoadStatus::kTooLarge: return "Failed to open the file";
        case platform::LoadStatus::kSizeFailed: return "Failed to obtain the file size";
        case platform::LoadStatus::kMappingFailed: return "Failed to create mapping object";
        case platform::LoadStatus::kViewFailed: return "Failed to map file view";
        case platform::LoadStatus::kOk: break;
    }
    return "Failed to open the file";
}

// Checks the headers of a loaded image; returns null when they pass.
const char* CheckHeaders(PeFileState& state) {
    const ByteReader reader(state.image.data(), state.image.size());
    const auto magic = reader.Try<uint16_t>(0);
    if (!magic || *magic != kDosMagic) return "The file does not adhere to the DOS structure";
    const auto lfanew = reader.Try<int32_t>(0x3C);
    // A file too short for the field counts as -1, so one test handles a missing and a negative
    // offset before `nt` is cast to unsigned.
    const int64_t nt = lfanew ? *lfanew : -1;
    if (nt < 0 || reader.Try<uint32_t>(static_cast<uint64_t>(nt)) != kNtSignature)
        return "The file does not belong to PE structure";
    const auto optional_magic = reader.Try<uint16_t>(static_cast<uint64_t>(nt) + kOptionalHeaderOffset);
    // An empty optional equals no value, so a file that ends before the magic fails here too, as
    // does a PE32 file.
    if (optional_magic != kPe32PlusMagic) return "Unable to debug non-32-bit/32+bit PE files";
    // The optional header magic just read lies behind this field, so this read stays inside the
    // file.
    const uint16_t size_of_optional = reader.U16(static_cast<uint64_t>(nt) + kFileHeaderOffset + 16, "file header");
    // Both offsets are stored only after the last check has passed.
    state.ntHeadersOffset = nt;
    state.sectionTableOffset = static_cast<uint64_t>(nt) + kOptionalHeaderOffset + size_of_optional;
    return nullptr;
}

}  // namespace

// Returns a reference to the one static instance, so a change made through it applies to later
// opens.
OpenSettings& OpenConfiguration() {
    static OpenSettings settings;
    return settings;
}

HandlerResult HandleOpen(const Params& params) {
    JsonPtr result(cJSON_CreateObject());
    RequestLock lock;
    PeFileState& state = FileState();
    // Runs before the parameters are checked, so even a request with a wrong parameter count
    // closes the file opened before.
    ReleaseFile(state);
    const char* failure = nullptr;
    if (params.size() != 1) {
        failure = "Parameter error: A PE file path is required to be inputted";
    } else if (params[0].size() > kMaxPathBytes) {
        failure = "Failed to open the file";
    } else {
        uint64_t measured = 0;
        const OpenSettings& settings = OpenConfiguration();
        platform::LoadOptions load;
        load.max_bytes = settings.maxFileBytes;
        if (settings.progress)
            load.progress = [](uint64_t done, uint64_t total) {
                // Shifting by 20 turns bytes into whole MiB, rounded down: 1,572,864 bytes print
                // as 1.
                std::printf("[open] %llu of %llu MiB read\n", static_cast<unsigned long long>(done >> 20),
                            static_cast<unsigned long long>(total >> 20));
            };
        const platform::LoadStatus status = state.image.Load(params[0], measured, load);
        state.fileSize = measured;
        if (status != platform::LoadStatus::kOk) {
            failure = LoadFailureText(status);
            state.image.Reset();
        } else {
            state.viewAddress = state.image.data();
            failure = CheckHeaders(state);
            // The load succeeded here, so the image has to be dropped again; otherwise a rejected
            // file would stay loaded while isOpened is false.
            if (failure) ReleaseFile(state);
        }
    }
    if (failure) return detail::ErrorInto(std::move(result), failure);

    // Set only once the load and the header checks have passed; HandleClose goes by this flag.
    state.isOpened = 1;
    state.filePath = params[0];
    return detail::RunGuarded(std::move(result), "Memory allocation failed", "Unknown error", [&](cJSON* out) {
        AddString(out, "message", "The PE file has been successfully opened");
        AddString(out, "file_path", state.filePath);
        AddUnsigned(out, "file_size", state.fileSize);
    });
}

HandlerResult HandleClose(const Params&) {
    JsonPtr result(cJSON_CreateObject());
    RequestLock lock;
    PeFileState& state = FileState();
    // A second Close in a row ends here, since ReleaseFile clears the flag.
    if (!state.isOpened) return detail::ErrorInto(std::move(result), "PE file not opened, no need to close");
    ReleaseFile(state);
    return detail::RunGuarded(std::move(result), "Memory allocation failed", "Unknown error",
                              [](cJSON* out) { AddString(out, "message", "PE file closed, resource released"); });
}

}  // namespace tarnwick
