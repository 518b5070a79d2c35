// Command-line options.
#pragma once

#include <string>
#include <vector>

namespace tarnwick {

struct ServerOptions {
    std::string listenUrl = "http://0.0.0.0:8000";
    std::string uiListenUrl;           // the workbench listener; empty: none
    std::vector<std::string> dllPath;  // directories searched first by GetProcessAddress
    bool verbose = false;
    unsigned ioTimeoutSeconds = 30;
};

enum class OptionsOutcome { kRun, kExitSuccess, kExitUsage };

// Parses argv; prints usage or an error where the outcome says so.
OptionsOutcome ParseOptions(int argc, char** argv, ServerOptions& options);

}  // namespace tarnwick
