// A minimal single-threaded Beast server that answers every request with a
// fixed JSON body over keep-alive connections: the baseline for the HTTP
// throughput benchmark. Usage: bench_minimal_beast_server PORT
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <memory>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

static const std::string kBody(340, 'x');

// The pending read or write handler holds a shared_ptr to its session, so the session lives while
// an operation is outstanding. When a handler gets an error it starts nothing further, the last
// reference goes, and the socket closes with it.
class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket s) : stream_(std::move(s)) {}
    void Read() {
        request_ = {};
        http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return;
            self->Reply();
        });
    }

private:
    void Reply() {
        response_ = http::response<http::string_body>(http::status::ok, request_.version());
        response_.set(http::field::content_type, "application/json");
        response_.body() = kBody;
        // Sets Content-Length from the body, so it has to follow the body assignment.
        response_.prepare_payload();
        response_.keep_alive(request_.keep_alive());
        http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (!ec) self->Read();
        });
    }
    beast::tcp_stream stream_;
    // Kept across reads, since one read may pull in bytes of the next request.
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
};

static void Accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([&acceptor](beast::error_code ec, tcp::socket s) {
        if (!ec) {
            s.set_option(tcp::no_delay(true));
            std::make_shared<Session>(std::move(s))->Read();
        }
        // Rearms after a failed accept too. The acceptor is captured by reference and must outlive
        // the loop; main keeps it in scope around run().
        Accept(acceptor);
    });
}

int main(int argc, char** argv) {
    asio::io_context ioc{1};
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 0)});
    std::printf("port %u\n", acceptor.local_endpoint().port());
    // Flushed now because run() blocks, and a piped stdout would hold the port line back.
    std::fflush(stdout);
    Accept(acceptor);
    ioc.run();
}
