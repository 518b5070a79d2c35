// A small embedded HTTP/1.1 server, driven by polling from one thread.
//
// The handler is called on the thread that calls Poll and hands each request
// its Reply, which may be sent later from any thread: while one request is
// being answered the server goes on accepting, reading and writing other
// connections. Connections keep alive, answer pipelined requests in order (one reply in
// flight per connection), accept chunked bodies, and are closed on
// "Connection: close", on malformed HTTP (after a 400), on a request over the
// receive limit (without a reply), past the connection limit (after a 503)
// and after a period with no progress.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/message.h"

namespace tarnwick::http {

// Limits and console output of a server. The defaults are the application's.
struct ListenerOptions {
    std::string listen_url;                          // "http://HOST:PORT"; port 0 picks a free port
    size_t max_request_bytes = 3u * 1024u * 1024u;  // 3 MiB; over it the connection is closed without a reply
    size_t max_header_bytes = 64u * 1024u;          // request line and headers
    unsigned io_timeout_seconds = 30;               // a request or reply that makes no progress for this long
    // Connections served at once (0: no limit). Past it a new connection is
    // answered 503 at once and closed (after reading what its client sends
    // for a moment); at most kRefusingConnections such connections are held
    // at once, further ones are closed without a reply.
    size_t max_connections = 0;
    bool verbose = false;                           // per-connection lines
    // Budget of reply bytes (head and body) held across all connections;
    // 0: no limit. A reply that would push the total over it is replaced by
    // `over_budget` (sent whatever the total). Bytes are released once the
    // reply is written or its connection is closed. A body already counted
    // (Body::counted) is sent: only its head is added.
    uint64_t max_reply_bytes = 0;
    Response over_budget;
    // Bytes the application holds elsewhere that count against the same
    // budget (read at each reply; may change on other threads); null: none.
    const std::atomic<uint64_t>* also_held = nullptr;
    // The count of reply bytes held, shared by the servers given the same
    // counter (they then share one budget, each on its own thread); null: the
    // server counts its own.
    std::shared_ptr<std::atomic<uint64_t>> shared_reply_bytes;
};

inline constexpr size_t kRefusingConnections = 64;

// Adds `bytes` to the reply bytes `held` when held + also + bytes stays
// within `limit` (0: no limit), in one step, so that two threads never both
// take the last room; false, with nothing added, when they do not fit.
bool ReserveReplyBytes(std::atomic<uint64_t>& held, uint64_t also, uint64_t limit, uint64_t bytes);

// The way back to the client for one request. Send may be called once, from
// any thread; the response is then written by the thread that polls. A
// Reply dropped unsent closes its connection without a reply. While the
// request is unanswered its connection watches for the client leaving:
// ClientGone() turns true when the client closes (or half-closes) the
// connection, the application may then stop its work, and nothing is
// written.
class Reply {
public:
    // The connection's side of a Reply (defined by the server).
    class Slot {
    public:
        virtual ~Slot() = default;
        // Hands the response back (nothing: close without a reply); only
        // the first delivery counts.
        virtual void Deliver(std::optional<Response> response) = 0;
        virtual const std::atomic<bool>& Gone() const = 0;
    };

    explicit Reply(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void Send(Response response);
    bool ClientGone() const { return Gone().load(); }
    // The flag behind ClientGone, valid while the Reply lives.
    const std::atomic<bool>& Gone() const { return slot_->Gone(); }

private:
    std::shared_ptr<Slot> slot_;
};

using Handler = std::function<void(const Request&, Reply)>;

class HttpServer {
public:
    // Prints the start line and opens the listener on options.listen_url;
    // when the address cannot be bound a failure line is printed and
    // Listening() is false.
    HttpServer(ListenerOptions options, Handler handler);
    // Closes every connection (replies not yet written are dropped).
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    bool Listening() const;
    // The port the listener is bound to (useful with port 0); 0 when none.
    unsigned short Port() const;
    // True when the listener is bound to a loopback address (127.0.0.0/8, ::1).
    bool BoundToLoopback() const;
    // `url` with the bound port in place of a trailing ":0".
    std::string BoundUrl(const std::string& url) const;

    // One pass of accepting, reading, writing and closing, waiting at most
    // `timeout_ms` for activity (0: only what is ready). The handler is
    // called on the calling thread.
    void Poll(int timeout_ms);

    // Graceful stop, first step: closes the listener and every connection
    // that is not answering a request; a connection that is (its reply
    // awaited or being written) is closed once its reply is written (or
    // fails, or stalls for the I/O timeout).
    void StopAccepting();
    // True while some request is unanswered or its reply is being written.
    bool Busy() const;
    // Reply bytes held now (within max_reply_bytes), by every server that
    // shares the counter.
    uint64_t ReplyBytesHeld() const;

    struct Impl;  // the connections, defined in http_server.cpp

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::http
