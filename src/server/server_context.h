// The server object of the process: its listeners, their poll threads and
// the workers that run the requests, owned by main.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "http/http_server.h"
#include "server/work_pool.h"

namespace tarnwick {

struct ServerContext {
    ServerContext();
    ~ServerContext();
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    // Runs the requests of both listeners; stopped before the listeners end
    // (its dropped requests close their connections there).
    std::unique_ptr<WorkPool> pool;
    std::unique_ptr<http::HttpServer> http;  // the listener and all accepted connections; set by main
    std::thread pollThread;
    std::unique_ptr<http::HttpServer> workbench;  // the --ui-listen listener, when asked for; set by main
    std::thread workbenchThread;                  // its poll thread
    std::string listenUrl;
};

}  // namespace tarnwick
