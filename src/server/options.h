// Command-line options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick {

struct CommandLineOptions {
    std::string listenUrl = "http://0.0.0.0:8000";
    std::string uiListenUrl;           // the workbench listener; empty: none
    std::vector<std::string> dllPath;  // directories searched first by GetProcessAddress
    bool verbose = false;
    bool pe32 = false;                 // --pe32: Open accepts PE32 (32-bit) files too
    unsigned ioTimeoutSeconds = 30;
    std::string root;                  // --root: files that clients name are resolved beneath it; empty: none
    std::string tokenFile;             // --token-file: the bearer token is its first line; empty: no token
    uint64_t maxReplyMemoryMb = 1024;  // --max-reply-memory: reply bytes held across all connections; 0: no limit
    uint64_t maxFileSizeMb = 0;        // --max-file-size: larger files are refused at Open; 0: no limit
    unsigned maxSessions = 16;         // --max-sessions: named sessions with an open file at once
    unsigned sessionIdleSeconds = 900; // --session-idle-timeout: a named session's file is released after this long unused
    unsigned maxConnections = 256;     // --max-connections: connections served at once per listener
    std::vector<std::string> allowHosts;  // --allow-host: names accepted in Host besides loopback ones
    unsigned workers = 0;              // --workers: threads that run requests; 0: one per processor
};

enum class OptionsOutcome { kRun, kExitSuccess, kExitUsage };

// Parses argv; prints usage or an error where the outcome says so.
OptionsOutcome ParseOptions(int argc, char** argv, CommandLineOptions& options);

}  // namespace tarnwick
