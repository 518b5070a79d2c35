// Web pages on other origins cannot drive the server: a request that carries
// an Origin other than the workbench's own gets 403 on both listeners, and a
// listener bound to a loopback address serves only loopback names in Host
// (DNS rebinding) unless --allow-host names another. Requests without Origin
// (curl, the clients) are served as before.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

// These two refusals are compared with the body exactly as it arrives; unlike other replies in
// these tests, no timestamp is taken out first.
const std::string kForeignOrigin =
    "{\"status\":\"error\",\"error\":\"Forbidden: requests from web pages are served only from this server's "
    "workbench (Origin)\"}";
const std::string kForeignHost =
    "{\"status\":\"error\",\"error\":\"Forbidden: the Host header names neither a loopback address nor an "
    "--allow-host name\"}";

// A simple request as a page can send it without a preflight.
std::string Raw(const std::string& path, const std::string& host, const std::string& extra = "") {
    // The body is an ordinary JSON call although it is sent as text/plain, so the rows with status
    // 200 need a server that accepts that type. "extra" must be empty or whole header lines, each
    // ending in CRLF, since it is put in just before Content-Type.
    const std::string body = JsonRequest("AddCalculator", {"1", "2"});
    return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
           "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

uint16_t WorkbenchPort(ServerProcess& server) {
    std::smatch match;
    // The matches point into this string, so it has to be a variable that outlives the search.
    const std::string output = server.Output();
    if (!std::regex_search(output, match, std::regex(R"(\[workbench\] http://[^:]+:(\d+)/)"))) return 0;
    return static_cast<uint16_t>(std::stoi(match[1]));
}

// A null body means that only the status is compared.
struct Case {
    const char* what;
    std::string host;    // the Host header
    std::string origin;  // the Origin header; empty: none
    int status;
    const std::string* body;  // for refusals
};

// An empty origin leaves the header out altogether, which is not the same as the opaque origin,
// sent as the text "null".
void Check(uint16_t port, const std::string& path, const Case& c) {
    const HttpResponse r =
        Exchange(port, Raw(path, c.host, c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n"));
    EXPECT_EQ(r.status, c.status) << c.what << " on " << path << ": " << r.body;
    if (c.body) EXPECT_EQ(r.body, *c.body) << c.what;
    // The line breaks on both sides make this match the whole header line, not a part of a longer
    // one.
    if (c.status == 403) EXPECT_NE(r.headers.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
}

}  // namespace

TEST(ForeignPages, LoopbackListenersServeTheirOwnPagesAndNoOthers) {
    // The allowed name is given in mixed case while the requests below use lower case, so the
    // comparison has to ignore case.
    ServerProcess server({"--ui-listen", "http://127.0.0.1:0", "--allow-host", "Analyst.Example"});
    ASSERT_TRUE(server.started());
    const uint16_t ui = WorkbenchPort(server);
    ASSERT_NE(ui, 0) << server.Output();
    const std::string api_host = "127.0.0.1:" + std::to_string(server.port());
    const std::string ui_host = "127.0.0.1:" + std::to_string(ui);
    // The only port accepted in an Origin is the workbench's, also for requests that go to the API
    // port.
    const std::string own = "http://127.0.0.1:" + std::to_string(ui);
    const Case api_cases[] = {
        {"curl-style, no Origin", api_host, "", 200, nullptr},
        {"localhost", "localhost:" + std::to_string(server.port()), "", 200, nullptr},
        {"IPv6 loopback", "[::1]:" + std::to_string(server.port()), "", 200, nullptr},
        {"127.0.0.0/8", "127.1.2.3", "", 200, nullptr},
        {"an --allow-host name, any case", "analyst.example:8000", "", 200, nullptr},
        {"rebound name", "attacker.example:" + std::to_string(server.port()), "", 403, &kForeignHost},
        {"loopback-looking name", "127.0.0.1.attacker.example", "", 403, &kForeignHost},
        {"LAN address", "192.168.1.10", "", 403, &kForeignHost},
        {"foreign page", api_host, "http://attacker.example", 403, &kForeignOrigin},
        {"opaque origin", api_host, "null", 403, &kForeignOrigin},
        {"the API port's own origin", api_host, "http://" + api_host, 403, &kForeignOrigin},
        {"https on the workbench port", api_host, "https://127.0.0.1:" + std::to_string(ui), 403, &kForeignOrigin},
        {"the workbench", api_host, own, 200, nullptr},
        {"the workbench by name", api_host, "http://localhost:" + std::to_string(ui), 200, nullptr},
        {"the workbench by an --allow-host name", api_host, "http://analyst.example:" + std::to_string(ui), 200,
         nullptr},
    };
    for (const Case& c : api_cases) Check(server.port(), "/", c);
    // The same table against the workbench's listener. Only the API's own address is exchanged for
    // the workbench's; the localhost row still names the API port and is expected to pass here
    // too.
    for (const Case& c : api_cases) Check(ui, "/api", Case{c.what, c.host == api_host ? ui_host : c.host, c.origin,
                                                            c.status, c.body});
    // The page itself and its files follow the same rules.
    EXPECT_EQ(Exchange(ui, "GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n").status, 403);
    EXPECT_EQ(Exchange(ui, "GET / HTTP/1.1\r\nHost: " + ui_host + "\r\nOrigin: " + own + "\r\n\r\n").status, 200);
    EXPECT_EQ(Exchange(server.port(), "GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n").status, 403);
}

// Without --ui-listen there is no origin that could be the server's own. The second call differs
// only in having no Origin, which shows that this header alone caused the refusal.
TEST(ForeignPages, WithoutAWorkbenchEveryOriginIsRefused) {
    ServerProcess server;
    ASSERT_TRUE(server.started());
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    Check(server.port(), "/", Case{"any origin", host, "http://127.0.0.1:8001", 403, &kForeignOrigin});
    Check(server.port(), "/", Case{"no origin", host, "", 200, nullptr});
}

TEST(ForeignPages, AListenerOnAllAddressesLeavesHostUnchecked) {
    ServerProcess server({}, "http://0.0.0.0:0", false);
    uint16_t port = 0;
    // Waits for the start line for up to 150 times 100 ms, about 15 seconds, and stops as soon as
    // a port is found.
    for (int attempt = 0; attempt < 150 && port == 0; ++attempt) {
        std::smatch match;
        const std::string output = server.Output();
        // The line break after the digits is required so that a half-written line cannot yield a
        // shortened port, such as 80 from 8001.
        if (std::regex_search(output, match, std::regex(R"(\] http://0\.0\.0\.0:(\d+)\n)")))
            port = static_cast<uint16_t>(std::stoi(match[1]));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(port, 0) << server.Output();
    // This name is neither loopback nor allowed by an option, and would get 403 from a loopback
    // listener. The next call shows that the Origin rule holds here all the same.
    Check(port, "/", Case{"any name", "tarnwick.lan:8000", "", 200, nullptr});
    Check(port, "/", Case{"foreign page", "tarnwick.lan:8000", "http://attacker.example", 403, &kForeignOrigin});
}
