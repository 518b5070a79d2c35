// The server object of the process: its listeners and their poll threads,
// owned by main.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "http/http_server.h"

namespace tarnwick {

struct ServerContext {
    ServerContext();
    ~ServerContext();
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    std::unique_ptr<http::HttpServer> http;  // the listener and all accepted connections; set by main
    std::thread pollThread;
    std::unique_ptr<http::HttpServer> workbench;  // the --ui-listen listener, when asked for; set by main
    std::thread workbenchThread;                  // its poll thread
    std::string listenUrl;
};

}  // namespace tarnwick
