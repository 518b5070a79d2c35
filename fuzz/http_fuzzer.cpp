// Treats the input as the bytes a client sends on one connection: the HTTP
// server's request parsing, limits and replies, through a real loopback socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "http/http_server.h"
#include "server/routing.h"

namespace {

// Built on the first call and kept for the whole process, so state left in the server carries over
// from one input to the next. `port` is written only when the result is not null.
tarnwick::http::HttpServer* Server(uint16_t& port) {
    static std::unique_ptr<tarnwick::http::HttpServer> server;
    if (!server) {
        tarnwick::http::ListenerOptions options;
        options.listen_url = "http://127.0.0.1:0";
        options.io_timeout_seconds = 1;
        server = std::make_unique<tarnwick::http::HttpServer>(
            options, [](const tarnwick::http::Request& request, tarnwick::http::Reply reply) {
                reply.Send(tarnwick::Route(request));
            });
    }
    if (!server->Listening()) return nullptr;
    port = server->Port();
    return server.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint16_t port = 0;
    tarnwick::http::HttpServer* server = Server(port);
    if (!server) return 0;
    // Client and server take turns on this one thread, so a blocking socket call here would keep
    // Poll from running.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    size_t sent = 0;
    bool closed = false;
    char buffer[65536];
    // Each round waits at most 1 ms in poll, which bounds those waits to about five seconds if the
    // connection never closes.
    for (int round = 0; round < 5000 && !closed; ++round) {
        server->Poll(0);
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 1);
        if (sent < size) {
            ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            // A send may be partial: of 10 bytes, 6 may go now and 4 next round. Only then does
            // the half-close signal the end of input, leaving replies readable.
            if (sent == size) shutdown(fd, SHUT_WR);
        } else if (size == 0 && round == 0) {
            // With size 0 the branch above never runs.
            shutdown(fd, SHUT_WR);
        }
        for (;;) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
            break;
        }
    }
    close(fd);
    server->Poll(0);
    return 0;
}
