// Process entry: start-up, the console banner, the wait for Ctrl+C and the
// ordered shutdown.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "loader/module_loader.h"
#include "pe/pe_file_state.h"
#include "platform/codepage.h"
#include "platform/file_root.h"
#include "platform/kernel.h"
#include "platform/yara_engine.h"
#include "text/cp936_texts.h"
#include "server/batch.h"
#include "server/options.h"
#include "server/routing.h"
#include "server/server_context.h"
#include "ui/workbench_routing.h"

namespace {

#ifndef TARNWICK_WEBSITE
#define TARNWICK_WEBSITE "https://tarnwick.example.org"
#endif
constexpr const char* kWebsite = TARNWICK_WEBSITE;
// Heap blocks from this size on leave the process when freed, so that what
// large replies held does not stay behind outside the reply budget.
constexpr size_t kGivenBackBlockBytes = size_t{1} << 20;

// Serves until `running` is cleared, then stops gracefully: no new
// connections or requests, every request already taken is answered and its
// reply written (each write is bounded by the I/O timeout), then the thread
// ends. Each listener has its own poll thread; the requests of both run on
// the one pool of workers, in the lanes of their sessions.
void PollThreadBody(tarnwick::http::HttpServer* server, const std::atomic<bool>* running) {
    tarnwick::http::HttpServer& http = *server;
    while (running->load()) http.Poll(100);
    http.StopAccepting();
    while (http.Busy()) http.Poll(100);
}

// The bearer token: the first line of `path` without its line end. Never
// printed.
bool ReadToken(const std::string& path, std::string& token) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        std::fprintf(stderr, "tarnwick-server: --token-file %s: cannot be read\n", path.c_str());
        return false;
    }
    token.clear();
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\n' && token.size() < 4096) token += static_cast<char>(c);
    std::fclose(file);
    if (!token.empty() && token.back() == '\r') token.pop_back();
    if (token.empty()) {
        std::fprintf(stderr, "tarnwick-server: --token-file %s: the first line is empty\n", path.c_str());
        return false;
    }
    return true;
}

// Compiles the --yara-rules and takes the YaraScan settings; false (with the
// reason printed) when the start must stop.
bool ConfigureYara(const tarnwick::CommandLineOptions& options, tarnwick::YaraScanSettings& settings) {
    using namespace tarnwick;
    settings.timeout_seconds = options.yaraTimeoutSeconds;
    settings.max_listed_matches = options.yaraMaxMatches;
    settings.client_rules = options.yaraClientRules;
    if (options.yaraRules.empty() && !options.yaraClientRules) return true;
    if (!platform::YaraAvailable()) {
        std::fprintf(stderr, "tarnwick-server: %s: %s\n",
                     options.yaraRules.empty() ? "--yara-client-rules" : "--yara-rules", platform::kYaraUnavailableText);
        return false;
    }
    if (options.yaraRules.empty()) return true;
    const platform::YaraCompileOutcome compiled = platform::CompileYaraPath(options.yaraRules);
    if (!compiled.rules) {
        // The compiler's place: "file(line)", or the file alone when it names no line.
        const std::string line = compiled.line > 0 ? "(" + std::to_string(compiled.line) + ")" : "";
        std::fprintf(stderr, "tarnwick-server: --yara-rules: %s%s: %s\n", compiled.file.c_str(), line.c_str(),
                     compiled.message.c_str());
        return false;
    }
    settings.rules = compiled.rules;
    settings.rule_count = compiled.rule_count;
    return true;
}

void PrintConsoleLine(const std::string& cp936) {
    std::fputs(tarnwick::platform::ConsoleText(cp936).c_str(), stdout);
}

void PrintBanner() {
    std::printf(" _____                                 _        _    \n");
    std::printf("|_   _|  __ _  _ __  _ __  __      __ (_)  ___ | | __\n");
    std::printf("  | |   / _` || '__|| '_ \\ \\ \\ /\\ / / | | / __|| |/ /\n");
    std::printf("  | |  | (_| || |   | | | | \\ V  V /  | || (__ |   < \n");
    std::printf("  |_|   \\__,_||_|   |_| |_|  \\_/\\_/   |_| \\___||_|\\_\\\n");
    std::printf("                                                     \n");
    std::printf("                                                     \n");
    std::printf("                                                     \n");
    // The labelled lines are code page 936 texts, written in the terminal's
    // character set (platform::ConsoleText).
    PrintConsoleLine(CP936_LABEL_BUILD_DATE " " + std::string(tarnwick::BuildDate()) + " \n");
    PrintConsoleLine(CP936_LABEL_FORMAT " Windows x64 Server (PE32+)\n");
    PrintConsoleLine(CP936_LABEL_VERSION " 4.0.0 \n");
    PrintConsoleLine(CP936_LABEL_WEBSITE " " + std::string(kWebsite) + " \n");
}

void Shutdown(tarnwick::SessionTable& sessions, std::unique_ptr<tarnwick::ServerContext>& server) {
    server->pool->Stop();
    sessions.ReleaseAll();
    server.reset();
    tarnwick::platform::StopSockets();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarnwick;
    CommandLineOptions options;
    switch (ParseOptions(argc, argv, options)) {
        case OptionsOutcome::kExitSuccess: return 0;
        case OptionsOutcome::kExitUsage: return 2;
        case OptionsOutcome::kRun: break;
    }
    platform::UseLineBufferedConsole();
    platform::GiveBackLargeBlocks(kGivenBackBlockBytes);
    if (!options.root.empty()) {
        std::string message;
        if (!platform::SetFileRoot(options.root, message)) {
            std::fprintf(stderr, "tarnwick-server: %s\n", message.c_str());
            return 2;
        }
    }
    RoutePolicy policy;
    if (!options.tokenFile.empty() && !ReadToken(options.tokenFile, policy.token)) return 2;
    if (!ConfigureYara(options, policy.yara)) return 2;
    SessionTable::Limits session_limits;
    session_limits.max_sessions = options.maxSessions;
    session_limits.idle_timeout_ms = options.sessionIdleSeconds * 1000u;
    session_limits.budget_bytes = options.maxReplyMemoryMb << 20;
    policy.sessions = std::make_shared<SessionTable>(session_limits);
    SessionTable& sessions = *policy.sessions;
    policy.open_settings.maxFileBytes =
        options.maxFileSizeMb.value_or(options.batch.enabled ? 0 : kDefaultMaxFileSizeMb) << 20;
    policy.open_settings.progress = options.verbose && !options.batch.enabled;  // batch lines own standard output
    policy.open_settings.acceptPe32 = options.pe32;
    if (options.batch.enabled) return RunBatch(options.batch, options.workers, policy.open_settings, policy.yara);
    if (!platform::StartSockets()) return 1;

    // Cleared by the first Ctrl+C or SIGTERM: static, as the signal may come
    // at any time until the process ends.
    static std::atomic<bool> running{false};
    auto server = std::make_unique<ServerContext>();
    server->pool = std::make_unique<WorkPool>(options.workers ? options.workers : WorkPool::DefaultWorkers());
    WorkPool& pool = *server->pool;
    loader::SetDllDirectories(options.dllPath);
    server->listenUrl = options.listenUrl;

    http::ListenerOptions http_options;
    http_options.listen_url = server->listenUrl;
    http_options.verbose = options.verbose;
    http_options.io_timeout_seconds = options.ioTimeoutSeconds;
    http_options.max_connections = options.maxConnections;
    http_options.max_reply_bytes = options.maxReplyMemoryMb << 20;
    http_options.over_budget = OverBudgetResponse(options.maxReplyMemoryMb);
    http_options.also_held = &sessions.HeldBytes();  // the sessions' files share the budget
    // Both listeners' replies count against one budget, charged as the
    // written replies grow and as the others are sent.
    http_options.shared_reply_bytes = std::make_shared<std::atomic<uint64_t>>(0);
    if (http_options.max_reply_bytes)
        policy.reply_budget = std::make_shared<ListenerReplyBudget>(http_options.shared_reply_bytes,
                                                                    sessions.HeldBytes(), http_options.max_reply_bytes);
    // Each listener routes with its own copy of the policy, completed once
    // the listeners are bound (before any request is served).
    policy.allowed_hosts = options.allowHosts;
    const auto api_policy = std::make_shared<RoutePolicy>(policy);
    server->http = std::make_unique<http::HttpServer>(
        http_options, [api_policy, &pool](const http::Request& request, http::Reply reply) {
            Serve(Prepare(request, *api_policy), api_policy, pool, std::move(reply));
        });
    if (!server->http->Listening()) {
        Shutdown(sessions, server);
        return 1;
    }
    server->listenUrl = server->http->BoundUrl(server->listenUrl);  // port 0: the one in use
    api_policy->loopback_hosts_only = server->http->BoundToLoopback();
    std::string workbench_url = options.uiListenUrl;
    if (!workbench_url.empty()) {
        http_options.listen_url = workbench_url;
        const auto workbench_policy = std::make_shared<RoutePolicy>(policy);
        server->workbench = std::make_unique<http::HttpServer>(
            http_options, [workbench_policy, &pool](const http::Request& request, http::Reply reply) {
                Serve(ui::PrepareWorkbench(request, *workbench_policy), workbench_policy, pool, std::move(reply));
            });
        if (!server->workbench->Listening()) {
            Shutdown(sessions, server);
            return 1;
        }
        workbench_url = server->workbench->BoundUrl(workbench_url);
        workbench_policy->loopback_hosts_only = server->workbench->BoundToLoopback();
        workbench_policy->workbench_port = server->workbench->Port();
        api_policy->workbench_port = server->workbench->Port();
    }
    if (platform::HasFileRoot())
        std::printf("[root] client paths resolve beneath %s (%s)\n", platform::FileRootPath().c_str(),
                    platform::FileRootMethod());
    if (options.pe32) std::printf("[pe32] 32-bit (PE32) files open as well as PE32+ files\n");
    if (policy.yara.rules)
        std::printf("[yara] %zu rules loaded from %s\n", policy.yara.rule_count, options.yaraRules.c_str());
    if (options.yaraClientRules) std::printf("[yara] YaraScan accepts rule text from requests\n");
    if (!policy.token.empty()) std::printf("[auth] bearer token required (from %s)\n", options.tokenFile.c_str());
    running.exchange(true);
    platform::StopOnInterrupt(running);

    try {
        server->pollThread = std::thread(PollThreadBody, server->http.get(), &running);
        if (server->workbench)
            server->workbenchThread = std::thread(PollThreadBody, server->workbench.get(), &running);
    } catch (...) {
        running.exchange(false);
        if (server->pollThread.joinable()) server->pollThread.join();
        server->pool->Stop();
        server.reset();
        platform::StopSockets();
        return 1;
    }

    PrintBanner();
    if (!workbench_url.empty()) PrintConsoleLine("[workbench] " + workbench_url + "/\n");
    PrintConsoleLine(CP936_LABEL_LISTEN " " + server->listenUrl + "\n\n");
    std::fflush(stdout);

    while (running.load()) {
        platform::SleepMs(100);
        sessions.ReleaseIdle();
    }

    server->pollThread.join();
    if (server->workbenchThread.joinable()) server->workbenchThread.join();
    Shutdown(sessions, server);
    return 0;
}
