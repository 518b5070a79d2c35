// The YARA seam on Linux: Debian's libyara.
#include <yara.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <set>
#include <system_error>

#include "platform/yara_engine.h"

namespace tarnwick::platform {

// YaraScan's reason text for a string the scanner stopped at names this number.
static_assert(YR_MAX_STRING_MATCHES == 1000000);

namespace {

// The library is initialised once, on first use, and finalised at exit.
class Library {
public:
    Library() : ok_(yr_initialize() == ERROR_SUCCESS) {}
    ~Library() {
        // Only a successful start is undone.
        if (ok_) yr_finalize();
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// The local static is built by the first caller while other threads wait for it. A failed start is
// remembered and not tried again.
bool LibraryReady() {
    static const Library library;
    return library.ok();
}

constexpr const char* kInitFailedText = "The YARA library could not be initialised";

// The compiler's first error (warnings are not failures).
struct CompileErrors {
    // Kept apart from the message, which may be empty even though there was an error.
    bool seen = false;
    std::string file;
    int line = 0;
    std::string message;
};

// libyara calls this while a source is being added. The texts are copied because Compile reads
// them after it has destroyed the compiler.
void OnCompileMessage(int level, const char* file_name, int line_number, const YR_RULE*, const char* message,
                      void* user_data) {
    auto& errors = *static_cast<CompileErrors*>(user_data);
    if (level != YARA_ERROR_LEVEL_ERROR || errors.seen) return;
    errors.seen = true;
    errors.file = file_name ? file_name : "";
    errors.line = line_number;
    errors.message = message ? message : "";
}

}  // namespace

// Sole owner of the compiled rules. Copying is ruled out since both copies would destroy the same
// pointer; sharing goes through the shared_ptr in YaraCompileOutcome.
class YaraRules {
public:
    explicit YaraRules(YR_RULES* rules) : rules_(rules) {}
    ~YaraRules() { yr_rules_destroy(rules_); }
    YaraRules(const YaraRules&) = delete;
    YaraRules& operator=(const YaraRules&) = delete;
    YR_RULES* get() const { return rules_; }

private:
    YR_RULES* rules_;
};

namespace {

// One compiler from creation to its rules; the sources are added by `add`,
// which returns false after the first that fails.
template <typename Add>
YaraCompileOutcome Compile(Add&& add) {
    YaraCompileOutcome outcome;
    if (!LibraryReady()) {
        outcome.message = kInitFailedText;
        return outcome;
    }
    YR_COMPILER* compiler = nullptr;
    if (yr_compiler_create(&compiler) != ERROR_SUCCESS) throw std::bad_alloc();
    CompileErrors errors;
    // The compiler keeps a pointer to this local, so `errors` has to outlive each `add` call.
    yr_compiler_set_callback(compiler, OnCompileMessage, &errors);
    const bool added = add(compiler, outcome);
    YR_RULES* rules = nullptr;
    // The rules are requested only after a compile without errors; otherwise `rules` stays null
    // and the branches below return the reason. The compiler is a plain pointer, so it is
    // destroyed by hand before the throw.
    if (added && !errors.seen && yr_compiler_get_rules(compiler, &rules) != ERROR_SUCCESS) {
        yr_compiler_destroy(compiler);
        throw std::bad_alloc();
    }
    yr_compiler_destroy(compiler);
    if (errors.seen) {
        // The compiler's error takes precedence over what `add` wrote, but an empty file name does
        // not erase one.
        if (!errors.file.empty()) outcome.file = errors.file;
        outcome.line = errors.line;
        outcome.message = errors.message;
        return outcome;
    }
    if (!rules) return outcome;  // `add` said why
    outcome.rules = std::make_shared<const YaraRules>(rules);
    const YR_RULE* rule = nullptr;
    yr_rules_foreach(rules, rule) { ++outcome.rule_count; }
    return outcome;
}

// Case matters: "a.YAR" is passed over in a folder. A file named directly by the caller is not put
// to this test.
bool IsRuleFile(const std::filesystem::path& path) {
    const std::string extension = path.extension().string();
    return extension == ".yar" || extension == ".yara";
}

}  // namespace

bool YaraAvailable() { return true; }

YaraCompileOutcome CompileYaraPath(const std::string& path) {
    return Compile([&](YR_COMPILER* compiler, YaraCompileOutcome& outcome) {
        namespace fs = std::filesystem;
        std::error_code error;
        std::vector<fs::path> files;
        // A path that does not exist is no folder either, so it takes the single-file branch and
        // ends as "cannot be read" at the fopen.
        if (fs::is_directory(path, error)) {
            for (const auto& entry : fs::directory_iterator(path, error))
                if (entry.is_regular_file(error) && IsRuleFile(entry.path())) files.push_back(entry.path());
            // Folder order is unspecified; sorting makes the rule order, and which error comes
            // first, the same on every run.
            std::sort(files.begin(), files.end());
            if (files.empty()) {
                outcome.file = path;
                outcome.message = "the folder holds no .yar or .yara file";
                return false;
            }
        } else {
            files.emplace_back(path);
        }
        for (const fs::path& file : files) {
            const std::string name = file.string();
            FILE* stream = std::fopen(name.c_str(), "rb");
            if (!stream) {
                outcome.file = name;
                outcome.message = "cannot be read";
                return false;
            }
            // "net.yar" and "net.yara" share the namespace "net", so a rule name used in both is a
            // duplicate to the compiler.
            const std::string rule_namespace = file.stem().string();
            const int failures = yr_compiler_add_file(compiler, stream, rule_namespace.c_str(), name.c_str());
            std::fclose(stream);
            // No message is set here: OnCompileMessage has already recorded the error. libyara
            // does not allow adding more sources after a failed one, so the loop ends.
            if (failures != 0) return false;
        }
        return true;
    });
}

YaraCompileOutcome CompileYaraText(std::string_view text) {
    const std::string source(text);  // the compiler reads up to a zero byte
    return Compile([&](YR_COMPILER* compiler, YaraCompileOutcome&) {
        // Without an include callback the compiler refuses every include.
        yr_compiler_set_include_callback(compiler, nullptr, nullptr, nullptr);
        return yr_compiler_add_string(compiler, source.c_str(), "default") == 0;
    });
}

namespace {

// Lives on the stack of one ScanYara call and reaches the callback as user data, so scans that
// share the same rules share none of this.
struct ScanState {
    uint64_t max_listed = 0;
    std::set<uint32_t> stopped_strings;  // idx of the strings that reached the scanner's limit
    std::vector<YaraRuleMatch> matches;
};

// Has to run inside the callback, as the match lists belong to the scan context and are gone once
// the scan returns. Everything is therefore copied into the record.
YaraRuleMatch RuleRecord(YR_SCAN_CONTEXT* context, const YR_RULE* rule, const ScanState& state) {
    YaraRuleMatch record;
    record.rule_namespace = rule->ns->name;
    record.identifier = rule->identifier;
    const char* tag = nullptr;
    yr_rule_tags_foreach(rule, tag) record.tags.emplace_back(tag);
    const YR_META* meta = nullptr;
    yr_rule_metas_foreach(rule, meta) {
        YaraMeta item;
        item.identifier = meta->identifier;
        if (meta->type == META_TYPE_STRING) {
            item.kind = YaraMeta::Kind::kString;
            item.text = meta->string ? meta->string : "";
        } else {
            // libyara keeps booleans in the integer field too, so both kinds are read from there
            // and `text` stays empty.
            item.kind = meta->type == META_TYPE_BOOLEAN ? YaraMeta::Kind::kBoolean : YaraMeta::Kind::kInteger;
            item.integer = meta->integer;
        }
        record.metas.push_back(std::move(item));
    }
    const YR_STRING* string = nullptr;
    yr_rule_strings_foreach(rule, string) {
        if (STRING_IS_PRIVATE(string)) continue;
        const YR_MATCHES& found = context->matches[string->idx];
        // A rule can match without all of its strings: with "any of them" and only $a found, $b
        // gets no record.
        if (found.count <= 0) continue;
        YaraStringRecord item;
        item.identifier = string->identifier;
        // The full count is independent of the listing limit: 250 matches with a `max_listed` of
        // 10 give a count of 250 and 10 entries.
        item.match_count = static_cast<uint64_t>(found.count);
        item.scanner_limit_reached = state.stopped_strings.count(string->idx) != 0;
        // libyara keeps matches in blocks of its own without aligning them:
        // each is copied out before its fields are read.
        YR_MATCH match;
        // The step reads `next` from the copy, so the unaligned original is never dereferenced.
        for (const YR_MATCH* at = found.head; at; at = match.next) {
            std::memcpy(&match, at, sizeof match);
            if (match.is_private) continue;
            if (item.matches.size() >= state.max_listed) break;
            // The offset is relative to its memory block. A scan of one buffer has a single block
            // with base 0, so the sum counts from the start of the bytes.
            item.matches.push_back({static_cast<uint64_t>(match.base + match.offset),
                                    static_cast<uint64_t>(match.match_length)});
        }
        record.strings.push_back(std::move(item));
    }
    return record;
}

int OnScanMessage(YR_SCAN_CONTEXT* context, int message, void* message_data, void* user_data) {
    auto& state = *static_cast<ScanState*>(user_data);
    // These messages come during the string search, before matching rules are reported, so the set
    // is complete when RuleRecord consults it.
    if (message == CALLBACK_MSG_TOO_MANY_MATCHES) {
        state.stopped_strings.insert(static_cast<const YR_STRING*>(message_data)->idx);
    } else if (message == CALLBACK_MSG_RULE_MATCHING) {
        const auto* rule = static_cast<const YR_RULE*>(message_data);
        if (!RULE_IS_PRIVATE(rule)) state.matches.push_back(RuleRecord(context, rule, state));
    }
    // After a too-many-matches message this lets the scan go on without further matches for that
    // string.
    return CALLBACK_CONTINUE;
}

}  // namespace

YaraScanOutcome ScanYara(const YaraRules& rules, std::string_view bytes, unsigned timeout_seconds,
                         uint64_t max_listed) {
    // libyara takes a timeout of 0 as no limit at all, which is why the call below raises it to at
    // least 1 second.
    YaraScanOutcome outcome;
    ScanState state;
    state.max_listed = max_listed;
    // The bytes are our own memory, not a mapping that could shrink: no
    // signal handlers are needed around the scan.
    const int result = yr_rules_scan_mem(rules.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                         SCAN_FLAGS_REPORT_RULES_MATCHING | SCAN_FLAGS_NO_TRYCATCH, OnScanMessage,
                                         &state, static_cast<int>(std::max(timeout_seconds, 1u)));
    if (result == ERROR_INSUFFICIENT_MEMORY) throw std::bad_alloc();
    // Rules gathered before a timeout or failure are dropped with `state`; only a completed scan
    // hands over its matches.
    if (result == ERROR_SCAN_TIMEOUT) {
        outcome.status = YaraScanStatus::kTimedOut;
    } else if (result != ERROR_SUCCESS) {
        outcome.status = YaraScanStatus::kFailed;
        outcome.failure = "The YARA scanner failed with error code " + std::to_string(result);
    } else {
        outcome.matches = std::move(state.matches);
    }
    return outcome;
}

}  // namespace tarnwick::platform
