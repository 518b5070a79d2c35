// The HTTP server on Boost.Beast/Asio, single-threaded.
#include <utility>  // Boost 1.74's Asio in C++20 mode needs this first.

#include "http/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_set>
#include <vector>

namespace tarnwick::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {
class Connection;
class Listener;
// The Reply to a connection's request in hand, whose ClientGone reads `gone`.
Reply ReplyTo(std::shared_ptr<Connection> connection, std::shared_ptr<std::atomic<bool>> gone);

// The reply to malformed HTTP (a garbage request line, a bad Content-Length,
// headers over the limit, ...): JSON like every other reply, so a client can
// always parse what it gets; the connection is closed after it.
constexpr std::string_view kJsonBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 40\r\nConnection: close\r\n\r\n"
    "{\"status\":\"error\",\"error\":\"Bad request\"}";

// The reply to a request on a connection past the connection limit.
constexpr std::string_view kJsonTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 104\r\n"
    "Retry-After: 1\r\nConnection: close\r\n\r\n"
    "{\"status\":\"error\",\"error\":\"Server busy: too many connections are open (--max-connections); retry "
    "later\"}";
// How long a connection answered 503 past the limit reads and drops what the
// client still sends before it is closed.
constexpr std::chrono::seconds kLingerTime{1};
// The most one read takes in while a request is being answered.
constexpr size_t kWatchBytes = 4096;
}  // namespace

struct HttpServer::Impl {
    ListenerOptions options;
    Handler handler;
    std::unordered_set<Connection*> connections;
    size_t refusing = 0;  // connections past the connection limit, answered 503
    std::shared_ptr<Listener> listener;
    unsigned long next_id = 1;
    // Reply bytes held across all connections (and the servers that share the counter).
    std::shared_ptr<std::atomic<uint64_t>> reply_bytes_held;
    bool stopping = false;          // StopAccepting was called
    asio::io_context ioc{1};  // declared last: destroyed first, dropping pending handlers
};

namespace {

std::string_view View(beast::string_view text) { return std::string_view(text.data(), text.size()); }

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpServer::Impl* server, tcp::socket socket, bool refusing)
        : server_(server),
          stream_(std::move(socket)),
          buffer_(server->options.max_request_bytes + server->options.max_header_bytes),
          id_(server->next_id++),
          refusing_(refusing) {
        server_->connections.insert(this);
        server_->refusing += refusing_;
        if (server_->options.verbose) {
            beast::error_code ec;
            auto ep = stream_.socket().remote_endpoint(ec);
            std::printf("[http] %lu accepted from %s:%u\n", id_, ep.address().to_string().c_str(),
                        static_cast<unsigned>(ep.port()));
        }
    }

    ~Connection() {
        Release();
        server_->connections.erase(this);
        server_->refusing -= refusing_;
        if (server_->options.verbose) std::printf("[http] %lu closed\n", id_);
    }

    asio::any_io_executor executor() { return stream_.get_executor(); }

    // A connection past the limit is answered 503 at once, without waiting
    // for its request.
    void Start() {
        if (!refusing_) return ReadRequest();
        writing_.assign(1, Body::Static(kJsonTooManyConnections));
        close_after_write_ = true;
        Write();
    }

    // Answering a request: its reply awaited or being written.
    bool busy() const { return awaiting_ || !writing_.empty(); }

    // Graceful stop: a connection that is not answering closes now, the
    // others after their reply.
    void Stop() {
        close_after_write_ = true;
        if (!busy()) Close();
    }

    void Close() {
        closed_ = true;
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

private:
    void ReadRequest() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_->options.max_header_bytes));
        parser_->body_limit(server_->options.max_request_bytes);
        stream_.expires_after(std::chrono::seconds(server_->options.io_timeout_seconds));
        bhttp::async_read(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

    void OnRead(beast::error_code ec) {
        if (server_->stopping) {  // a request that arrived after the stop is not answered
            Close();
            return;
        }
        if (ec) {
            if (ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow ||
                ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
                ec.category() != beast::error_code(bhttp::error::end_of_stream).category()) {
                // Over the receive limit, closed by the peer, stalled, or a
                // socket error: close without a reply.
                if (server_->options.verbose && ec != bhttp::error::end_of_stream)
                    std::printf("[http] %lu dropped: %s\n", id_, ec.message().c_str());
                Close();
                return;
            }
            // Malformed HTTP.
            writing_.assign(1, Body::Static(kJsonBadRequest));
            close_after_write_ = true;
            Write();
            return;
        }
        auto& message = parser_->get();
        close_after_write_ = !message.keep_alive();
        const beast::string_view target = message.target();
        const auto question = target.find('?');

        Request request;
        request.method = View(message.method_string());
        request.path = View(target.substr(0, question));
        if (question != beast::string_view::npos) request.query = View(target.substr(question + 1));
        request.body = message.body();
        for (const auto& field : message) request.headers.emplace_back(View(field.name_string()), View(field.value()));

        awaiting_ = true;
        gone_ = std::make_shared<std::atomic<bool>>(false);
        server_->handler(request, ReplyTo(shared_from_this(), gone_));
        // A reply sent at once was posted before this, so the watch starts
        // only for a request that is still unanswered when it comes.
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->awaiting_) self->Watch();
        });
    }

public:
    // The reply to the request in hand, on the polling thread (nothing: the
    // application dropped it).
    void OnReply(std::optional<Response> response) {
        awaiting_ = false;
        if (client_gone_ || closed_ || !response) {
            Close();
            return;
        }
        response_ = std::move(response);
        if (!watching_) return Answer();
        beast::error_code ec;
        stream_.socket().cancel(ec);  // OnWatch answers once the watch has ended
    }

private:
    // While a request is unanswered the connection reads on, so that it sees
    // the client leave; what arrives (a pipelined request) stays in the
    // buffer for the parser.
    void Watch() {
        const size_t room = buffer_.max_size() - buffer_.size();
        if (room == 0 || closed_) return;
        watching_ = true;
        stream_.socket().async_read_some(
            buffer_.prepare(std::min(room, kWatchBytes)),
            [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->OnWatch(ec, n); });
    }

    void OnWatch(beast::error_code ec, std::size_t n) {
        watching_ = false;
        if (!ec || ec == asio::error::operation_aborted) {
            if (!ec) buffer_.commit(n);
            if (awaiting_) {
                if (!ec) Watch();
            } else if (response_) {
                Answer();
            }
            return;
        }
        // Closed by the client, or a socket error: the work may stop, and
        // its reply is not written.
        if (server_->options.verbose) std::printf("[http] %lu client gone before its reply\n", id_);
        client_gone_ = true;
        gone_->store(true);
        response_.reset();
        if (!awaiting_) Close();
    }

    // Writes response_, within the reply memory budget.
    void Answer() {
        Response response = std::move(*response_);
        response_.reset();
        std::string head = ResponseHead(response.status, response.headers, response.body.size);
        const uint64_t limit = server_->options.max_reply_bytes;
        const uint64_t also = server_->options.also_held ? server_->options.also_held->load() : 0;
        std::atomic<uint64_t>& counter = *server_->reply_bytes_held;
        const uint64_t bytes = head.size() + (response.body.counted ? 0 : response.body.size);
        bool fits = true;
        if (response.body.counted)
            counter += bytes;  // its body was let in as it grew: the head goes with it
        else
            fits = ReserveReplyBytes(counter, also, limit, bytes);
        if (!fits) {
            if (server_->options.verbose)
                std::printf("[http] %lu reply of %zu bytes over the memory budget (%llu of %llu bytes held)\n", id_,
                            head.size() + response.body.size, static_cast<unsigned long long>(counter.load()),
                            static_cast<unsigned long long>(limit));
            response = server_->options.over_budget;  // the large body is released here
            head = ResponseHead(response.status, response.headers, response.body.size);
            counter += head.size() + response.body.size;  // sent whatever the total
        }
        reserved_ = head.size() + (response.body.counted ? 0 : response.body.size);
        writing_.clear();
        writing_.push_back(Body::FromString(std::move(head)));
        writing_.push_back(std::move(response.body));
        Write();
    }

    // After the 503 past the connection limit: no more to send, and what the
    // client still sends is read and dropped for a moment, so that closing
    // with unread bytes does not reset the connection before the client
    // has read the reply.
    void Linger() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.expires_after(kLingerTime);
        stream_.async_read_some(asio::buffer(linger_buffer_), [self = shared_from_this()](beast::error_code read_ec,
                                                                                         std::size_t) {
            if (read_ec) return self->Close();
            self->Linger();
        });
    }

    // Gives the bytes of the reply just written back to the budget.
    void Release() {
        *server_->reply_bytes_held -= reserved_;
        reserved_ = 0;
    }

    void Write() {
        buffers_.clear();
        for (const Body& part : writing_) buffers_.push_back(asio::buffer(part.data.get(), part.size));
        written_ = 0;
        WriteSome();
    }

    // Writes what the socket takes, restarting the I/O timeout after each
    // write that makes progress: a slow reader is served, a stalled one is not.
    void WriteSome() {
        beast::buffers_suffix<std::vector<asio::const_buffer>> rest(buffers_);
        rest.consume(written_);
        if (asio::buffer_size(rest) == 0) return OnWrite({});
        stream_.expires_after(std::chrono::seconds(server_->options.io_timeout_seconds));
        stream_.async_write_some(rest, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->written_ += n;
            if (ec) return self->OnWrite(ec);
            self->WriteSome();
        });
    }

    void OnWrite(beast::error_code ec) {
        writing_.clear();
        buffers_.clear();
        Release();
        if (refusing_ && !ec) return Linger();
        if (ec || close_after_write_ || server_->stopping) {
            Close();
            return;
        }
        ReadRequest();
    }

    HttpServer::Impl* server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    unsigned long id_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::vector<Body> writing_;  // the reply being written: head and body
    std::vector<asio::const_buffer> buffers_;
    size_t written_ = 0;     // bytes of buffers_ written so far
    uint64_t reserved_ = 0;  // bytes of the reply in flight, counted in the budget
    bool close_after_write_ = false;
    bool refusing_ = false;  // past the connection limit: answered 503 and closed
    bool awaiting_ = false;  // a request is with the handler, unanswered
    bool watching_ = false;  // a read that watches for the client leaving is under way
    bool client_gone_ = false;
    bool closed_ = false;
    std::shared_ptr<std::atomic<bool>> gone_;  // the request in hand's ClientGone flag
    std::optional<Response> response_;         // a reply that waits for the watch to end
    char linger_buffer_[512];
};

// The connection's side of the Reply of its request in hand. It holds the
// connection until the reply is delivered, and hands its hold to the
// polling thread with the reply, so that the connection always ends there.
class ReplySlot : public Reply::Slot {
public:
    ReplySlot(std::shared_ptr<Connection> connection, std::shared_ptr<std::atomic<bool>> gone)
        : connection_(std::move(connection)), gone_(std::move(gone)) {}

    // The first delivery counts; later ones do nothing.
    void Deliver(std::optional<Response> response) override {
        std::shared_ptr<Connection> connection = std::move(connection_);
        if (!connection) return;
        auto executor = connection->executor();
        asio::post(executor, [connection = std::move(connection), response = std::move(response)]() mutable {
            connection->OnReply(std::move(response));
        });
    }

    const std::atomic<bool>& Gone() const override { return *gone_; }

private:
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<std::atomic<bool>> gone_;
};

Reply ReplyTo(std::shared_ptr<Connection> connection, std::shared_ptr<std::atomic<bool>> gone) {
    return Reply(std::make_shared<ReplySlot>(std::move(connection), std::move(gone)));
}

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(HttpServer::Impl* server, tcp::acceptor acceptor)
        : server_(server), acceptor_(std::move(acceptor)), retry_(server->ioc), id_(server->next_id++) {}

    unsigned long id() const { return id_; }

    void Accept() {
        acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
            self->OnAccept(ec, std::move(socket));
        });
    }

    void Stop() {
        beast::error_code ec;
        acceptor_.close(ec);
        retry_.cancel();
    }

    unsigned short Port() const {
        beast::error_code ec;
        return acceptor_.local_endpoint(ec).port();
    }

    bool Loopback() const {
        beast::error_code ec;
        const tcp::endpoint endpoint = acceptor_.local_endpoint(ec);
        return !ec && endpoint.address().is_loopback();
    }

private:
    void OnAccept(beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec) {
            // Out of descriptors or a transient failure: try again shortly.
            retry_.expires_after(std::chrono::milliseconds(50));
            retry_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
                if (!wait_ec) self->Accept();
            });
            return;
        }
        beast::error_code opt_ec;
        socket.set_option(tcp::no_delay(true), opt_ec);
        const size_t limit = server_->options.max_connections;
        const bool over = limit && server_->connections.size() - server_->refusing >= limit;
        if (over && server_->refusing >= kRefusingConnections) {
            socket.close(opt_ec);
        } else {
            std::make_shared<Connection>(server_, std::move(socket), over)->Start();
        }
        Accept();
    }

    HttpServer::Impl* server_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    unsigned long id_;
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
    if (host.empty() || port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return std::stoul(port) <= 65535;
}

// `url` with `port` in place of a trailing ":0" (the port the system picked).
std::string WithPort(const std::string& url, unsigned short port) {
    if (url.size() < 2 || url.compare(url.size() - 2, 2, ":0") != 0) return url;
    return url.substr(0, url.size() - 1) + std::to_string(port);
}

std::shared_ptr<Listener> Listen(HttpServer::Impl* server, const std::string& url) {
    std::string host, port;
    if (!ParseListenUrl(url, host, port)) {
        std::printf("[http] cannot listen on %s: invalid address\n", url.c_str());
        return nullptr;
    }
    beast::error_code ec;
    tcp::resolver resolver(server->ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
        std::printf("[http] cannot listen on %s: %s\n", url.c_str(), ec ? ec.message().c_str() : "no address");
        return nullptr;
    }
    tcp::endpoint endpoint = results.begin()->endpoint();
    tcp::acceptor acceptor(server->ioc);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) AllowRebindAfterClose(acceptor, ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::printf("[http] cannot listen on %s: %s\n", url.c_str(), ec.message().c_str());
        return nullptr;
    }
    auto listener = std::make_shared<Listener>(server, std::move(acceptor));
    listener->Accept();
    std::printf("[http] %lu listening on %s\n", listener->id(), WithPort(url, listener->Port()).c_str());
    std::fflush(stdout);
    return listener;
}

}  // namespace

HttpServer::HttpServer(ListenerOptions options, Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->reply_bytes_held = impl_->options.shared_reply_bytes ? impl_->options.shared_reply_bytes
                                                                : std::make_shared<std::atomic<uint64_t>>(0);
    impl_->handler = std::move(handler);
    std::printf("[http] manager started, I/O buffer %zu bytes, no TLS\n", impl_->options.max_header_bytes);
    impl_->listener = Listen(impl_.get(), impl_->options.listen_url);
}

HttpServer::~HttpServer() {
    if (impl_->listener) impl_->listener->Stop();
    for (Connection* connection : impl_->connections) connection->Close();
    impl_->listener.reset();
    // Let the aborted operations complete so that every connection is gone
    // before the I/O context is.
    impl_->ioc.restart();
    impl_->ioc.poll();
    impl_.reset();
    std::printf("[http] all connections closed\n");
    std::fflush(stdout);
}

void HttpServer::StopAccepting() {
    impl_->stopping = true;
    if (impl_->listener) impl_->listener->Stop();
    // Stop() may close a connection, which leaves the set once its pending
    // operations complete (in a later Poll), so a copy is walked.
    const std::vector<Connection*> connections(impl_->connections.begin(), impl_->connections.end());
    for (Connection* connection : connections) connection->Stop();
}

bool HttpServer::Busy() const {
    for (const Connection* connection : impl_->connections)
        if (connection->busy()) return true;
    return false;
}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        if (slot_) slot_->Deliver(std::nullopt);
        slot_ = std::move(other.slot_);
    }
    return *this;
}

Reply::~Reply() {
    if (slot_) slot_->Deliver(std::nullopt);
}

void Reply::Send(Response response) {
    if (slot_) slot_->Deliver(std::move(response));  // later deliveries do nothing
}

uint64_t HttpServer::ReplyBytesHeld() const { return impl_->reply_bytes_held->load(); }

bool ReserveReplyBytes(std::atomic<uint64_t>& held, uint64_t also, uint64_t limit, uint64_t bytes) {
    uint64_t now = held.load();
    do {
        if (limit && now + also + bytes > limit) return false;
    } while (!held.compare_exchange_weak(now, now + bytes));
    return true;
}

bool HttpServer::Listening() const { return impl_->listener != nullptr; }

unsigned short HttpServer::Port() const { return impl_->listener ? impl_->listener->Port() : 0; }

bool HttpServer::BoundToLoopback() const { return impl_->listener && impl_->listener->Loopback(); }
std::string HttpServer::BoundUrl(const std::string& url) const { return WithPort(url, Port()); }

void HttpServer::Poll(int timeout_ms) {
    auto& ioc = impl_->ioc;
    if (timeout_ms <= 0) {
        ioc.poll();
    } else {
        ioc.run_for(std::chrono::milliseconds(timeout_ms));
    }
    if (ioc.stopped()) ioc.restart();
}

}  // namespace tarnwick::http
