// The session table through the routing, in process: which session gives
// up its slot when the cap is reached.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "server/routing.h"
#include "support/pe_builder.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

constexpr uint32_t kGraceMs = 200;

RoutePolicy SmallTable(size_t max_sessions) {
    SessionTable::Limits limits;
    limits.max_sessions = max_sessions;
    limits.reclaim_grace_ms = kGraceMs;
    RoutePolicy policy;
    policy.sessions = std::make_shared<SessionTable>(limits);
    return policy;
}

http::Response Send(const RoutePolicy& policy, const std::string& token, const std::string& interface,
                    const std::string& param = "") {
    const std::string body = "{\"class\":\"PE\",\"interface\":\"" + interface + "\",\"params\":[" +
                             (param.empty() ? "" : "\"" + param + "\"") + "]}";
    http::Request request;
    request.method = "POST";
    request.path = "/";
    request.body = body;
    request.headers.emplace_back("tarnwick-session", token);
    return Route(request, policy);
}

int Call(const RoutePolicy& policy, const std::string& token, const std::string& interface, const std::string& param = "") {
    return Send(policy, token, interface, param).status;
}

// The token a reply echoes.
std::string Echoed(const http::Response& response) {
    const std::string key = "Tarnwick-Session: ";
    const auto at = response.headers.find(key);
    if (at == std::string::npos) return "";
    return response.headers.substr(at + key.size(), response.headers.find("\r\n", at) - at - key.size());
}

std::string SmallFile() {
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x100, 0x400, 0x200, 0x60000020);
    return WriteTempFile(pe.Build(), "sessions_unit.exe");
}

void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

TEST(SessionTable, AFullTableGivesTheLongestIdleSlotAwayOnlyAfterTheGrace) {
    const RoutePolicy policy = SmallTable(2);
    const std::string path = SmallFile();
    ASSERT_EQ(Call(policy, "gone", "Open", path), 200);
    ASSERT_EQ(Call(policy, "busy", "Open", path), 200);
    EXPECT_EQ(Call(policy, "new1", "Open", path), 503);  // both used within the grace

    Sleep(kGraceMs / 2);
    EXPECT_EQ(Call(policy, "busy", "Section"), 200);  // keeps "busy" in use
    Sleep(kGraceMs / 2 + 50);
    // "gone" is past the grace, "busy" is not: only "gone" is ended.
    EXPECT_EQ(Call(policy, "new1", "Open", path), 200);
    EXPECT_EQ(Call(policy, "gone", "Section"), 400);
    EXPECT_EQ(Call(policy, "busy", "Section"), 200);
    EXPECT_EQ(Call(policy, "new2", "Open", path), 503);

    // A report in a token with no session takes no slot and ends nothing.
    Sleep(kGraceMs + 50);
    EXPECT_EQ(Call(policy, "nobody", "Section"), 400);
    EXPECT_EQ(Call(policy, "busy", "Section"), 200);
    EXPECT_EQ(Call(policy, "new2", "Open", path), 200);  // "new1" was idle longest
    EXPECT_EQ(Call(policy, "new1", "Section"), 400);
    EXPECT_EQ(Call(policy, "busy", "Section"), 200);
}

TEST(SessionTable, NewAsksForAFreshRandomTokenThatLaterRequestsUse) {
    const RoutePolicy policy = SmallTable(4);
    const std::string path = SmallFile();
    const http::Response opened = Send(policy, "new", "Open", path);
    ASSERT_EQ(opened.status, 200);
    const std::string token = Echoed(opened);
    ASSERT_EQ(token.size(), 32u) << opened.headers;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_EQ(Call(policy, token, "Section"), 200);
    // "new" names no session: each use gives another token, and a report there has no file.
    const http::Response other = Send(policy, "new", "Section");
    EXPECT_EQ(other.status, 400);
    EXPECT_NE(Echoed(other), token);
    EXPECT_EQ(Echoed(other).size(), 32u);
    // A token that differs in its last character, or is one character short, is another session.
    std::string near = token;
    near.back() = near.back() == '0' ? '1' : '0';
    EXPECT_EQ(Call(policy, near, "Section"), 400);
    EXPECT_EQ(Call(policy, token.substr(0, 31), "Section"), 400);
    EXPECT_EQ(Call(policy, token, "Close"), 200);
}
