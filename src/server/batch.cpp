#include "server/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "frame/json_writer.h"
#include "pe/pe_file_state.h"
#include "platform/digest.h"
#include "platform/dir_walk.h"
#include "platform/file_root.h"
#include "platform/kernel.h"
#include "server/request.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

// Files handed out ahead of the next line to write, per worker: bounds the
// lines held back behind a slow file.
constexpr size_t kWindowPerWorker = 64;
constexpr auto kProgressInterval = std::chrono::seconds(1);
constexpr auto kSupervisorTick = std::chrono::milliseconds(20);

constexpr std::string_view kTimedOutText = "The file's work took longer than --file-timeout and was ended";
constexpr std::string_view kCloseInterface = "Close";
constexpr std::string_view kOutOfMemoryText = "Out of memory while working on the file";

// `text` as a JSON string.
std::string Quoted(std::string_view text) {
    JsonWriter writer;
    writer.String(text);
    return std::string(writer.Finish().view());
}

std::string Milliseconds(Clock::duration elapsed) {
    char text[32];
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    std::snprintf(text, sizeof text, "%.3f", ms);
    return text;
}

// A request as the HTTP API would parse it: {"class":"PE","interface":name,"params":[...]}.
ParsedRequest RequestFor(const std::string& name, const std::vector<std::string>& params) {
    JsonPtr body(cJSON_CreateObject());
    cJSON* list = cJSON_CreateArray();
    if (!body || !list) throw std::bad_alloc();
    cJSON_AddItemToObject(body.get(), "params", list);
    cJSON_AddItemToObject(body.get(), "class", cJSON_CreateString("PE"));
    cJSON_AddItemToObject(body.get(), "interface", cJSON_CreateString(name.c_str()));
    for (const std::string& param : params) cJSON_AddItemToArray(list, cJSON_CreateString(param.c_str()));
    return ParseRequest(body.get());
}

std::string ErrorLine(const std::string& path, std::string_view error, Clock::duration elapsed) {
    return "{\"path\":" + Quoted(path) + ",\"schema_version\":" + std::to_string(kBatchSchemaVersion) +
           ",\"error\":" + Quoted(error) + ",\"elapsed_ms\":" + Milliseconds(elapsed) + "}";
}

// The "error" text of a failed Open's reply.
std::string OpenErrorText(const HandlerResult& outcome) {
    const std::string_view text = outcome.text ? outcome.text.view() : std::string_view();
    const JsonPtr reply(cJSON_ParseWithLength(text.data(), text.size()));
    const cJSON* error = reply ? cJSON_GetObjectItemCaseSensitive(reply.get(), "error") : nullptr;
    if (cJSON_IsString(error) && error->valuestring) return error->valuestring;
    return outcome.text ? std::string(text) : std::string("Open failed");
}

struct Line {
    std::string text;
    bool error = false;  // an error line (not opened, timed out)
};

struct Interface {
    std::string name;
    ParsedRequest request;
};

constexpr std::string_view kHashesInterface = "Hashes";

// The file's SHA-256 as Hashes' reply gives it (a digest of the same bytes),
// so that a line with Hashes does not digest the file a second time; empty
// when the reply holds none.
std::string Sha256OfHashesReply(std::string_view result) {
    JsonPtr reply(cJSON_ParseWithLength(result.data(), result.size()));
    const cJSON* info = reply ? cJSON_GetObjectItemCaseSensitive(reply.get(), "hashes_info") : nullptr;
    const cJSON* sha256 = info ? cJSON_GetObjectItemCaseSensitive(info, "file_sha256") : nullptr;
    return cJSON_IsString(sha256) && sha256->valuestring ? sha256->valuestring : "";
}

// One file's line: Open, each interface in order, release; on a state and
// context of the worker's own, which no other request reaches. Once
// `abandoned` is set (its line will be dropped), the long walks end at their
// next check, no further interface runs and the file is released at once.
Line RunFile(const std::string& path, const std::vector<Interface>& interfaces, const OpenSettings& open_settings,
             const YaraScanSettings& yara, const std::atomic<bool>& abandoned) {
    const auto start = Clock::now();
    PeFileState state;
    RequestContext context{state, open_settings, &abandoned};
    context.yara = &yara;
    try {
        HandlerResult opened = Dispatch(context, RequestFor("Open", {path}));
        if (!opened.ok) return {ErrorLine(path, OpenErrorText(opened), Clock::now() - start), true};
        std::string replies;
        std::string sha256;
        for (const Interface& interface : interfaces) {
            if (abandoned.load()) break;
            const HandlerResult outcome = Dispatch(context, interface.request);
            if (!replies.empty()) replies += ',';
            replies += Quoted(interface.name);
            replies += outcome.ok ? ":{\"status\":\"success\"" : ":{\"status\":\"error\"";
            if (outcome.text) {
                if (outcome.ok && interface.name == kHashesInterface) {
                    sha256 = Sha256OfHashesReply(outcome.text.view());
                }
                replies += ",\"result\":";
                replies += outcome.text.view();
            }
            replies += '}';
        }
        const std::string_view bytes(reinterpret_cast<const char*>(state.image.data()), state.image.size());
        if (sha256.empty() && !abandoned.load()) sha256 = platform::HexDigestOf(platform::DigestKind::kSha256, bytes);
        const std::string size = std::to_string(state.image.size());
        ReleaseFile(state);
        std::string line = "{\"path\":" + Quoted(path) + ",\"size\":" + size + ",\"sha256\":\"" + sha256 +
                           "\",\"schema_version\":" + std::to_string(kBatchSchemaVersion) + ",\"replies\":{";
        line += replies;
        line += "},\"elapsed_ms\":" + Milliseconds(Clock::now() - start) + "}";
        return {std::move(line), false};
    } catch (const std::bad_alloc&) {
        ReleaseFile(state);
        return {ErrorLine(path, kOutOfMemoryText, Clock::now() - start), true};
    }
}

// ---- the paths --------------------------------------------------------------

// The path a DIR argument is walked at: beneath the --root directory for a
// relative one, as Open resolves it.
std::string WalkedAt(const std::string& directory) {
    if (!platform::HasFileRoot() || std::filesystem::path(directory).is_absolute()) return directory;
    return (std::filesystem::path(platform::FileRootPath()) / directory).string();
}

bool IsDirectoryArgument(const std::string& argument) { return platform::IsPlainDirectory(WalkedAt(argument)); }

// The regular files beneath `directory`, named as the argument names it.
bool AddWalked(const std::string& directory, std::vector<std::string>& paths) {
    const std::string at = WalkedAt(directory);
    std::string error;
    const bool walked = platform::WalkRegularFiles(
        at, [&](const std::string& found) { paths.push_back(directory + found.substr(at.size())); }, error);
    if (!walked) std::fprintf(stderr, "tarnwick-server: %s: %s\n", directory.c_str(), error.c_str());
    return walked;
}

// The lines of a list file (line ends "\n" or "\r\n"; empty lines skipped).
bool AddListed(const std::string& list, std::vector<std::string>& paths) {
    FILE* file = std::fopen(list.c_str(), "rb");
    if (!file) {
        std::fprintf(stderr, "tarnwick-server: list file %s cannot be read\n", list.c_str());
        return false;
    }
    std::string line;
    int c;
    auto flush = [&] {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) paths.push_back(line);
        line.clear();
    };
    while ((c = std::fgetc(file)) != EOF) {
        if (c == '\n') {
            flush();
        } else {
            line += static_cast<char>(c);
        }
    }
    flush();
    std::fclose(file);
    return true;
}

// The paths of the arguments, in order: a file as given, a list file's
// lines, a directory's regular files.
bool CollectPaths(const std::vector<std::string>& inputs, std::vector<std::string>& paths) {
    for (const std::string& input : inputs) {
        if (input.size() > 1 && input.front() == '@') {
            if (!AddListed(input.substr(1), paths)) return false;
        } else if (IsDirectoryArgument(input)) {
            if (!AddWalked(input, paths)) return false;
        } else {
            paths.push_back(input);
        }
    }
    return true;
}

// The interfaces of the list, checked as the API checks a request without
// parameters; false (with a message) for a name that is unknown, takes
// parameters or does not work on the opened file.
bool ResolveInterfaces(const std::vector<std::string>& names, std::vector<Interface>& interfaces) {
    for (const std::string& name : names) {
        ParsedRequest request = RequestFor(name, {});
        // Close reads the file too, but only to release it.
        if (request.type == kRejected || FileUseOf(request) != FileUse::kReads || name == kCloseInterface) {
            std::fprintf(stderr,
                         "tarnwick-server: --interfaces: %s is not an interface over the opened file that runs "
                         "without parameters\n",
                         name.c_str());
            return false;
        }
        interfaces.push_back({name, std::move(request)});
    }
    return true;
}

// ---- the output -------------------------------------------------------------

// Reads the lines of an earlier run's output and counts the lines of each
// path already written. Lines are written whole, so only the last one can be
// cut (by a kill or a crash): it is dropped. False when the file exists but
// cannot be read or cut, or holds a complete line that is not a record (it
// is then not this mode's output, and nothing is changed).
bool ResumeFrom(const std::string& out, std::map<std::string, size_t, std::less<>>& done) {
    std::error_code error;
    if (!std::filesystem::exists(out, error)) return true;
    FILE* file = std::fopen(out.c_str(), "rb");
    if (!file) return false;
    std::string line;
    uint64_t offset = 0, kept = 0;
    bool records_only = true;
    int c;
    while (records_only && (c = std::fgetc(file)) != EOF) {
        ++offset;
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        JsonPtr record(cJSON_ParseWithLength(line.data(), line.size()));
        const cJSON* path = record ? cJSON_GetObjectItemCaseSensitive(record.get(), "path") : nullptr;
        records_only = cJSON_IsString(path) && path->valuestring;
        if (records_only) ++done[path->valuestring];
        kept = offset;
        line.clear();
    }
    std::fclose(file);
    if (!records_only) return false;
    if (!line.empty()) std::filesystem::resize_file(out, kept, error);
    return !error;
}

// ---- the workers ------------------------------------------------------------

// What a worker thread is doing; shared with the supervisor, which may give
// up on it (an abandoned worker's line is dropped, and it ends after its file).
struct Worker {
    bool busy = false;
    std::atomic<bool> abandoned{false};  // also read by its file's handlers, without the mutex
    size_t job = 0;
    Clock::time_point started;
};

struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> paths;
    std::vector<Interface> interfaces;
    OpenSettings open_settings;
    YaraScanSettings yara;
    size_t window = 0;
    size_t next_job = 0;
    size_t next_write = 0;
    std::map<size_t, Line> ready;        // lines waiting for the ones before them
    size_t abandoned_running = 0;        // abandoned workers still in their file
};

void WorkerBody(std::shared_ptr<Shared> shared, std::shared_ptr<Worker> self) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->changed.wait(lock, [&] {
            return shared->next_job >= shared->paths.size() || shared->next_job < shared->next_write + shared->window;
        });
        if (shared->next_job >= shared->paths.size()) return;
        const size_t job = shared->next_job++;
        self->busy = true;
        self->job = job;
        self->started = Clock::now();
        lock.unlock();
        Line line = RunFile(shared->paths[job], shared->interfaces, shared->open_settings, shared->yara,
                            self->abandoned);
        lock.lock();
        if (self->abandoned) {
            --shared->abandoned_running;
            shared->changed.notify_all();
            return;
        }
        self->busy = false;
        shared->ready.emplace(job, std::move(line));
        shared->changed.notify_all();
    }
}

struct RunningWorker {
    std::shared_ptr<Worker> state;
    std::thread thread;
};

RunningWorker StartWorker(const std::shared_ptr<Shared>& shared) {
    RunningWorker worker{std::make_shared<Worker>(), {}};
    worker.thread = std::thread(WorkerBody, shared, worker.state);
    return worker;
}

void PrintProgress(size_t done, size_t total, size_t errors, double seconds) {
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const double eta = rate > 0 ? static_cast<double>(total - done) / rate : 0;
    std::fprintf(stderr, "\r[batch] %zu/%zu files, %.1f files/s, %zu errors, ETA %.0f s   ", done, total, rate, errors,
                 eta);
    std::fflush(stderr);
}

}  // namespace

int RunBatch(const BatchOptions& options, unsigned worker_count, const OpenSettings& open_settings,
             const YaraScanSettings& yara) {
    auto shared = std::make_shared<Shared>();
    shared->open_settings = open_settings;
    shared->yara = yara;
    std::vector<std::string> names = options.interfaces;
    if (names.empty()) {
        const std::string defaults = kDefaultBatchInterfaces;
        for (size_t start = 0; start <= defaults.size();) {
            const size_t comma = std::min(defaults.find(',', start), defaults.size());
            names.push_back(defaults.substr(start, comma - start));
            start = comma + 1;
        }
    }
    if (!ResolveInterfaces(names, shared->interfaces)) return 2;
    std::vector<std::string> paths;
    if (!CollectPaths(options.inputs, paths)) return 2;

    std::map<std::string, size_t, std::less<>> done;
    if (!options.out.empty() && !ResumeFrom(options.out, done)) {
        std::fprintf(stderr, "tarnwick-server: --out %s cannot be resumed: it cannot be read, or holds lines that are not "
                     "batch records\n", options.out.c_str());
        return 2;
    }
    FILE* out = stdout;
    if (!options.out.empty()) {
        out = std::fopen(options.out.c_str(), "ab");
        if (!out) {
            std::fprintf(stderr, "tarnwick-server: --out %s cannot be written\n", options.out.c_str());
            return 2;
        }
    }
    const size_t listed = paths.size();
    // A path listed twice has two lines: as many of its occurrences are skipped as it has lines.
    std::erase_if(paths, [&](const std::string& path) {
        const auto written = done.find(path);
        if (written == done.end() || written->second == 0) return false;
        --written->second;
        return true;
    });
    const size_t skipped = listed - paths.size();
    shared->paths = std::move(paths);
    const size_t total = shared->paths.size();

    unsigned count = worker_count ? worker_count : std::max(1u, std::thread::hardware_concurrency());
    count = static_cast<unsigned>(std::min<size_t>(count, std::max<size_t>(total, 1)));
    shared->window = kWindowPerWorker * count;
    const auto timeout = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.fileTimeoutSeconds));
    const bool progress = platform::ErrorStreamIsTerminal();

    const auto start = Clock::now();
    auto last_progress = start;
    size_t errors = 0, timed_out = 0;
    std::vector<RunningWorker> workers;
    {
        std::unique_lock lock(shared->mutex);
        for (unsigned i = 0; i < count && total > 0; ++i) workers.push_back(StartWorker(shared));
        while (shared->next_write < total) {
            shared->changed.wait_for(lock, kSupervisorTick);
            const auto now = Clock::now();
            if (options.fileTimeoutSeconds > 0) {
                for (RunningWorker& worker : workers) {
                    if (!worker.state->busy || now - worker.state->started < timeout) continue;
                    // Handlers cannot be interrupted halfway: the worker is left
                    // to end its file on its own (its long walks stop at their
                    // next check, the interfaces after the one in hand do not
                    // run, its file is released), its line is dropped, and a
                    // fresh worker takes its place.
                    worker.state->abandoned = true;
                    ++shared->abandoned_running;
                    const size_t job = worker.state->job;
                    shared->ready.emplace(
                        job, Line{ErrorLine(shared->paths[job], kTimedOutText, now - worker.state->started), true});
                    ++timed_out;
                    worker.thread.detach();
                    worker = StartWorker(shared);
                }
            }
            bool wrote = false;
            for (auto line = shared->ready.begin();
                 line != shared->ready.end() && line->first == shared->next_write;
                 line = shared->ready.erase(line)) {
                if (line->second.error) ++errors;
                line->second.text += '\n';
                std::fwrite(line->second.text.data(), 1, line->second.text.size(), out);
                ++shared->next_write;
                wrote = true;
            }
            if (wrote) {
                std::fflush(out);
                shared->changed.notify_all();
            }
            if (progress && now - last_progress >= kProgressInterval) {
                PrintProgress(shared->next_write, total, errors,
                              std::chrono::duration<double>(now - start).count());
                last_progress = now;
            }
        }
    }
    for (RunningWorker& worker : workers) worker.thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (progress) std::fputc('\n', stderr);
    std::fprintf(stderr,
                 "[batch] %zu files in %.1f s (%.1f files/s, %u workers), %zu errors (%zu over --file-timeout), %zu "
                 "skipped as already written\n",
                 total, seconds, seconds > 0 ? static_cast<double>(total) / seconds : 0.0, count, errors, timed_out,
                 skipped);
    const bool write_failed = std::ferror(out) != 0;
    if (out != stdout) std::fclose(out);
    std::fflush(stdout);
    std::fflush(stderr);
    if (write_failed) {
        std::fprintf(stderr, "tarnwick-server: the output could not be written\n");
        return 1;
    }
    bool still_running;
    {
        std::lock_guard lock(shared->mutex);
        still_running = shared->abandoned_running > 0;
    }
    // An abandoned worker may still be in its file: the process ends without
    // waiting for it (nothing it does is written any more).
    if (still_running) std::_Exit(0);
    return 0;
}

}  // namespace tarnwick
