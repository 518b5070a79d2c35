// The one server object of the process.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "http/http_server.h"
#include "platform/kernel.h"
#include "server/options.h"

namespace tarnwick {

struct ServerContext {
    ServerContext();
    ~ServerContext();
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    std::unique_ptr<http::HttpServer> http;  // the listener and all accepted connections; set by main
    std::atomic<bool> running{false};
    std::thread pollThread;
    std::unique_ptr<http::HttpServer> workbench;  // the --ui-listen listener, when asked for; set by main
    std::thread workbenchThread;                  // its poll thread
    platform::Mutex requestMutex;    // taken by every handler that touches the opened file
    std::string listenUrl;
    ServerOptions options;           // command-line settings
};

// The process-wide owning reference; null before start-up and after shutdown.
extern std::unique_ptr<ServerContext> g_server;

// Takes the request mutex for the lifetime of the object (when a server
// exists; without one, as in unit tests, the handler proceeds unlocked).
class RequestLock {
public:
    RequestLock();
    ~RequestLock();
    RequestLock(const RequestLock&) = delete;
    RequestLock& operator=(const RequestLock&) = delete;

private:
    platform::Mutex* mutex_ = nullptr;
};

}  // namespace tarnwick
