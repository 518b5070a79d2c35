// The one server object of the process.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/http_kit.h"

namespace tarnwick {

struct ServerContext {
    ServerContext();
    ~ServerContext();
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    mg_mgr manager;                  // all listening and accepted connections
    std::atomic<bool> running{false};
    std::thread pollThread;
    std::string listenUrl;
};

// The process-wide owning reference; null before start-up and after shutdown.
extern std::unique_ptr<ServerContext> g_server;

}  // namespace tarnwick
