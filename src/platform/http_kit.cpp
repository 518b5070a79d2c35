// The HTTP kit on Boost.Beast/Asio, single-threaded.
#include <utility>  // Boost 1.74's Asio in C++20 mode needs this first.

#include "platform/http_kit.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
// Serves HTTP on one thread, with callbacks that run inside mg_mgr_poll and, at shutdown,
// mg_mgr_free. A listener accepts sockets and starts a session for each; the session reads one
// request, calls the handler, writes what the handler queued, and then reads again or closes.
// Sessions and listeners stay alive through the shared pointers held by their pending operations,
// while the manager keeps only raw pointers to sessions. Call mg_mgr_init first, then mg_listen
// and mg_set_http_protocol, poll repeatedly, and end with mg_mgr_free.
class Session;
class Listener;
}  // namespace

// One type for both roles: a Listener or a Session holds it as a member and sets the matching
// pointer to itself. A pointer to it is valid only as long as that owner lives.
struct mg_connection {
    mg_mgr* mgr = nullptr;
    mg_event_handler_t fn = nullptr;
    void* fn_data = nullptr;
    bool http = false;
    unsigned long id = 0;
    Listener* listener = nullptr;  // set on listening connections
    Session* session = nullptr;    // set on accepted connections
};

struct mg_mgr::Impl {
    // Not owning: a session enters itself in its constructor and removes itself in its destructor.
    // mg_mgr_free uses the set to close what is still open.
    std::unordered_set<Session*> sessions;
    std::vector<std::shared_ptr<Listener>> listeners;
    // Shared by listeners and sessions, so an id names one connection of either kind in the log.
    unsigned long next_id = 1;
    asio::io_context ioc{1};  // declared last: destroyed first, dropping pending handlers
};

namespace {

// The kit's own reply to malformed HTTP (a garbage request line, a bad
// Content-Length, a request line or headers over the limit, ...): JSON like
// every other reply, so a client can always parse what it gets.
#define TARNWICK_BAD_REQUEST_BODY "{\"status\":\"error\",\"error\":\"Bad request\"}"
// It has static storage, so OnRead can queue it through a shared pointer whose deleter does
// nothing.
constexpr const char kJsonBadRequest[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 40\r\nConnection: close\r\n\r\n"
    TARNWICK_BAD_REQUEST_BODY;
// Ties the body to the Content-Length written out in the literal above; the subtraction drops the
// terminating NUL. Changing the text to another length stops the build here.
static_assert(sizeof TARNWICK_BAD_REQUEST_BODY - 1 == 40);

class Session : public std::enable_shared_from_this<Session> {
public:
    // The buffer limit is the sum of the body and header limits, so a request at both limits still
    // fits. Handler, data and the http flag are copied from the listener now, and later changes to
    // the listener do not reach this session.
    Session(mg_mgr* mgr, tcp::socket socket, const mg_connection& listener_conn)
        : mgr_(mgr), stream_(std::move(socket)), buffer_(mgr->options.max_request_bytes + mgr->options.max_header_bytes) {
        conn_.mgr = mgr;
        conn_.fn = listener_conn.fn;
        conn_.fn_data = listener_conn.fn_data;
        conn_.http = listener_conn.http;
        conn_.id = mgr->impl->next_id++;
        conn_.session = this;
        mgr_->impl->sessions.insert(this);
        if (mgr_->options.verbose) {
            beast::error_code ec;
            auto ep = stream_.socket().remote_endpoint(ec);
            std::printf("[http] %lu accepted from %s:%u\n", conn_.id, ep.address().to_string().c_str(),
                        static_cast<unsigned>(ep.port()));
        }
    }

    // Runs when the last completion handler lets go of its shared pointer. It reaches through
    // mgr_->impl, which must therefore still be set at that moment.
    ~Session() {
        mgr_->impl->sessions.erase(this);
        if (mgr_->options.verbose) std::printf("[http] %lu closed\n", conn_.id);
    }

    void Start() { ReadRequest(); }

    // Stores the bytes without sending them. OnRead starts the write after the handler has
    // returned, so several calls within one handler go out together and in order.
    void Queue(mg_buffer bytes) { out_.push_back(std::move(bytes)); }

    // Makes the pending read or write complete with an error; its handler then releases the
    // session. Errors are ignored because the socket may already be closed.
    void Close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

private:
    void ReadRequest() {
        // A Beast parser handles a single message, so each request gets a new one, with its limits
        // set before reading. buffer_ is kept, since it may already hold the start of the next
        // pipelined request.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(mgr_->options.max_header_bytes));
        parser_->body_limit(mgr_->options.max_request_bytes);
        // The deadline covers the wait for the request as well as its arrival, so an idle
        // keep-alive connection is also dropped after this time.
        stream_.expires_after(std::chrono::seconds(mgr_->options.io_timeout_seconds));
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

    void OnRead(beast::error_code ec) {
        if (ec) {
            // The category test sends socket errors, such as a reset, down this branch. What
            // remains are HTTP parse errors not named here, for example header_limit, and those
            // get the 400 reply.
            if (ec == http::error::body_limit || ec == http::error::buffer_overflow ||
                ec == http::error::end_of_stream || ec == beast::error::timeout ||
                ec.category() != beast::error_code(http::error::end_of_stream).category()) {
                // Over the receive limit, closed by the peer, stalled, or a
                // socket error: close without a reply.
                if (mgr_->options.verbose && ec != http::error::end_of_stream)
                    std::printf("[http] %lu dropped: %s\n", conn_.id, ec.message().c_str());
                Close();
                return;
            }
            // Malformed HTTP.
            out_.assign(1, mg_buffer{std::shared_ptr<const char>(kJsonBadRequest, [](const char*) {}),
                                     sizeof kJsonBadRequest - 1});
            // After a parse error the start of the next message is unknown, so the connection
            // cannot be used again.
            close_after_write_ = true;
            Write();
            return;
        }
        auto& request = parser_->get();
        const bool keep_alive = request.keep_alive();
        const beast::string_view method = request.method_string();
        const beast::string_view target = request.target();
        const std::string& body = request.body();
        // "/a?x=1" splits into the path "/a" and the query "x=1". Without a question mark find
        // returns npos, so the path is the whole target and the query is empty.
        const auto question = target.find('?');
        const beast::string_view path = target.substr(0, question);
        const beast::string_view query =
            question == beast::string_view::npos ? beast::string_view() : target.substr(question + 1);

        // These views point into parser_, which ReadRequest replaces. A handler that needs a part
        // of the message later has to copy it.
        mg_http_message hm{{method.data(), method.size()},
                           {path.data(), path.size()},
                           {query.data(), query.size()},
                           {body.data(), body.size()}};
        if (conn_.http && conn_.fn) conn_.fn(&conn_, MG_EV_HTTP_MSG, &hm);
        close_after_write_ = !keep_alive;
        // The handler may queue nothing, and it is not called at all when the http flag is unset.
        // There is then nothing to write, so the session moves straight to the next read or
        // closes.
        if (out_.empty()) {
            if (close_after_write_) {
                Close();
            } else {
                ReadRequest();
            }
            return;
        }
        Write();
    }

    void Write() {
        // writing_ owns the bytes until OnWrite, and buffers_ merely points into it, so neither
        // may change while the write is pending. A head and its body are sent as two parts of one
        // write, without joining them in memory.
        writing_.swap(out_);
        out_.clear();
        buffers_.clear();
        for (const mg_buffer& part : writing_) buffers_.push_back(asio::buffer(part.data.get(), part.len));
        stream_.expires_after(std::chrono::seconds(mgr_->options.io_timeout_seconds));
        asio::async_write(stream_, buffers_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
    }

    void OnWrite(beast::error_code ec) {
        // Releases the reply data before the next read. Reading resumes only here after a reply,
        // so a session never reads and writes at the same time and pipelined requests are answered
        // in order.
        writing_.clear();
        if (ec || close_after_write_) {
            Close();
            return;
        }
        ReadRequest();
    }

    mg_mgr* mgr_;
    mg_connection conn_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::vector<mg_buffer> out_;      // queued replies, in order
    std::vector<mg_buffer> writing_;  // being written
    std::vector<asio::const_buffer> buffers_;
    bool close_after_write_ = false;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(mg_mgr* mgr, tcp::acceptor acceptor)
        : mgr_(mgr), acceptor_(std::move(acceptor)), retry_(mgr->impl->ioc) {}

    // mg_listen fills this in and returns its address to the caller. It stays valid until
    // mg_mgr_free drops the listener.
    mg_connection conn;

    void Accept() {
        acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
            self->OnAccept(ec, std::move(socket));
        });
    }

    // The retry timer has to be cancelled too, because its wait handler would otherwise call
    // Accept again. If that handler is already due, the accept fails on the closed acceptor and
    // OnAccept returns.
    void Stop() {
        beast::error_code ec;
        acceptor_.close(ec);
        retry_.cancel();
    }

    // Gives the port the system chose when the listener was bound to port 0. If the query fails,
    // the endpoint is a default one and the result is 0.
    unsigned short Port() const {
        beast::error_code ec;
        return acceptor_.local_endpoint(ec).port();
    }

private:
    void OnAccept(beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec) {
            // Out of descriptors or a transient failure: try again shortly.
            retry_.expires_after(std::chrono::milliseconds(50));
            // Waiting on a timer avoids a busy loop of failing accepts and lets existing sessions
            // finish and free descriptors meanwhile.
            retry_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
                if (!wait_ec) self->Accept();
            });
            return;
        }
        // The result is ignored: without the option the connection still works, though small
        // replies may be delayed by Nagle's algorithm.
        beast::error_code opt_ec;
        socket.set_option(tcp::no_delay(true), opt_ec);
        // No owner is kept here. Start begins a read whose handler holds the session, and that
        // keeps it alive after this statement.
        std::make_shared<Session>(mgr_, std::move(socket), conn)->Start();
        Accept();
    }

    mg_mgr* mgr_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
};

// A listener may bind a port whose earlier connections linger in TIME_WAIT,
// but never a port that another socket is listening on. On Windows
// SO_REUSEADDR would allow exactly that, so the port is claimed exclusively
// there instead.
void AllowRebindAfterClose(tcp::acceptor& acceptor, beast::error_code& ec) {
#if defined(_WIN32)
    acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
}

bool ParseListenUrl(const std::string& url, std::string& host, std::string& port) {
    std::string rest = url;
    const std::string scheme = "http://";
    if (rest.compare(0, scheme.size(), scheme) == 0) rest = rest.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // An IPv6 address is bracketed because it contains colons itself. In "[::1]:8080" the closing
    // bracket is at index 4, so the host is the three characters from index 1 and the port starts
    // at index 6.
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        auto colon = rest.rfind(':');
        if (colon == std::string::npos) return false;
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    // At most five characters, all digits, means std::stoul below can neither throw nor overflow;
    // "99999" then fails the range test. Port 0 is accepted and lets the system choose.
    if (host.empty() || port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return std::stoul(port) <= 65535;
}

}  // namespace

void mg_mgr_init(mg_mgr* mgr) {
    mgr->impl = new mg_mgr::Impl();
    std::printf("[http] manager started, I/O buffer %zu bytes, no TLS\n", mgr->options.max_header_bytes);
}

mg_connection* mg_listen(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    std::string host, port;
    if (!ParseListenUrl(url ? url : "", host, port)) {
        std::printf("[http] cannot listen on %s: invalid address\n", url ? url : "");
        return nullptr;
    }
    beast::error_code ec;
    tcp::resolver resolver(mgr->impl->ioc);
    // passive asks for an address suited to binding, and numeric_service prevents a lookup of the
    // port as a service name. Only the first address found is used.
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
        std::printf("[http] cannot listen on %s: %s\n", url, ec ? ec.message().c_str() : "no address");
        return nullptr;
    }
    tcp::endpoint endpoint = results.begin()->endpoint();
    tcp::acceptor acceptor(mgr->impl->ioc);
    acceptor.open(endpoint.protocol(), ec);
    // The option has to be set after open and before bind to have an effect. Each later step is
    // skipped once ec holds an error, and the local acceptor closes its socket on return.
    if (!ec) AllowRebindAfterClose(acceptor, ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::printf("[http] cannot listen on %s: %s\n", url, ec.message().c_str());
        return nullptr;
    }
    auto listener = std::make_shared<Listener>(mgr, std::move(acceptor));
    listener->conn.mgr = mgr;
    listener->conn.fn = fn;
    listener->conn.fn_data = fn_data;
    listener->conn.id = mgr->impl->next_id++;
    listener->conn.listener = listener.get();
    mgr->impl->listeners.push_back(listener);
    listener->Accept();
    std::printf("[http] %lu listening on %s\n", listener->conn.id, url);
    std::fflush(stdout);
    return &listener->conn;
}

// May be called after mg_listen, because no connection is accepted until the next poll. Sessions
// copy the flag when they are created, so it should be set before that poll.
void mg_set_http_protocol(mg_connection* listener) {
    if (listener) listener->http = true;
}

void mg_mgr_poll(mg_mgr* mgr, int timeout_ms) {
    auto& ioc = mgr->impl->ioc;
    if (timeout_ms <= 0) {
        // Runs the handlers that are ready and returns without waiting. The other branch keeps
        // serving for up to timeout_ms and returns earlier only when no work is left.
        ioc.poll();
    } else {
        ioc.run_for(std::chrono::milliseconds(timeout_ms));
    }
    // An io_context that ran out of work is stopped, and later polls would return at once without
    // running handlers.
    if (ioc.stopped()) ioc.restart();
}

const char* mg_http_status_reason(int status_code) {
    switch (status_code) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 500: return "Internal Server Error";
        default: return "Unknown";
    }
}

namespace {

// Status line, extra headers, Content-Length and the blank line.
std::string ReplyHead(int status_code, const char* headers, size_t body_length) {
    std::string head;
    head.reserve(128);
    head += "HTTP/1.1 ";
    head += std::to_string(status_code);
    head += ' ';
    head += mg_http_status_reason(status_code);
    head += "\r\n";
    // Content-Length is appended directly after this text, so non-empty headers must end with CR
    // LF and must not contain a Content-Length of their own. Null adds nothing.
    if (headers) head += headers;
    head += "Content-Length: ";
    head += std::to_string(body_length);
    head += "\r\n\r\n";
    return head;
}

}  // namespace

void mg_http_reply(mg_connection* c, int status_code, const char* headers, const char* fmt, ...) {
    if (!c || !c->session) return;
    std::string body;
    va_list args;
    va_start(args, fmt);
    // The first vsnprintf uses up its argument list, so measuring is done on a copy and args is
    // left for the real formatting.
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (needed > 0) {
        // One extra byte for the NUL that vsnprintf writes, cut off again afterwards: "ok" needs
        // 2, gets 3 and ends as 2. A format error or an empty result leaves the body empty.
        body.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(body.data(), body.size(), fmt, args);
        body.resize(static_cast<size_t>(needed));
    }
    va_end(args);
    mg_http_reply_body(c, status_code, headers, mg_buffer::FromString(std::move(body)));
}

mg_buffer mg_buffer::FromString(std::string text) {
    auto owner = std::make_shared<std::string>(std::move(text));
    // The shared pointer owns the string but points to its characters. The address is taken after
    // the move to the heap, since a short string stores its characters inside the object.
    return mg_buffer{std::shared_ptr<const char>(owner, owner->data()), owner->size()};
}

void mg_http_reply_body(mg_connection* c, int status_code, const char* headers, mg_buffer body) {
    if (!c || !c->session) return;
    // The head is queued first and reads body.len before the body is moved away. The body's bytes
    // are not copied.
    c->session->Queue(mg_buffer::FromString(ReplyHead(status_code, headers, body.len)));
    c->session->Queue(std::move(body));
}

unsigned short mg_listener_port(const mg_connection* listener) {
    return listener && listener->listener ? listener->listener->Port() : 0;
}

void mg_mgr_free(mg_mgr* mgr) {
    if (!mgr->impl) return;
    for (auto& listener : mgr->impl->listeners) listener->Stop();
    // Close only aborts operations; their handlers run in the poll below. No session is therefore
    // destroyed during this loop, and the set does not change under the iteration.
    for (Session* session : mgr->impl->sessions) session->Close();
    mgr->impl->listeners.clear();
    // Let the aborted operations complete so that every connection is gone
    // before the I/O context is.
    mgr->impl->ioc.restart();
    mgr->impl->ioc.poll();
    // Handlers still pending are dropped here and may destroy sessions, which use mgr->impl in
    // their destructor. The pointer is therefore cleared only afterwards, and once it is null a
    // second call returns at once.
    delete mgr->impl;
    mgr->impl = nullptr;
    std::printf("[http] all connections closed\n");
    std::fflush(stdout);
}
