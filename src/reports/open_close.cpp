// Interfaces "Open" and "Close".
#include <cstdio>

#include "frame/handler_frame.h"
#include "pe/pe_file_state.h"

namespace tarnwick {
namespace {

constexpr size_t kMaxPathBytes = 2047;  // the longest path kept for the opened file

// Three statuses share one text, so the reply does not tell an oversized file from one that cannot
// be opened; HandleOpen records one such case in open_over_limit.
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

constexpr FailureTexts kTexts{"Memory allocation failed", "Unknown error"};

// The smaller of two limits, where 0 stands for none.
uint64_t TighterLimit(uint64_t a, uint64_t b) { return a == 0 ? b : b == 0 ? a : (a < b ? a : b); }

}  // namespace

HandlerResult HandleOpen(RequestContext& context, const Params& params) {
    PeFileState& state = context.file;
    // The previous file goes first, so a failed request, even one with bad parameters, leaves no
    // file open.
    ReleaseFile(state);
    if (params.size() != 1) return HandlerResult::Error("Parameter error: A PE file path is required to be inputted");
    if (params[0].size() > kMaxPathBytes) return HandlerResult::Error("Failed to open the file");
    uint64_t measured = 0;
    const OpenSettings& settings = context.open;
    platform::LoadOptions load;
    // Limits of 0 and 500 give 500; 300 and 500 give 300.
    load.max_bytes = TighterLimit(settings.maxFileBytes, context.open_limit);
    if (settings.progress)
        load.progress = [](uint64_t done, uint64_t total) {
            // Shifting by 20 turns bytes into whole MiB, rounded down: 5767168 bytes print as 5.
            std::printf("[open] %llu of %llu MiB read\n", static_cast<unsigned long long>(done >> 20),
                        static_cast<unsigned long long>(total >> 20));
        };
    const platform::LoadStatus status = state.image.Load(params[0], measured, load);
    state.fileSize = measured;
    if (status != platform::LoadStatus::kOk) {
        // True only if the context's own limit was the one in force: with a setting of 300 and an
        // open_limit of 500 it is false.
        context.open_over_limit = status == platform::LoadStatus::kTooLarge && context.open_limit != 0 &&
                                  load.max_bytes == context.open_limit;
        ReleaseFile(state);
        return HandlerResult::Error(LoadFailureText(status));
    }
    try {
        state.headers = PeHeaders::Read(ByteReader(state.image.data(), state.image.size()), settings.acceptPe32);
    } catch (const ReportError& not_pe) {
        // The image is already loaded here, so it has to be released before the error is returned.
        ReleaseFile(state);
        return HandlerResult::Error(not_pe.what());
    }

    // Set only after the load and the header parse have both succeeded, since HandleClose relies
    // on it.
    state.isOpened = true;
    state.filePath = params[0];
    return FileStateReport(context, kTexts, [](JsonWriter& out, const PeFileState& opened) {
        out.AddString("message", "The PE file has been successfully opened");
        out.AddString("file_path", opened.filePath);
        out.AddUnsigned("file_size", opened.fileSize);
    });
}

HandlerResult HandleClose(RequestContext& context, const Params&) {
    PeFileState& state = context.file;
    if (!state.isOpened) return HandlerResult::Error("PE file not opened, no need to close");
    ReleaseFile(state);
    // The file state has just been released, so the reply is built without it.
    return StatelessReport(kTexts, [](JsonWriter& out) { out.AddString("message", "PE file closed, resource released"); });
}

}  // namespace tarnwick
