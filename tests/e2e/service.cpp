// Running as a shared service: the access token, the reply memory budget,
// the graceful stop and the file size limit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

const std::string kToken = "s3cr3t-Token_42";

std::string PostWith(const std::string& body, const std::string& extra_headers) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

std::string SessionHeader(const std::string& token) { return "Tarnwick-Session: " + token + "\r\n"; }

// A connection whose receive buffer is small, so that a large reply stays in
// the server until it is read: a slow reader without any sleep.
int ConnectSlowReader(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int size = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads up to the end of the head, a few bytes at a time; returns the head
// and leaves in `rest` what came after it.
std::string ReadHead(int fd, std::string& rest, int timeout_ms = 20000) {
    std::string data;
    char buffer[256];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (data.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    const auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) return "";
    rest = data.substr(end + 4);
    return data.substr(0, end + 4);
}

size_t ContentLength(const std::string& head) {
    const auto at = head.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 16, nullptr, 10);
}

int StatusOf(const std::string& head) { return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0; }

// Reads until `total` bytes of body are in `body` or the peer closes.
void ReadBody(int fd, std::string& body, size_t total, int timeout_ms = 60000) {
    std::vector<char> buffer(1 << 16);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (body.size() < total && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        body.append(buffer.data(), static_cast<size_t>(n));
    }
}

// The resident set size of a process in MiB (Linux).
long RssMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
    return -1;
}

// The peak resident set size of a process in MiB (Linux), since its start
// or since ResetPeakRss.
long PeakRssMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
    return -1;
}

// Sets the peak of a process to its present resident set; false when the
// system does not let us.
bool ResetPeakRss(pid_t pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

// The port of the workbench listener from the banner; 0 when none.
uint16_t WorkbenchPort(ServerProcess& server) {
    std::smatch match;
    const std::string output = server.Output();
    if (!std::regex_search(output, match, std::regex(R"(\[workbench\] http://127\.0\.0\.1:(\d+)/)"))) return 0;
    return static_cast<uint16_t>(std::stoi(match[1]));
}

// A valid PE32+ file padded to `size` bytes.
std::string BigPeFile(int64_t size, const std::string& name) {
    PeBuilder pe;
    pe.file_size = size;
    return WriteTempFile(pe.Build(), name);
}

std::string HexRequest(int64_t length) { return JsonRequest("HexASCII", {"0", std::to_string(length)}); }

}  // namespace

// ---- Token ------------------------------------------------------------------

TEST(Token, RequestsOtherThanGetOfRootNeedTheBearerToken) {
    const std::string file = WriteTempText(kToken + "\r\nsecond line is ignored\n", "token.txt");
    ServerProcess server({"--token-file", ServerPath(file)});
    ASSERT_TRUE(server.started());
    const std::string call = JsonRequest("AddCalculator", {"1", "2"});

    // GET / stays open.
    EXPECT_EQ(Exchange(server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 200);

    const std::string unauthorized = "{\"status\":\"error\",\"error\":\"Unauthorized\"}";
    for (const std::string& headers : {std::string(), Bearer("wrong"), Bearer(kToken + "x"), Bearer(kToken.substr(1)),
                                       Bearer(""), "Authorization: Basic " + kToken + "\r\n",
                                       "Authorization: " + kToken + "\r\n"}) {
        const HttpResponse r = Exchange(server.port(), PostWith(call, headers));
        EXPECT_EQ(r.status, 401) << headers;
        EXPECT_EQ(r.body, unauthorized) << headers;
        EXPECT_NE(r.headers.find("\r\nWWW-Authenticate: Bearer"), std::string::npos) << r.headers;
        EXPECT_NE(r.headers.find("\r\nContent-Type: application/json"), std::string::npos) << r.headers;
    }
    // Other methods and paths are refused before routing too.
    EXPECT_EQ(Exchange(server.port(), "GET /index HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 401);
    EXPECT_EQ(Exchange(server.port(), "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 401);
    EXPECT_EQ(Exchange(server.port(), "GET /index HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Bearer(kToken) + "\r\n").status, 404);

    // The right token, with the scheme in any case.
    HttpResponse ok = Exchange(server.port(), PostWith(call, Bearer(kToken)));
    EXPECT_EQ(ok.status, 200) << ok.body;
    ok = Exchange(server.port(), PostWith(call, "authorization: bearer   " + kToken + "  \r\n"));
    EXPECT_EQ(ok.status, 200) << ok.body;

    // The token never reaches the console.
    server.Stop(SIGINT);
    EXPECT_EQ(server.Output().find(kToken), std::string::npos);
}

TEST(Token, AnUnreadableOrEmptyTokenFileStopsTheStart) {
    ServerProcess missing({"--token-file", ServerPath(TempDir() + "/no-such-token")}, "", false);
    EXPECT_EQ(missing.Wait(5000), 2);
    ServerProcess empty({"--token-file", ServerPath(WriteTempText("\nsecond\n", "empty-token.txt"))}, "", false);
    EXPECT_EQ(empty.Wait(5000), 2);
    EXPECT_NE(empty.Output().find("empty"), std::string::npos);
}

// ---- Memory budget ----------------------------------------------------------

TEST(ReplyBudget, SlowReadersGet503PastTheBudgetWhileOthersAreServed) {
    ONLY_ON_SERVER_PLATFORM(kLinux, "reads the server's memory from /proc");
    const int64_t file_size = 8 << 20;
    const std::string path = BigPeFile(file_size, "budget.dll");
    // HexASCII of 1 MiB is a reply of about 11 MiB; the budget holds four.
    const int64_t dump = 1 << 20;
    ServerProcess server({"--max-reply-memory", "48", "--io-timeout", "60"});
    ASSERT_TRUE(server.started());
    ASSERT_EQ(server.Call("Open", {path}).status, 200);

    // Measure one reply, read in full.
    const HttpResponse one = server.Post(HexRequest(dump));
    ASSERT_EQ(one.status, 200);
    const size_t reply_bytes = one.body.size();
    ASSERT_GT(reply_bytes, 8u << 20);
    ASSERT_LT(reply_bytes, 12u << 20);
    const long rss_before = RssMiB(server.pid());

    // Eight slow readers: those that fit hold their replies, the others get 503.
    std::vector<int> readers;
    std::vector<int> statuses;
    std::string busy_head, busy_body;
    for (int i = 0; i < 8; ++i) {
        int fd = ConnectSlowReader(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, PostWith(HexRequest(dump), "")));
        std::string rest;
        const std::string head = ReadHead(fd, rest);
        statuses.push_back(StatusOf(head));
        if (StatusOf(head) == 503 && busy_head.empty()) {
            busy_head = head;
            busy_body = rest;
            ReadBody(fd, busy_body, ContentLength(head));
        }
        readers.push_back(fd);
    }
    // The opened file counts against the budget too.
    const int fitting = static_cast<int>(((48u << 20) - file_size) / (reply_bytes + 200));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(statuses[static_cast<size_t>(i)], i < fitting ? 200 : 503) << i;
    EXPECT_NE(busy_head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << busy_head;
    EXPECT_NE(busy_head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << busy_head;
    EXPECT_EQ(busy_body,
              "{\"status\":\"error\",\"error\":\"Server busy: replies in progress hold the reply memory budget of 48 MB "
              "(--max-reply-memory); retry later\"}");

    // A small request from another client is still answered.
    EXPECT_EQ(server.Call("AddCalculator", {"1", "2"}).status, 200);

    // Memory stays within the budget plus the file plus a small constant.
    const long rss = RssMiB(server.pid());
    std::printf("server RSS: %ld MiB before the readers, %ld MiB with them (replies of %zu bytes)\n", rss_before, rss,
                reply_bytes);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine: the bound does not apply.
#else
    EXPECT_LT(rss, 48 + 8 + 40) << "RSS before the readers " << rss_before << " MiB";
#endif

    // Closing the readers releases the budget: a big reply is served again.
    for (int fd : readers) close(fd);
    HttpResponse again;
    for (int attempt = 0; attempt < 50; ++attempt) {
        again = server.Post(HexRequest(dump));
        if (again.status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body.size(), reply_bytes);
}

// The API and the workbench listener share one budget: replies held on one
// leave no room on the other.
TEST(ReplyBudget, BothListenersShareOneBudget) {
    const std::string path = BigPeFile(4 << 20, "shared_budget.dll");
    ServerProcess server({"--max-reply-memory", "30", "--io-timeout", "60", "--ui-listen", "http://127.0.0.1:0"});
    ASSERT_TRUE(server.started());
    std::smatch match;
    const std::string output = server.Output();
    ASSERT_TRUE(std::regex_search(output, match, std::regex(R"(\[workbench\] http://127\.0\.0\.1:(\d+)/)")));
    const uint16_t ui = static_cast<uint16_t>(std::stoi(match[1]));
    ASSERT_EQ(server.Call("Open", {path}).status, 200);

    // Two replies of about 11 MiB fill the API's share; a third on the
    // workbench listener does not fit.
    std::vector<int> readers;
    for (int i = 0; i < 2; ++i) {
        const int fd = ConnectSlowReader(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, PostWith(HexRequest(1 << 20), "")));
        std::string rest;
        EXPECT_EQ(StatusOf(ReadHead(fd, rest)), 200) << i;
        readers.push_back(fd);
    }
    const int fd = ConnectSlowReader(ui);
    ASSERT_GE(fd, 0);
    const std::string body = HexRequest(1 << 20);
    ASSERT_TRUE(SendAll(fd, "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body));
    std::string rest;
    EXPECT_EQ(StatusOf(ReadHead(fd, rest)), 503);
    close(fd);
    for (int reader : readers) close(reader);
}

// Files whose Strings and Section replies are some 25 MB each: 2 MiB of
// 15-letter strings, and 20,000 section headers.
std::string StringsFile() {
    constexpr uint32_t kRaw = 2u << 20;
    PeBuilder pe;
    pe.AddSection(".data", 0x1000, kRaw, 0x400, kRaw, 0x40000040);
    Bytes text(kRaw);
    for (size_t i = 0; i < text.size(); ++i) text[i] = i % 16 == 15 ? 0 : static_cast<uint8_t>('a' + i % 16);
    pe.Patch(0x400, text);
    return WriteTempFile(pe.Build(), "budget_strings.exe");
}

std::string SectionsFile() {
    PeBuilder pe;
    for (uint32_t i = 0; i < 20'000; ++i) pe.AddSection(".s", 0x1000 * (i + 1), 0x100, 0, 0, 0x40000040);
    return WriteTempFile(pe.Build(), "budget_sections.exe");
}

const std::string kOverBudget64 =
    "{\"status\":\"error\",\"error\":\"Server busy: replies in progress hold the reply memory budget of 64 MB "
    "(--max-reply-memory); retry later\"}";

// Sixteen large replies built at once in eight sessions under a budget of
// 64 MB, on the API listener and on both listeners: the server's peak
// memory stays below its memory before them + the budget + 40 MiB (what
// the budget does not count: the Strings records, the threads' heaps, the
// request buffers, huge pages touched past a charge). Each request gets its
// reply or the same 503 a reply over the budget gets when it is sent.
// Without the charge while replies grow, every refused reply was built in
// full first.
TEST(ReplyBudget, PeakMemoryStaysWithinTheBudgetWhileLargeRepliesAreBuilt) {
    ONLY_ON_SERVER_PLATFORM(kLinux, "reads the server's memory from /proc");
    constexpr long kBudgetMiB = 64, kMarginMiB = 40;
    const std::string files[] = {StringsFile(), SectionsFile()};
    const std::string interfaces[] = {"Strings", "Section"};
    const std::string small = BigPeFile(64 << 10, "budget_small.dll");
    for (const bool both : {false, true}) {
        SCOPED_TRACE(both ? "both listeners" : "the API listener");
        std::vector<std::string> args = {"--max-reply-memory", std::to_string(kBudgetMiB), "--io-timeout", "60",
                                         "--workers", "8"};
        if (both) args.insert(args.end(), {"--ui-listen", "http://127.0.0.1:0"});
        ServerProcess server(args);
        ASSERT_TRUE(server.started());
        const uint16_t ui = both ? WorkbenchPort(server) : server.port();
        ASSERT_NE(ui, 0);
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(server.Call("Open", {files[i % 2]}, SessionHeader("big" + std::to_string(i))).status, 200) << i;
        ASSERT_EQ(server.Call("Open", {small}, SessionHeader("small")).status, 200);
        for (int i = 0; i < 2; ++i)  // each reply once, read in full: the heaps are warm
            ASSERT_EQ(server.Call(interfaces[i], {}, SessionHeader("big" + std::to_string(i))).status, 200) << i;
        const long base = ResetPeakRss(server.pid()) ? RssMiB(server.pid()) : PeakRssMiB(server.pid());

        std::vector<int> readers;
        for (int i = 0; i < 16; ++i) {
            const bool on_ui = both && i % 2 == 1;
            const int fd = ConnectSlowReader(on_ui ? ui : server.port());
            ASSERT_GE(fd, 0);
            const std::string body = JsonRequest(interfaces[i % 2], {});
            ASSERT_TRUE(SendAll(fd, std::string("POST ") + (on_ui ? "/api" : "/") +
                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nTarnwick-Session: big" +
                                        std::to_string(i % 8) + "\r\nContent-Length: " + std::to_string(body.size()) +
                                        "\r\n\r\n" + body));
            readers.push_back(fd);
        }
        int served = 0, refused = 0;
        for (const int fd : readers) {
            std::string rest;
            const std::string head = ReadHead(fd, rest, 60000);
            if (StatusOf(head) == 200) {
                ++served;
                continue;
            }
            ++refused;
            EXPECT_EQ(StatusOf(head), 503) << head;
            EXPECT_NE(head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << head;
            ReadBody(fd, rest, ContentLength(head));
            EXPECT_EQ(rest, kOverBudget64);
        }
        EXPECT_GE(served, 1);
        EXPECT_GE(refused, 1);
        const long peak = PeakRssMiB(server.pid());
        std::printf("server peak RSS: %ld MiB over %ld MiB before the requests (%d served, %d refused)\n", peak, base,
                    served, refused);
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer keeps freed memory in quarantine: the bound does not apply.
#else
        EXPECT_LT(peak, base + kBudgetMiB + kMarginMiB);
#endif
        for (const int fd : readers) close(fd);
    }
}

// Replies larger than the budget alone stop where they reach it and answer
// the over-budget 503; small requests in another session are served while
// they come one after another in theirs.
TEST(ReplyBudget, RepliesOverTheBudgetStopThereAndOthersAreServed) {
    PeBuilder pe;  // 65,535 sections: a Section reply of some 85 MB
    for (uint32_t i = 0; i < 65'535; ++i) pe.AddSection(".s", 0x1000 * (i + 1), 0x100, 0, 0, 0x40000040);
    const std::string sections = WriteTempFile(pe.Build(), "budget_65535_sections.exe");
    ServerProcess server({"--max-reply-memory", "16", "--workers", "2"});
    ASSERT_TRUE(server.started());
    ASSERT_EQ(server.Call("Open", {sections}).status, 200);
    ASSERT_EQ(server.Call("Open", {BigPeFile(64 << 10, "budget_other.dll")}, SessionHeader("small")).status, 200);
    std::vector<int> large;
    for (int i = 0; i < 6; ++i) {
        const std::string body = JsonRequest("Section", {});
        const int fd = ConnectLoopback(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, PostWith(body, "")));
        large.push_back(fd);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(server.Call("DosHead", {}, SessionHeader("small")).status, 200) << i;
    for (const int fd : large) {
        std::string body;
        const std::string head = ReadHead(fd, body);
        EXPECT_EQ(StatusOf(head), 503) << head;
        EXPECT_NE(head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << head;
        ReadBody(fd, body, ContentLength(head));
        EXPECT_EQ(body,
                  "{\"status\":\"error\",\"error\":\"Server busy: replies in progress hold the reply memory budget of 16 "
                  "MB (--max-reply-memory); retry later\"}");
        close(fd);
    }
}

// The default session's file counts against the budget: an Open that would
// pass it answers as a file over --max-file-size does, and the default
// --max-file-size (512) refuses a larger file before reading it.
TEST(ReplyBudget, TheDefaultSessionsFileCounts) {
    ONLY_ON_SERVER_PLATFORM(kLinux, "a sparse file");
    const std::string path = TempDir() + "/sparse-513m.bin";
    {
        std::ofstream out(path, std::ios::binary);
        out << "MZ";
    }
    ASSERT_EQ(truncate(path.c_str(), 513ll << 20), 0);
    const std::string refused = Envelope("error", "{\"error\":\"Failed to open the file\"}");
    const std::string medium = BigPeFile(40 << 20, "budget_medium.dll");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--max-file-size", "0", "--max-reply-memory", "64"}}) {
        ServerProcess server(args);
        ASSERT_TRUE(server.started());
        const HttpResponse r = server.Call("Open", {path});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(WithoutTimestamp(r.body), refused);
        EXPECT_LT(RssMiB(server.pid()), 100);  // refused before reading
    }
    // Beside a file in a session, the default session has the rest of the budget.
    ServerProcess server({"--max-reply-memory", "64"});
    ASSERT_TRUE(server.started());
    ASSERT_EQ(server.Call("Open", {medium}, SessionHeader("other")).status, 200);
    EXPECT_EQ(WithoutTimestamp(server.Call("Open", {medium}).body), refused);
    ASSERT_EQ(server.Call("Close", {}, SessionHeader("other")).status, 200);
    EXPECT_EQ(server.Call("Open", {medium}).status, 200);
    // and a session has what the default session's file leaves.
    EXPECT_EQ(server.Call("Open", {medium}, SessionHeader("other")).status, 503);
    unlink(path.c_str());
}

TEST(ReplyBudget, ZeroMeansNoLimit) {
    const std::string path = BigPeFile(1 << 20, "nolimit.dll");
    ServerProcess server({"--max-reply-memory", "0"});
    ASSERT_TRUE(server.started());
    ASSERT_EQ(server.Call("Open", {path}).status, 200);
    EXPECT_EQ(server.Post(HexRequest(1 << 20)).status, 200);
}

// ---- Graceful stop ----------------------------------------------------------

TEST(GracefulStop, TerminateDuringALargeReplyDeliversAllOfItAndExitsWithZero) {
    ONLY_ON_SERVER_PLATFORM(kLinux, "SIGTERM is a POSIX request");
    const std::string path = BigPeFile(8 << 20, "stop.dll");
    ServerProcess server({"--io-timeout", "20"});
    ASSERT_TRUE(server.started());
    ASSERT_EQ(server.Call("Open", {path}).status, 200);

    const int fd = ConnectSlowReader(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, PostWith(HexRequest(3 << 20), "")));  // about 33 MiB
    std::string body;
    const std::string head = ReadHead(fd, body);
    ASSERT_EQ(StatusOf(head), 200);
    const size_t total = ContentLength(head);
    ASSERT_GT(total, 30u << 20);

    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    // New connections are no longer served while the reply drains.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(Exchange(server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 1000).status, 0);

    ReadBody(fd, body, total);
    close(fd);
    EXPECT_EQ(body.size(), total);
    EXPECT_EQ(body.substr(0, 11), "{\"status\":\"");
    EXPECT_EQ(body.back(), '}');
    EXPECT_EQ(server.Wait(10000), 0);
    EXPECT_NE(server.Output().find("all connections closed"), std::string::npos);
}

// The I/O timeout bounds a period without progress, not the whole reply: a
// reader at about 1 MB/s of a 30 MB reply is served to the end with a 5 s
// timeout, and the graceful stop halfway waits for it too.
TEST(GracefulStop, ASlowReaderGetsAReplyLongerThanTheTimeoutAlsoAcrossTheStop) {
    ONLY_ON_SERVER_PLATFORM(kLinux, "SIGTERM is a POSIX request");
    const std::string path = BigPeFile(4 << 20, "slow.dll");
    ServerProcess server({"--io-timeout", "5"});
    ASSERT_TRUE(server.started());
    ASSERT_EQ(server.Call("Open", {path}).status, 200);

    const int fd = ConnectSlowReader(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, PostWith(HexRequest(2800000), "")));  // about 30 MB
    std::string body;
    const std::string head = ReadHead(fd, body);
    ASSERT_EQ(StatusOf(head), 200);
    const size_t total = ContentLength(head);
    ASSERT_GT(total, 29u << 20);

    constexpr size_t kPerTick = 100 * 1024;  // every 100 ms: about 1 MB/s
    std::vector<char> buffer(kPerTick);
    const auto start = std::chrono::steady_clock::now();
    bool stopped = false;
    for (int tick = 0; body.size() < total; ++tick) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * tick));
        if (!stopped && std::chrono::steady_clock::now() - start > std::chrono::seconds(12)) {
            ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
            stopped = true;
        }
        size_t got = 0;
        while (got < kPerTick) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            const ssize_t n = recv(fd, buffer.data(), kPerTick - got, 0);
            if (n <= 0) break;
            body.append(buffer.data(), static_cast<size_t>(n));
            got += static_cast<size_t>(n);
        }
        if (got == 0) break;  // closed or stalled
    }
    close(fd);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(body.size(), total) << "after " << seconds << " s";
    EXPECT_EQ(body.back(), '}');
    EXPECT_EQ(server.Wait(10000), 0);
}

TEST(GracefulStop, ASecondSignalEndsTheProcessAtOnce) {
    ONLY_ON_SERVER_PLATFORM(kLinux, "SIGTERM is a POSIX request");
    const std::string path = BigPeFile(8 << 20, "stop2.dll");
    ServerProcess server({"--io-timeout", "30"});
    ASSERT_TRUE(server.started());
    ASSERT_EQ(server.Call("Open", {path}).status, 200);
    const int fd = ConnectSlowReader(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, PostWith(HexRequest(3 << 20), "")));
    std::string rest;
    ASSERT_EQ(StatusOf(ReadHead(fd, rest)), 200);
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server.Stop(SIGINT, 3000), 128 + SIGINT);
    close(fd);
}

// ---- Large files ------------------------------------------------------------

TEST(MaxFileSize, LargerFilesAreRefusedAtOpen) {
    const std::string small = BigPeFile(1 << 20, "small.dll");
    const std::string large = BigPeFile((3 << 20) + 1, "large.dll");
    ServerProcess server({"--max-file-size", "3"});
    ASSERT_TRUE(server.started());
    EXPECT_EQ(server.Call("Open", {small}).status, 200);
    const HttpResponse r = server.Call("Open", {large});
    EXPECT_EQ(WithoutTimestamp(r.body), Envelope("error", "{\"error\":\"Failed to open the file\"}"));
    // A refused Open leaves no file open, as every failed Open does.
    EXPECT_EQ(server.Call("Close").status, 400);
    EXPECT_EQ(server.Call("Open", {BigPeFile(3 << 20, "exact.dll")}).status, 200);
}

TEST(MaxFileSize, VerboseShowsProgressWhileALargeFileIsRead) {
    ONLY_ON_SERVER_PLATFORM(kLinux, "a sparse file");
    const std::string path = TempDir() + "/sparse-520m.bin";
    {
        std::ofstream out(path, std::ios::binary);
        out << "MZ";
    }
    ASSERT_EQ(truncate(path.c_str(), 520ll << 20), 0);
    ServerProcess server({"--verbose", "--max-file-size", "0"});
    ASSERT_TRUE(server.started());
    server.Call("Open", {path});
    EXPECT_TRUE(server.WaitForOutput("[open] 512 of 520 MiB read\n")) << server.Output();
    EXPECT_NE(server.Output().find("[open] 256 of 520 MiB read\n"), std::string::npos);
    server.Call("Close");
    unlink(path.c_str());
}
