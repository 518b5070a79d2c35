// Process entry: start-up, the console banner, the wait for Ctrl+C and the
// ordered shutdown.
#include <cstdio>
#include <string>

#include "frame/handlers.h"
#include "loader/module_loader.h"
#include "platform/codepage.h"
#include "platform/kernel.h"
#include "text/cp936_texts.h"
#include "server/options.h"
#include "server/routing.h"
#include "server/server_context.h"

namespace {

#ifndef TARNWICK_WEBSITE
#define TARNWICK_WEBSITE "https://tarnwick.example.org"
#endif
constexpr const char* kWebsite = TARNWICK_WEBSITE;

void OnInterrupt(int /*signal_number*/) {
    if (tarnwick::g_server) tarnwick::g_server->running.exchange(false);
}

void PollThreadBody() {
    while (tarnwick::g_server->running.load()) mg_mgr_poll(&tarnwick::g_server->manager, 100);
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

// With port 0 the system picks a free port; show the one in use.
void ShowBoundPort(mg_connection* listener) {
    std::string& url = tarnwick::g_server->listenUrl;
    if (url.size() >= 2 && url.compare(url.size() - 2, 2, ":0") == 0)
        url = url.substr(0, url.size() - 1) + std::to_string(mg_listener_port(listener));
}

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
    loader::SetDllDirectories(options.dllPath);
    g_server->manager.options.verbose = options.verbose;
    g_server->manager.options.io_timeout_seconds = options.ioTimeoutSeconds;
    g_server->listenUrl = options.listenUrl;

    mg_connection* listener = mg_listen(&g_server->manager, g_server->listenUrl.c_str(), RoutingHandler, nullptr);
    if (!listener) {
        Shutdown();
        return 1;
    }
    mg_set_http_protocol(listener);
    ShowBoundPort(listener);
    g_server->running.exchange(true);
    platform::InstallInterruptHandler(OnInterrupt);

    try {
        g_server->pollThread = std::thread(PollThreadBody);
    } catch (...) {
        g_server->running.exchange(false);
        g_server.reset();
        platform::StopSockets();
        return 1;
    }

    PrintBanner();
    PrintConsoleLine(CP936_LABEL_LISTEN " " + g_server->listenUrl + "\n\n");
    std::fflush(stdout);

    while (g_server->running.load()) platform::SleepMs(100);

    g_server->pollThread.join();
    Shutdown();
    return 0;
}
