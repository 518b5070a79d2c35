// Routing, the fixed replies and the HTTP connection handling of the real server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

// These four replies are compared byte for byte. They are flat objects with no "result" or
// "timestamp", unlike the reply to a call whose handler fails.
const std::string kInvalidJson = "{\"status\":\"error\",\"error\":\"Invalid JSON\"}";
const std::string kInvalidParameters = "{\"status\":\"error\",\"error\":\"Invalid parameters\"}";
const std::string kNotFound = "{\"status\":\"error\",\"error\":\"Resource not found\"}";
const std::string kMethodNotAllowed = "{\"status\":\"error\",\"error\":\"Method not allowed\"}";

// `extra` goes in front of Content-Length, so it must consist of whole header lines, each with its
// own "\r\n". The length is sent even for an empty body, which lets several requests be joined on
// one connection.
std::string Raw(const std::string& method, const std::string& target, const std::string& body,
                const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

TEST(Routing, GetOfRootReturnsTheDescriptionWithOrWithoutQuery) {
    for (const char* target : {"/", "/?x=1"}) {
        HttpResponse r = SharedServer().Request("GET", target);
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.headers.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
        EXPECT_NE(r.headers.find("Content-Type: application/json"), std::string::npos);
        // regex_match must cover the whole body, so an added or reordered field fails the test.
        // Only the compile date and time may vary; a day below 10 may be padded with a blank.
        EXPECT_TRUE(std::regex_match(
            r.body, std::regex(R"(\{"status":"success","plugin_info":\{"version":"1\.0\.0","author":"Brannoc",)"
                               R"("description":"Windows HTTP Debugging Interface","compile_date":"[A-Z][a-z]{2} [ 0-9]\d \d{4}",)"
                               R"("compile_time":"\d\d:\d\d:\d\d"\}\})")))
            << r.body;
    }
}

// The method is judged before the path, as PUT on an unknown path gives 405 and not 404. Methods
// are case-sensitive, so "get" is refused, and "//" is not taken as "/".
TEST(Routing, FixedRepliesForOtherMethodsAndPaths) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        std::string body;
    } cases[] = {
        {"HEAD", "/", 405, kMethodNotAllowed},  {"get", "/", 405, kMethodNotAllowed},
        {"PUT", "/index", 405, kMethodNotAllowed}, {"GET", "/index", 404, kNotFound},
        {"POST", "/index", 404, kNotFound},     {"GET", "//", 404, kNotFound},
    };
    for (const Case& c : cases) {
        HttpResponse r = Exchange(SharedServer().port(), Raw(c.method, c.target, ""));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.body, c.body);
        // The leading "\r\n" makes sure that Allow starts a header line and is not the tail of
        // another header's name.
        if (c.status == 405) EXPECT_NE(r.headers.find("\r\nAllow: GET,POST"), std::string::npos);
    }
}

// Text that is no complete JSON value gives the first error. Valid JSON that is not a usable
// request, such as an array, a number or an unknown interface, gives the second.
TEST(Routing, PostBodiesThatAreNotRequests) {
    struct Case {
        std::string body;
        int status;
        std::string reply;
    } cases[] = {
        {"", 400, kInvalidJson},
        {"{\"class\":", 400, kInvalidJson},
        {"[1,2]", 400, kInvalidParameters},
        {"17", 400, kInvalidParameters},
        {"{\"class\":\"PE\",\"interface\":\"Nope\",\"params\":[]}", 400, kInvalidParameters},
    };
    for (const Case& c : cases) {
        HttpResponse r = SharedServer().Post(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
}

TEST(Routing, OnlyTheFirstJsonValueOfABodyIsRead) {
    HttpResponse r = SharedServer().Post(JsonRequest("AddCalculator", {"1", "2"}) + "trailing bytes {]");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"hex\":\"0x0000000000000003\""), std::string::npos);
}

TEST(Routing, AFailingHandlerStillGetsTheFullEnvelope) {
    HttpResponse r = Call("NtHead");  // no file opened
    EXPECT_EQ(r.status, 400);
    // The wording of the error is left open; what counts is that it sits inside "result" and that
    // a timestamp follows.
    EXPECT_TRUE(std::regex_match(r.body, std::regex(R"(\{"status":"error","result":\{"error":"[^"]+"\},"timestamp":\d+\})")))
        << r.body;
}

TEST(Connections, KeepAlivePipeliningAndChunkedBodies) {
    int fd = ConnectLoopback(SharedServer().port());
    ASSERT_GE(fd, 0);
    // Three requests in one write: answered in order on the same connection.
    std::string body1 = JsonRequest("AddCalculator", {"1", "1"});
    std::string body2 = JsonRequest("AddCalculator", {"2", "2"});
    ASSERT_TRUE(SendAll(fd, Raw("POST", "/", body1) + Raw("GET", "/nothing", "") + Raw("POST", "/", body2)));
    // The declarators are initialised from left to right, so a, b and c are the replies in the
    // order they arrive. The 404 in the middle must not end the connection.
    HttpResponse a = ReadResponse(fd), b = ReadResponse(fd), c = ReadResponse(fd);
    EXPECT_NE(a.body.find("0x0000000000000002\","), std::string::npos);
    EXPECT_EQ(b.status, 404);
    EXPECT_NE(c.body.find("0x0000000000000004\","), std::string::npos);
    // A chunked body on the same connection.
    std::string chunked = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string body3 = JsonRequest("AddCalculator", {"3", "3"});
    // The body is split after 5 bytes to make the server join two chunks. Chunk sizes are written
    // in hex, hence %zx below, and the chunk of size 0 ends the body.
    chunked += "5\r\n" + body3.substr(0, 5) + "\r\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body3.size() - 5);
    chunked += std::string(size) + "\r\n" + body3.substr(5) + "\r\n0\r\n\r\n";
    ASSERT_TRUE(SendAll(fd, chunked));
    HttpResponse d = ReadResponse(fd);
    EXPECT_EQ(d.status, 200);
    EXPECT_NE(d.body.find("0x0000000000000006\","), std::string::npos);
    close(fd);
}

TEST(Connections, ConnectionCloseIsHonoured) {
    int fd = ConnectLoopback(SharedServer().port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Raw("GET", "/", "", "Connection: close\r\n")));
    std::string all = ReadAll(fd, 5000);  // returns when the server closes
    EXPECT_NE(all.find("plugin_info"), std::string::npos);
    close(fd);
}

// The first input has no valid request line, the second a Content-Length that is not a number. The
// plain request at the end shows that neither affected the server.
TEST(Connections, MalformedHttpGetsA400AndTheServerKeepsServing) {
    HttpResponse r = Exchange(SharedServer().port(), "THIS IS NOT HTTP\r\n\r\n");
    EXPECT_EQ(r.status, 400);
    r = Exchange(SharedServer().port(), "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(SharedServer().Request("GET", "/").status, 200);
}

TEST(Connections, ABodyOverThreeMebibytesIsDroppedWithoutAReply) {
    // 3 MiB is 3145728 bytes, and this is one more. The blanks hold no JSON value, so a body that
    // is read in full is answered with Invalid JSON, while status 0 means that no reply came.
    const std::string big(3 * 1024 * 1024 + 1, ' ');
    HttpResponse r = Exchange(SharedServer().port(), Raw("POST", "/", big), 10000);
    EXPECT_EQ(r.status, 0);
    // Exactly at the limit is still read (and is not JSON).
    const std::string limit(3 * 1024 * 1024, ' ');
    r = Exchange(SharedServer().port(), Raw("POST", "/", limit), 10000);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kInvalidJson);
    EXPECT_EQ(SharedServer().Request("GET", "/").status, 200);
}

TEST(Connections, FiftyConcurrentKeepAliveClientsAreAllAnswered) {
    constexpr int kClients = 50;
    constexpr int kRequests = 20;
    // Sized before the threads start and never resized. Each thread writes only its own element,
    // so no lock is needed, and the counts are read after all threads have been joined.
    std::vector<int> answered(kClients, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        // i is captured by value because the loop goes on changing it. A thread that can't connect
        // or send just stops early, which shows up as a count below kRequests.
        threads.emplace_back([i, &answered] {
            int fd = ConnectLoopback(SharedServer().port());
            if (fd < 0) return;
            for (int k = 0; k < kRequests; ++k) {
                char x[16], y[16];
                // AddCalculator reads its operands as hex. For client 49 and request 19 they are
                // "31" and "13", and the expected sum is 0x44, which is 68.
                std::snprintf(x, sizeof x, "%x", i);
                std::snprintf(y, sizeof y, "%x", k);
                std::string body = JsonRequest("AddCalculator", {x, y});
                if (!SendAll(fd, Raw("POST", "/", body))) break;
                HttpResponse r = ReadResponse(fd);
                char expect[32];
                std::snprintf(expect, sizeof expect, "0x%016X\",", i + k);
                if (r.status == 200 && r.body.find(expect) != std::string::npos) ++answered[i];
            }
            close(fd);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(answered[i], kRequests) << "client " << i;
}
