// Hostile HTTP clients: after each, the server still answers a normal request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

class HttpAbuse : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new ServerProcess({"--io-timeout", "2"}); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void TearDown() override {
        HttpResponse r = server_->Request("GET", "/");
        EXPECT_EQ(r.status, 200) << "the server stopped answering";
    }
    static uint16_t port() { return server_->port(); }
    static ServerProcess* server_;
};
ServerProcess* HttpAbuse::server_ = nullptr;

std::string Post(const std::string& body, const std::string& extra = "") {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

}  // namespace

TEST_F(HttpAbuse, HugeRequestLineAndHeadersGetA400) {
    HttpResponse r = Exchange(port(), "GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(r.status, 400);
    std::string headers = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 16 * 1024; ++i) headers += "X-Filler-" + std::to_string(i) + ": " + std::string(48, 'b') + "\r\n";
    r = Exchange(port(), headers + "\r\n");
    EXPECT_EQ(r.status, 400);
}

TEST_F(HttpAbuse, FourMebibyteBodyIsClosedWithoutAReply) {
    HttpResponse r = Exchange(port(), Post(std::string(4 * 1024 * 1024, '{')), 10000);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
    // Announced but never sent: dropped at once, before the body arrives.
    r = Exchange(port(), "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 999999999\r\n\r\n{", 10000);
    EXPECT_EQ(r.status, 0);
}

TEST_F(HttpAbuse, StalledRequestIsTimedOutWhileOthersAreServed) {
    int fd = ConnectLoopback(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"class\""));
    // Others are served meanwhile.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(server_->Request("GET", "/").status, 200);
    // The stalled connection is closed by the server (io timeout 2 s) without a reply.
    const auto start = std::chrono::steady_clock::now();
    const std::string got = ReadAll(fd, 10000);
    EXPECT_EQ(got, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    close(fd);
}

// Past the connection limit (256 by default) a new connection is answered
// 503 at once instead of waiting behind idle ones; once they are gone it is
// served again. A server of its own whose I/O timeout outlasts the time it
// takes to accept the idle connections (slow under Wine), so none of them is
// closed for idleness before the limit is reached.
TEST(HttpConnectionLimit, FiveHundredIdleConnectionsGetA503PastTheLimit) {
    ServerProcess server({"--io-timeout", "120"});
    std::vector<int> idle;
    for (int i = 0; i < 500; ++i) {
        int fd = ConnectLoopback(server.port());
        if (fd >= 0) idle.push_back(fd);
    }
    EXPECT_EQ(idle.size(), 500u);
    // The server accepts the idle connections at its own pace, so a call may
    // still be served (200) before it holds the limit's worth of them; past
    // the limit by more than a few dozen, connections are closed without a
    // reply until the 503s before them are done (a second each).
    HttpResponse r;
    for (int attempt = 0; attempt < 300 && r.status != 503; ++attempt) {
        r = server.Call("AddCalculator", {"1", "2"});
        if (r.status != 503) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body,
              "{\"status\":\"error\",\"error\":\"Server busy: too many connections are open (--max-connections); "
              "retry later\"}");
    EXPECT_NE(r.headers.find("\r\nRetry-After: 1\r\n"), std::string::npos) << r.headers;
    for (int fd : idle) close(fd);
    for (int attempt = 0; attempt < 100 && r.status != 200; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r = server.Call("AddCalculator", {"1", "2"});
    }
    EXPECT_EQ(r.status, 200);
}

TEST_F(HttpAbuse, GarbageBytes) {
    std::string garbage;
    for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) & 0xFF);
    HttpResponse r = Exchange(port(), garbage, 5000);
    EXPECT_TRUE(r.status == 400 || r.status == 0);
}

TEST_F(HttpAbuse, RequestSplitIntoOneByteWrites) {
    int fd = ConnectLoopback(port());
    ASSERT_GE(fd, 0);
    const std::string request = Post(JsonRequest("AddCalculator", {"a", "b"}));
    for (char c : request) ASSERT_TRUE(SendAll(fd, std::string(1, c)));
    HttpResponse r = ReadResponse(fd);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("0x0000000000000015"), std::string::npos);
    close(fd);
}

TEST_F(HttpAbuse, ClientThatNeverReadsItsReplies) {
    int fd = ConnectLoopback(port());
    ASSERT_GE(fd, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string many;
    for (int i = 0; i < 2000; ++i) many += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Blocks once the server's replies back up; ends when the server gives up on the connection.
    std::thread writer([fd, &many] { SendAll(fd, many); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Others are still served while that connection is stuck.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(server_->Request("GET", "/").status, 200);
    writer.join();
    close(fd);
}
