// Command-line options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/yara_settings.h"

namespace tarnwick {

// --batch: the listed interfaces run over many files in-process, one JSON
// line per file (server/batch.h), instead of serving.
struct BatchOptions {
    bool enabled = false;
    std::vector<std::string> inputs;      // PATH, @LISTFILE or DIR arguments, in order
    std::vector<std::string> interfaces;  // --interfaces; empty: the triage set
    std::string out;                      // --out: the JSON-lines file (resumed); empty: standard output
    double fileTimeoutSeconds = 0;        // --file-timeout: bound on one file's work; 0: none
};

// The server's --max-file-size when none is given: half the default reply
// memory budget, which the opened files count against, so that a file at
// the limit leaves half the budget for the replies over it.
inline constexpr uint64_t kDefaultMaxFileSizeMb = 512;

struct CommandLineOptions {
    std::string listenUrl = "http://0.0.0.0:8000";
    std::string uiListenUrl;           // the workbench listener; empty: none
    std::vector<std::string> dllPath;  // directories searched first by GetProcessAddress
    bool verbose = false;
    bool pe32 = false;                 // --pe32: Open accepts PE32 (32-bit) files too
    unsigned ioTimeoutSeconds = 30;
    std::string root;                  // --root: files that clients name are resolved beneath it; empty: none
    std::string tokenFile;             // --token-file: the bearer token is its first line; empty: no token
    uint64_t maxReplyMemoryMb = 1024;  // --max-reply-memory: memory replies and opened files hold; 0: no limit
    // --max-file-size: larger files are refused at Open; 0: no limit; none
    // given: kDefaultMaxFileSizeMb when serving, no limit in the batch mode.
    std::optional<uint64_t> maxFileSizeMb;
    unsigned maxSessions = 16;         // --max-sessions: named sessions with an open file at once
    unsigned sessionIdleSeconds = 900; // --session-idle-timeout: a named session's file is released after this long unused
    unsigned maxConnections = 256;     // --max-connections: connections served at once per listener
    std::vector<std::string> allowHosts;  // --allow-host: names accepted in Host besides loopback ones
    std::string yaraRules;             // --yara-rules: a rule file or a folder of them; empty: none
    unsigned yaraTimeoutSeconds = kDefaultYaraTimeoutSeconds;  // --yara-timeout: a scan stops after this long
    uint64_t yaraMaxMatches = kDefaultYaraMaxListedMatches;  // --yara-max-matches: matches listed per string
    bool yaraClientRules = false;      // --yara-client-rules: a request may carry rule text
    // --workers: threads that run requests (files at once in batch mode); 0: one per processor
    unsigned workers = 0;
    BatchOptions batch;
};

enum class OptionsOutcome { kRun, kExitSuccess, kExitUsage };

// Parses argv; prints usage or an error where the outcome says so.
OptionsOutcome ParseOptions(int argc, char** argv, CommandLineOptions& options);

}  // namespace tarnwick
