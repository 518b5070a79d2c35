// Sessions served in parallel: a long report in one session leaves the
// requests of other sessions to be answered meanwhile; the requests of one
// session, and of the default session, keep their order; a graceful stop
// answers the requests in hand and those queued behind them; the work of a
// client that has gone stops.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

// A file whose Strings reply is long to write: 8 MiB of 15-character runs,
// about half a million strings.
const std::string& LongStringsFile() {
    static const std::string path = [] {
        constexpr uint32_t kRaw = 8u << 20;
        PeBuilder pe;
        pe.AddSection(".data", 0x1000, kRaw, 0x400, kRaw, 0x40000040);
        Bytes text(kRaw);
        for (size_t i = 0; i < text.size(); ++i) text[i] = i % 16 == 15 ? 0xFF : static_cast<uint8_t>('a' + i % 16);
        pe.Patch(0x400, text);
        return WriteTempFile(pe.Build(), "long_strings.exe");
    }();
    return path;
}

const std::string& SmallFile() {
    static const std::string path = [] {
        PeBuilder pe;
        pe.AddSection(".text", 0x1000, 0x100, 0x400, 0x200, 0x60000020);
        return WriteTempFile(pe.Build(), "small.exe");
    }();
    return path;
}

std::string SessionHeader(const std::string& token) {
    return token.empty() ? "" : "Tarnwick-Session: " + token + "\r\n";
}

// Sends one call on a connection of its own, without waiting for the reply.
int Send(const ServerProcess& server, const std::string& token, const std::string& interface,
         const std::vector<std::string>& params = {}) {
    const std::string body = JsonRequest(interface, params);
    const int fd = ConnectLoopback(server.port());
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(SendAll(fd, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + SessionHeader(token) +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    return fd;
}

HttpResponse Receive(int fd) {
    HttpResponse response = ReadResponse(fd, 60000);
    close(fd);
    return response;
}

// True when some of the reply has arrived on `fd`.
bool Answered(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

bool Success(const HttpResponse& response) {
    return response.status == 200 && response.body.starts_with("{\"status\":\"success\"");
}

}  // namespace

TEST(ParallelSessions, OtherSessionsAnswerDuringALongReportAndEachSessionKeepsItsOrder) {
    ServerProcess server({"--workers", "2"});
    ASSERT_TRUE(server.started());
    for (const std::string token : {"", "a", "b"})
        ASSERT_EQ(server.Call("Open", {LongStringsFile()}, SessionHeader(token)).status, 200) << token;
    ASSERT_EQ(server.Call("Open", {SmallFile()}, SessionHeader("c")).status, 200);

    // A long report in "a" and the Close behind it in the same session; a
    // short request in "c" is answered before the long report.
    const int long_a = Send(server, "a", "Strings");
    const int close_a = Send(server, "a", "Close");
    const HttpResponse quick = Receive(Send(server, "c", "Section"));
    EXPECT_TRUE(Success(quick)) << quick.body;
    EXPECT_FALSE(Answered(long_a));
    // The Close waited for the report: the report saw the file open.
    const HttpResponse report_a = Receive(long_a);
    EXPECT_TRUE(Success(report_a)) << report_a.body.substr(0, 200);
    EXPECT_TRUE(Success(Receive(close_a)));

    // Two long reports at once, in "b" and in the default session, with a
    // Close queued behind the default one: the same replies as one alone.
    const int long_b = Send(server, "b", "Strings");
    const int long_default = Send(server, "", "Strings");
    const int close_default = Send(server, "", "Close");
    const HttpResponse report_b = Receive(long_b), report_default = Receive(long_default);
    EXPECT_EQ(WithoutTimestamp(report_b.body), WithoutTimestamp(report_a.body));
    EXPECT_EQ(WithoutTimestamp(report_default.body), WithoutTimestamp(report_a.body));
    EXPECT_TRUE(Success(Receive(close_default)));
    EXPECT_EQ(server.Stop(SIGINT), 0);
}

TEST(ParallelSessions, AGracefulStopAnswersTheRequestsInHandAndQueued) {
    ServerProcess server({"--workers", "2"});
    ASSERT_TRUE(server.started());
    ASSERT_EQ(server.Call("Open", {LongStringsFile()}, SessionHeader("a")).status, 200);
    const int running = Send(server, "a", "Strings");
    const int queued = Send(server, "a", "Section");
    // Both requests reach the server well within the long report's time.
    ASSERT_EQ(server.Call("AddCalculator", {"1", "2"}).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(Answered(running));
    ASSERT_EQ(kill(server.pid(), SIGINT), 0);  // Ctrl+C on Windows too
    EXPECT_TRUE(Success(Receive(running)));
    EXPECT_TRUE(Success(Receive(queued)));
    EXPECT_EQ(server.Wait(30000), 0);
}

// A client that leaves takes its work with it: its running report ends
// early and its queued one never runs, so the next request of the session
// is answered well before one report's time.
TEST(ParallelSessions, WorkWhoseClientHasGoneStops) {
    ServerProcess server({"--workers", "2"});
    ASSERT_TRUE(server.started());
    ASSERT_EQ(server.Call("Open", {LongStringsFile()}, SessionHeader("a")).status, 200);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Success(Receive(Send(server, "a", "Strings"))));
    const auto one_report = std::chrono::steady_clock::now() - start;

    const int running = Send(server, "a", "Strings");
    const int queued = Send(server, "a", "Strings");
    ASSERT_EQ(server.Call("AddCalculator", {"1", "2"}).status, 200);
    EXPECT_FALSE(Answered(running));
    close(running);
    close(queued);
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Success(Receive(Send(server, "a", "Section"))));
    EXPECT_LT(std::chrono::steady_clock::now() - start, one_report / 2);
    EXPECT_EQ(server.Stop(SIGINT), 0);
}
