// Process entry: start-up, the console banner, the wait for Ctrl+C and the
// ordered shutdown.
#include <cstdio>
#include <string>

#include "platform/cp936_texts.h"
#include "platform/module_loader.h"
#include "server/handlers.h"
#include "server/options.h"
#include "server/routing.h"
#include "server/server_context.h"
#include "ui/workbench_routing.h"

namespace {

#ifndef TARNWICK_WEBSITE
#define TARNWICK_WEBSITE "https://tarnwick.example.org"
#endif
constexpr const char* kWebsite = TARNWICK_WEBSITE;

// Only clears the flag that main and the poll threads watch, and leaves joining and clean-up to
// main. The null test covers an interrupt that comes once Shutdown has dropped g_server.
void OnInterrupt(int /*signal_number*/) {
    if (tarnwick::g_server) tarnwick::g_server->running.exchange(false);
}

// Each listener has its own poll thread; requests of both reach the opened
// file one at a time through the request mutex.
void PollThreadBody(tarnwick::http::HttpServer* server) {
    while (tarnwick::g_server->running.load()) server->Poll(100);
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
    std::printf(CP936_LABEL_BUILD_DATE " %s \n", tarnwick::BuildDate());
    std::printf(CP936_LABEL_FORMAT " Windows x64 Server (PE32+)\n");
    std::printf(CP936_LABEL_VERSION " 4.0.0 \n");
    std::printf(CP936_LABEL_WEBSITE " %s \n", kWebsite);
}

// With port 0 the system picks a free port; show the one in use.
void ShowBoundPort(std::string& url, const tarnwick::http::HttpServer& server) {
    // An address ending in ":0" with port 49152 bound drops its final 0 and ends in ":49152"; one
    // ending in ":8000" stays as it is.
    if (url.size() >= 2 && url.compare(url.size() - 2, 2, ":0") == 0)
        url = url.substr(0, url.size() - 1) + std::to_string(server.Port());
}

// The poll threads must be joined, or never started, before this runs, because PollThreadBody
// reads g_server on every round. HandleClose goes first, while the context still exists, and the
// sockets stop only after the listeners held by that context are gone.
void Shutdown() {
    tarnwick::HandleClose({});
    tarnwick::g_server.reset();
    tarnwick::platform::StopSockets();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarnwick;
    ServerOptions options;
    switch (ParseOptions(argc, argv, options)) {
        case OptionsOutcome::kExitSuccess: return 0;
        case OptionsOutcome::kExitUsage: return 2;
        case OptionsOutcome::kRun: break;
    }
    platform::UseLineBufferedConsole();
    if (!platform::StartSockets()) return 1;

    g_server = std::make_unique<ServerContext>();
    g_server->options = options;
    platform::SetDllDirectories(options.dllPath);
    g_server->listenUrl = options.listenUrl;

    http::ServerOptions http_options;
    http_options.listen_url = g_server->listenUrl;
    http_options.verbose = options.verbose;
    http_options.io_timeout_seconds = options.ioTimeoutSeconds;
    g_server->http = std::make_unique<http::HttpServer>(http_options, [](const http::Request& request) {
        return Route(request);
    });
    if (!g_server->http->Listening()) {
        Shutdown();
        return 1;
    }
    ShowBoundPort(g_server->listenUrl, *g_server->http);
    std::string workbench_url = options.uiListenUrl;
    if (!workbench_url.empty()) {
        // The options are reused, so both listeners share the verbose flag and the I/O timeout and
        // differ only in address and handler.
        http_options.listen_url = workbench_url;
        g_server->workbench = std::make_unique<http::HttpServer>(http_options, ui::RouteWorkbench);
        if (!g_server->workbench->Listening()) {
            Shutdown();
            return 1;
        }
        ShowBoundPort(workbench_url, *g_server->workbench);
    }
    // Raised before the threads start, since PollThreadBody would otherwise leave its loop at
    // once, and before the handler is installed, so that this store cannot overwrite an interrupt
    // that has already cleared the flag.
    g_server->running.exchange(true);
    platform::InstallInterruptHandler(OnInterrupt);

    try {
        g_server->pollThread = std::thread(PollThreadBody, g_server->http.get());
        if (g_server->workbench)
            g_server->workbenchThread = std::thread(PollThreadBody, g_server->workbench.get());
    } catch (...) {
        g_server->running.exchange(false);
        // If the second thread fails to start, the first is already running. Destroying a
        // std::thread that is still joinable ends the process, so it is joined before the context
        // goes.
        if (g_server->pollThread.joinable()) g_server->pollThread.join();
        g_server.reset();
        platform::StopSockets();
        return 1;
    }

    PrintBanner();
    if (!workbench_url.empty()) std::printf("[workbench] %s/\n", workbench_url.c_str());
    std::printf(CP936_LABEL_LISTEN " %s\n\n", g_server->listenUrl.c_str());
    std::fflush(stdout);

    while (g_server->running.load()) platform::SleepMs(100);

    // The listener's thread was certainly started by now, but workbenchThread only when a
    // workbench address was given, and joining a thread that was never started throws.
    g_server->pollThread.join();
    if (g_server->workbenchThread.joinable()) g_server->workbenchThread.join();
    Shutdown();
    return 0;
}
