// The Windows build carries no YARA library: nothing compiles, so no scan
// runs, and the server refuses --yara-rules and --yara-client-rules at start.
#include "platform/yara_engine.h"

namespace tarnwick::platform {

class YaraRules {};

bool YaraAvailable() { return false; }

namespace {

YaraCompileOutcome Unavailable() {
    YaraCompileOutcome outcome;
    outcome.message = kYaraUnavailableText;
    return outcome;
}

}  // namespace

YaraCompileOutcome CompileYaraPath(const std::string&) { return Unavailable(); }

YaraCompileOutcome CompileYaraText(std::string_view) { return Unavailable(); }

YaraScanOutcome ScanYara(const YaraRules&, std::string_view, unsigned, uint64_t) {
    YaraScanOutcome outcome;
    outcome.status = YaraScanStatus::kFailed;
    outcome.failure = kYaraUnavailableText;
    return outcome;
}

}  // namespace tarnwick::platform
