/*
 * Turns the command line into filled-in options and an outcome that tells the caller to run, to
 * exit with success or to exit with a usage error. ParseOptions walks the arguments once from left
 * to right; an option that takes a value pulls in the next argument through a small lambda, and
 * the helpers before it check numbers and split lists. Options that print and exit act as soon as
 * they are reached, so an earlier fault wins and a later one goes unseen. Paths are set aside and
 * judged after the loop, because --batch may stand anywhere on the line.
 */
#include "server/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/file_io.h"
#include "server/interface_table.h"
#include "server/batch.h"
#include "server/routing.h"

namespace tarnwick {
namespace {

// The refusal message prints this constant, but the usage text spells out 1024, so a change here
// has to be made there too.
constexpr unsigned kMaxWorkers = 1024;  // --workers

// Goes to standard output when the user asked for help and to standard error after an unknown or
// misplaced option, so that help can be piped without mixing in faults.
void PrintUsage(FILE* out) {
    const char sep = platform::kPathListSeparator;
    // The whole text is one format string built from adjacent literals. Its two %c take the path
    // separator and its %s the default interface list, in that order, so the arguments must follow
    // any reordering of the text, and a plain percent sign added to it has to be written twice.
    std::fprintf(out,
                 "Usage: tarnwick-server [--listen URL] [--ui-listen URL] [--dll-path DIR[%cDIR...]] [--io-timeout SECONDS]\n"
                 "                       [--verbose] [--root DIR] [--token-file FILE] [--max-reply-memory MB] [--max-file-size MB]\n"
                 "                       [--max-sessions N] [--session-idle-timeout SECONDS]\n"
                 "                       [--max-connections N] [--allow-host NAME] [--workers N] [--pe32]\n"
                 "                       [--yara-rules PATH] [--yara-timeout SECONDS] [--yara-max-matches N] [--yara-client-rules]\n"
                 "\n"
                 "  --listen URL            address to serve on (default http://0.0.0.0:8000)\n"
                 "  --ui-listen URL         also serve the browser workbench on this address (default: none)\n"
                 "  --dll-path DIRS         directories searched first by GetProcessAddress, separated by '%c'\n"
                 "  --io-timeout SECS       close a connection whose request or reply makes no progress (default 30)\n"
                 "  --verbose               print a line per connection, and progress while Open reads a large file\n"
                 "  --root DIR              resolve every file a client names beneath DIR; refuse paths that leave it\n"
                 "  --token-file FILE       require \"Authorization: Bearer <first line of FILE>\" (GET / stays open)\n"
                 "  --max-reply-memory MB   memory that replies and opened files hold, both listeners (default 1024; 0: no limit)\n"
                 "  --max-file-size MB      refuse larger files at Open (default 512; 0: no limit; batch: no limit)\n"
                 "  --max-sessions N        files open at once in Tarnwick-Session sessions, 0 to 4096 (default 16)\n"
                 "  --session-idle-timeout SECS  release a session's file after this long without a request (default 900)\n"
                 "  --max-connections N     connections served at once per listener; past it 503 (default 256)\n"
                 "  --allow-host NAME       on a loopback listener, accept NAME in Host and the workbench's Origin (repeatable)\n"
                 "  --workers N             threads that run requests, 1 to 1024 (default: one per processor); requests\n"
                 "                          in different sessions run at once, those of one session in order; with\n"
                 "                          --batch: the files worked on at once\n"
                 "  --pe32                  Open accepts 32-bit (PE32) files as well as PE32+ files\n"
                 "  --yara-rules PATH       YARA rule file, or folder of .yar/.yara files, compiled at start for YaraScan\n"
                 "  --yara-timeout SECS     stop a YaraScan after this long, 1 to 3600 (default 10)\n"
                 "  --yara-max-matches N    matches YaraScan lists per string, 1 to 1000000 (default 1000)\n"
                 "  --yara-client-rules     YaraScan may take rule text from the request (default: refused)\n"
                 "  --list-interfaces   print the interface table as JSON (docs/generate_api.py reads it)\n"
                 "\n"
                 "Batch mode: tarnwick-server --batch [--interfaces LIST] [--workers N] [--out FILE] [--file-timeout SECS]\n"
                 "                       [--pe32] [--root DIR] [--max-file-size MB]\n"
                 "                       [--yara-rules PATH] [--yara-timeout SECONDS] [--yara-max-matches N]\n"
                 "                       [PATH | @LISTFILE | DIR ...]\n"
                 "  --batch                 run interfaces over files in-process and write one JSON line per file\n"
                 "                          (PATH: a file; @LISTFILE: a file naming one path a line; DIR: its regular\n"
                 "                          files, walked recursively without following symlinks); no HTTP\n"
                 "  --interfaces LIST       comma-separated interfaces over the opened file that take no parameters\n"
                 "                          (default %s)\n"
                 "  --out FILE              append the lines to FILE; a restarted run skips the files already in it\n"
                 "                          (default: standard output)\n"
                 "  --file-timeout SECS     end the work on one file after this long with an error line (0.001 to\n"
                 "                          86400, fractions allowed; default: no bound)\n"
                 "                          (--workers, --pe32, --root, --max-file-size and the --yara-* options apply\n"
                 "                          as above; with --yara-rules, YaraScan in LIST runs the rules compiled once)\n"
                 "  --version           print the version and build date\n"
                 "  --help              print this text\n",
                 sep, sep, kDefaultBatchInterfaces);
}

// The non-empty parts of `text` between `separator`s.
std::vector<std::string> SplitList(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound includes the size itself, where find reports nothing and the part is empty. For
    // "a,,b" the parts begin at 0, 2 and 3; the one at 2 is empty and dropped, the last runs to
    // the end, and start becomes 5, which ends the loop.
    while (start <= text.size()) {
        size_t colon = text.find(separator, start);
        if (colon == std::string::npos) colon = text.size();
        if (colon > start) parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    return parts;
}

// A whole number from `low` to `high`, digits only.
bool ParseWhole(const char* text, unsigned long long low, unsigned long long high, unsigned long long& number) {
    // An empty text would pass the digit loop below and convert to 0, which is a valid value where
    // the range starts at 0.
    if (!*text) return false;
    // Checked before converting because strtoull also takes leading spaces and a sign, and would
    // turn "-1" into a huge number instead of refusing it.
    for (const char* c = text; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // Digits too many for the type make strtoull return its largest value, which then fails
    // against a limit such as 4096, so overflow needs no test of its own. On any refusal `number`
    // keeps what it held.
    if (*end || value < low || value > high) return false;
    number = value;
    return true;
}

// Seconds from 0.001 to 86400: digits with an optional fraction.
bool ParseSeconds(const char* text, double& seconds) {
    // These two flags define the accepted form: "5", "0.5", ".5" and "5." pass, while "." has no
    // digit and "1.2.3" has a second point. Signs, exponents, "inf" and "nan", which strtod would
    // take, are stopped by the character test.
    bool digits = false, point = false;
    for (const char* c = text; *c; ++c) {
        if (*c >= '0' && *c <= '9') {
            digits = true;
        } else if (*c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (!digits) return false;
    const double value = std::strtod(text, nullptr);
    // Zero and values such as 0.0005 fall below the range and are refused, so 0 cannot be used to
    // ask for no limit. The caller's variable is written only after this test.
    if (value < 0.001 || value > 86400) return false;
    seconds = value;
    return true;
}

// A whole number of megabytes (MiB), 0 to 1048576 (1 TiB).
bool ParseMegabytes(const char* text, uint64_t& megabytes) {
    // ParseWhole takes its result by reference to unsigned long long, which need not be the same
    // type as uint64_t, hence the separate variable. At the upper limit the value is 2 to the
    // power 40 bytes, so turning it into bytes still fits 64 bits.
    unsigned long long value = 0;
    if (!ParseWhole(text, 0, 1048576ull, value)) return false;
    megabytes = value;
    return true;
}

}  // namespace

// Options met before a fault are already stored when kExitUsage comes back, so the caller should
// use the options only after kRun. When an option is repeated the last value replaces the earlier
// one, except for --dll-path and --allow-host, whose values add up.
OptionsOutcome ParseOptions(int argc, char** argv, CommandLineOptions& options) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Captures the loop index by reference and moves it onto the value, so the loop does not
        // read that value again as an option. The next argument is taken as it stands, even if it
        // begins with a dash. When none is left it prints the message itself, and callers only
        // have to return on null.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tarnwick-server: option %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            PrintUsage(stdout);
            return OptionsOutcome::kExitSuccess;
        } else if (std::strcmp(arg, "--list-interfaces") == 0) {
            std::printf("%s\n", InterfaceTableJson().c_str());
            return OptionsOutcome::kExitSuccess;
        } else if (std::strcmp(arg, "--version") == 0) {
            std::printf("Tarnwick Server 4.0.0 (built %s %s)\n", BuildDate(), BuildTime());
            return OptionsOutcome::kExitSuccess;
        } else if (std::strcmp(arg, "--verbose") == 0) {
            options.verbose = true;
        } else if (std::strcmp(arg, "--pe32") == 0) {
            options.pe32 = true;
        } else if (std::strcmp(arg, "--yara-client-rules") == 0) {
            options.yaraClientRules = true;
        } else if (std::strcmp(arg, "--yara-rules") == 0) {
            const char* v = value(arg);
            if (!v) return OptionsOutcome::kExitUsage;
            // A missing value was handled above; this catches one that is present but empty, as a
            // script passes when a quoted variable is unset.
            if (!*v) {
                std::fprintf(stderr, "tarnwick-server: --yara-rules needs a rule file or folder\n");
                return OptionsOutcome::kExitUsage;
            }
            options.yaraRules = v;
        } else if (std::strcmp(arg, "--yara-timeout") == 0) {
            const char* v = value(arg);
            if (!v) return OptionsOutcome::kExitUsage;
            unsigned long long seconds = 0;
            if (!ParseWhole(v, 1, kMaxYaraTimeoutSeconds, seconds)) {
                // The 3600 is written out here and in the usage text, so both must be kept in step
                // with kMaxYaraTimeoutSeconds.
                std::fprintf(stderr, "tarnwick-server: --yara-timeout needs a number of seconds from 1 to 3600\n");
                return OptionsOutcome::kExitUsage;
            }
            options.yaraTimeoutSeconds = static_cast<unsigned>(seconds);
        } else if (std::strcmp(arg, "--yara-max-matches") == 0) {
            const char* v = value(arg);
            if (!v) return OptionsOutcome::kExitUsage;
            unsigned long long count = 0;
            if (!ParseWhole(v, 1, kMaxYaraListedMatches, count)) {
                std::fprintf(stderr, "tarnwick-server: --yara-max-matches needs a number from 1 to 1000000\n");
                return OptionsOutcome::kExitUsage;
            }
            options.yaraMaxMatches = count;
        } else if (std::strcmp(arg, "--batch") == 0) {
            options.batch.enabled = true;
        } else if (std::strcmp(arg, "--interfaces") == 0) {
            const char* v = value(arg);
            if (!v) return OptionsOutcome::kExitUsage;
            // The list replaces any earlier one, and names are not compared with the interface
            // table here. "A,,B" gives two names, while "" and "," give none and are refused,
            // which also lets a non-empty list show after the loop that the option was given.
            options.batch.interfaces = SplitList(v, ',');
            if (options.batch.interfaces.empty()) {
                std::fprintf(stderr, "tarnwick-server: --interfaces needs at least one interface name\n");
                return OptionsOutcome::kExitUsage;
            }
        } else if (std::strcmp(arg, "--workers") == 0) {
            const char* v = value(arg);
            if (!v) return OptionsOutcome::kExitUsage;
            unsigned long long count = 0;
            if (!ParseWhole(v, 1, kMaxWorkers, count)) {
                std::fprintf(stderr, "tarnwick-server: --workers needs a number from 1 to %u\n", kMaxWorkers);
                return OptionsOutcome::kExitUsage;
            }
            // The range check has already held the count to kMaxWorkers, so narrowing it to
            // unsigned loses nothing. The option serves both modes and is therefore missing from
            // the batch-only tests at the end.
            options.workers = static_cast<unsigned>(count);
        } else if (std::strcmp(arg, "--out") == 0) {
            const char* v = value(arg);
            if (!v) return OptionsOutcome::kExitUsage;
            // The check after the loop takes an empty name to mean that the option was not given,
            // so an empty value must not get through.
            if (!*v) {
                std::fprintf(stderr, "tarnwick-server: --out needs a file\n");
                return OptionsOutcome::kExitUsage;
            }
            options.batch.out = v;
        } else if (std::strcmp(arg, "--file-timeout") == 0) {
            const char* v = value(arg);
            if (!v) return OptionsOutcome::kExitUsage;
            // Writes straight into the option, which works because ParseSeconds leaves its target
            // alone on failure.
            if (!ParseSeconds(v, options.batch.fileTimeoutSeconds)) {
                std::fprintf(stderr, "tarnwick-server: --file-timeout needs a number of seconds from 0.001 to 86400\n");
                return OptionsOutcome::kExitUsage;
            }
        } else if (arg[0] != '-' || (arg[1] == '\0')) {
            // Takes whatever does not begin with a dash, a lone "-" and an empty argument. Whether
            // paths are allowed cannot be decided yet, since --batch may still follow.
            positional.emplace_back(arg);
        } else if (std::strcmp(arg, "--listen") == 0) {
            const char* v = value(arg);
            if (!v) return OptionsOutcome::kExitUsage;
            options.listenUrl = v;
        } else if (std::strcmp(arg, "--ui-listen") == 0) {
            const char* v = value(arg);
            if (!v) return OptionsOutcome::kExitUsage;
            options.uiListenUrl = v;
        } else if (std::strcmp(arg, "--dll-path") == 0) {
            const char* v = value(arg);
            if (!v) return OptionsOutcome::kExitUsage;
            // Directories are appended in the order given, so one option with two directories and
            // two options with one each leave the same list. Empty parts vanish in SplitList.
            for (auto& dir : SplitList(v, platform::kPathListSeparator)) options.dllPath.push_back(dir);
        } else if (std::strcmp(arg, "--allow-host") == 0) {
            const char* v = value(arg);
            if (!v) return OptionsOutcome::kExitUsage;
            if (!*v) {
                std::fprintf(stderr, "tarnwick-server: --allow-host needs a host name\n");
                return OptionsOutcome::kExitUsage;
            }
            options.allowHosts.emplace_back(v);
        } else if (std::strcmp(arg, "--root") == 0) {
            const char* v = value(arg);
            if (!v) return OptionsOutcome::kExitUsage;
            if (!*v) {
                std::fprintf(stderr, "tarnwick-server: --root needs a directory\n");
                return OptionsOutcome::kExitUsage;
            }
            options.root = v;
        } else if (std::strcmp(arg, "--token-file") == 0) {
            const char* v = value(arg);
            if (!v) return OptionsOutcome::kExitUsage;
            if (!*v) {
                std::fprintf(stderr, "tarnwick-server: --token-file needs a file\n");
                return OptionsOutcome::kExitUsage;
            }
            // Only the path is kept at this point; the file is not opened here, so a wrong path is
            // not noticed during parsing.
            options.tokenFile = v;
        } else if (std::strcmp(arg, "--max-reply-memory") == 0 || std::strcmp(arg, "--max-file-size") == 0) {
            const char* v = value(arg);
            if (!v) return OptionsOutcome::kExitUsage;
            uint64_t megabytes = 0;
            if (!ParseMegabytes(v, megabytes)) {
                std::fprintf(stderr, "tarnwick-server: %s needs a number of megabytes from 0 to 1048576\n", arg);
                return OptionsOutcome::kExitUsage;
            }
            // Both size options share one branch because their range and message are the same; the
            // name is compared again only to choose the field.
            if (std::strcmp(arg, "--max-file-size") == 0) {
                options.maxFileSizeMb = megabytes;
            } else {
                options.maxReplyMemoryMb = megabytes;
            }
        } else if (std::strcmp(arg, "--max-sessions") == 0) {
            const char* v = value(arg);
            if (!v) return OptionsOutcome::kExitUsage;
            unsigned long long count = 0;
            // Zero is a valid answer here, unlike for --max-connections and
            // --session-idle-timeout, whose ranges start at 1.
            if (!ParseWhole(v, 0, 4096, count)) {
                std::fprintf(stderr, "tarnwick-server: --max-sessions needs a number from 0 to 4096\n");
                return OptionsOutcome::kExitUsage;
            }
            options.maxSessions = static_cast<unsigned>(count);
        } else if (std::strcmp(arg, "--max-connections") == 0) {
            const char* v = value(arg);
            if (!v) return OptionsOutcome::kExitUsage;
            unsigned long long count = 0;
            if (!ParseWhole(v, 1, 65536, count)) {
                std::fprintf(stderr, "tarnwick-server: --max-connections needs a number from 1 to 65536\n");
                return OptionsOutcome::kExitUsage;
            }
            options.maxConnections = static_cast<unsigned>(count);
        } else if (std::strcmp(arg, "--session-idle-timeout") == 0) {
            const char* v = value(arg);
            if (!v) return OptionsOutcome::kExitUsage;
            unsigned long long seconds = 0;
            // The upper limit is seven days: 7 times 86400 seconds is 604800.
            if (!ParseWhole(v, 1, 604800, seconds)) {
                std::fprintf(stderr, "tarnwick-server: --session-idle-timeout needs a number of seconds from 1 to 604800\n");
                return OptionsOutcome::kExitUsage;
            }
            options.sessionIdleSeconds = static_cast<unsigned>(seconds);
        } else if (std::strcmp(arg, "--io-timeout") == 0) {
            const char* v = value(arg);
            if (!v) return OptionsOutcome::kExitUsage;
            char* end = nullptr;
            unsigned long seconds = std::strtoul(v, &end, 10);
            if (!*v || *end || seconds == 0 || seconds > 86400) {
                std::fprintf(stderr, "tarnwick-server: --io-timeout needs a number of seconds from 1 to 86400\n");
                return OptionsOutcome::kExitUsage;
            }
            options.ioTimeoutSeconds = static_cast<unsigned>(seconds);
        } else {
            // Names are compared whole, so "--root=DIR" ends up here as well; a value has to be
            // its own argument. Unlike a bad value, which gets one line, an unknown name also
            // brings the full usage text.
            std::fprintf(stderr, "tarnwick-server: unknown option '%s'\n", arg);
            PrintUsage(stderr);
            return OptionsOutcome::kExitUsage;
        }
    }
    if (!options.batch.enabled) {
        // Paths and the batch options mean nothing to the server.
        const BatchOptions defaults;
        // Names the first misplaced item for the message. It may point into a string held by
        // `positional`, which stays unchanged until the function returns.
        const char* stray = nullptr;
        if (!positional.empty()) {
            stray = positional.front().c_str();
        } else if (!options.batch.interfaces.empty()) {
            stray = "--interfaces";
        } else if (!options.batch.out.empty()) {
            // Nothing records that the option was seen, so a value different from that of a fresh
            // BatchOptions serves as the sign.
            stray = "--out";
        } else if (options.batch.fileTimeoutSeconds != defaults.fileTimeoutSeconds) {
            stray = "--file-timeout";
        }
        if (stray) {
            std::fprintf(stderr, "tarnwick-server: unknown option '%s' (paths and batch options need --batch)\n", stray);
            PrintUsage(stderr);
            return OptionsOutcome::kExitUsage;
        }
        return OptionsOutcome::kRun;
    }
    // Reached only in batch mode, which has no default input.
    if (positional.empty()) {
        std::fprintf(stderr, "tarnwick-server: --batch needs at least one PATH, @LISTFILE or DIR\n");
        return OptionsOutcome::kExitUsage;
    }
    // Paths keep their command-line order, and an entry such as "@LISTFILE" is passed on with its
    // "@" still in front, not expanded here.
    options.batch.inputs = std::move(positional);
    return OptionsOutcome::kRun;
}

}  // namespace tarnwick
