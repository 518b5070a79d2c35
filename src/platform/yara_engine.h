// YARA rules behind one small seam: compiling rule files or rule text once,
// and scanning bytes held in memory with the compiled rules, answering plain
// records. Linux uses Debian's libyara (with its pe, dotnet, hash and math
// modules); the Windows build carries no YARA library and answers every
// compile with kYaraUnavailableText.
//
// The seam never opens the scanned file: a scan runs over the bytes it is
// handed (the opened file's contents). Rule files are read by path at start.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

inline constexpr const char* kYaraUnavailableText = "YARA scanning is not available in this build";

// Whether this build can compile and scan YARA rules.
bool YaraAvailable();

// Rules compiled once; shared by every scan that uses them.
class YaraRules;

struct YaraCompileOutcome {
    std::shared_ptr<const YaraRules> rules;  // set when everything compiled
    // Otherwise the compiler's first error: the file it was in (empty for
    // rule text), its line (0 when the compiler names none) and message.
    std::string file;
    int line = 0;
    std::string message;
    size_t rule_count = 0;  // the rules compiled (private and global ones included)
};

// Compiles a rule file, or every ".yar" and ".yara" file of a folder (not
// its subfolders), in name order; each file's rules go into a namespace
// named after the file without its extension. A folder without rule files
// fails with a message saying so. Includes are resolved relative to the
// including file, as the compiler does for files.
YaraCompileOutcome CompileYaraPath(const std::string& path);

// Compiles rule text sent by a client into the namespace "default", with
// includes refused by the compiler.
YaraCompileOutcome CompileYaraText(std::string_view text);

struct YaraMeta {
    enum class Kind { kInteger, kString, kBoolean };
    std::string identifier;
    Kind kind = Kind::kString;
    std::string text;     // kString
    int64_t integer = 0;  // kInteger; kBoolean: 0 or 1
};

struct YaraStringMatch {
    uint64_t offset = 0;  // from the start of the scanned bytes
    uint64_t length = 0;
};

struct YaraStringRecord {
    std::string identifier;                // "$a"
    uint64_t match_count = 0;              // every match the scanner kept
    bool scanner_limit_reached = false;    // the scanner kept no more (libyara's limit of 1000000 per string)
    std::vector<YaraStringMatch> matches;  // the first `max_listed` of them, in offset order
};

struct YaraRuleMatch {
    std::string rule_namespace;
    std::string identifier;
    std::vector<std::string> tags;
    std::vector<YaraMeta> metas;
    std::vector<YaraStringRecord> strings;  // the non-private strings that matched, in rule order
};

enum class YaraScanStatus { kComplete, kTimedOut, kFailed };

struct YaraScanOutcome {
    YaraScanStatus status = YaraScanStatus::kComplete;
    std::string failure;                  // kFailed: the scanner's reason
    std::vector<YaraRuleMatch> matches;   // the matching non-private rules, in rule order
};

// Scans `bytes` with `rules`, stopping after `timeout_seconds` (at least 1);
// lists at most `max_listed` matches per string.
YaraScanOutcome ScanYara(const YaraRules& rules, std::string_view bytes, unsigned timeout_seconds,
                         uint64_t max_listed);

}  // namespace tarnwick::platform
