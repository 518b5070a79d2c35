// The routing as a pure function: requests in, responses out, no server.
#include <gtest/gtest.h>

#include "server/routing.h"

using namespace tarnwick;

namespace {

// An empty authorization adds no header at all, so the default stands for a client that sent none.
http::Request Make(std::string_view method, std::string_view path, std::string_view body = "",
                   std::string_view authorization = "") {
    http::Request request;
    request.method = method;
    request.path = path;
    request.body = body;
    if (!authorization.empty()) request.headers.emplace_back("authorization", authorization);
    return request;
}

}  // namespace

TEST(Routing, FixedRepliesWithoutAServer) {
    // No policy is passed in this test, so no token is asked for and each reply comes from the
    // method, path or body alone.
    EXPECT_EQ(Route(Make("HEAD", "/")).status, 405);
    EXPECT_EQ(Route(Make("GET", "/x")).text(), "{\"status\":\"error\",\"error\":\"Resource not found\"}");
    EXPECT_EQ(Route(Make("POST", "/", "nope")).text(), "{\"status\":\"error\",\"error\":\"Invalid JSON\"}");
    EXPECT_EQ(Route(Make("GET", "/")).status, 200);
}

TEST(Routing, TheTokenGuardsEverythingButGetOfRoot) {
    const RoutePolicy policy{"tok"};
    const std::string call = "{\"class\":\"PE\",\"interface\":\"AddCalculator\",\"params\":[\"1\",\"2\"]}";
    EXPECT_EQ(Route(Make("GET", "/"), policy).status, 200);
    const http::Response refused = Route(Make("POST", "/", call), policy);
    EXPECT_EQ(refused.status, 401);
    // The header block is compared as one string, so the order of the headers and the closing line
    // break count too.
    EXPECT_EQ(refused.headers, "Content-Type: application/json\r\nWWW-Authenticate: Bearer\r\n");
    EXPECT_EQ(refused.text(), "{\"status\":\"error\",\"error\":\"Unauthorized\"}");
    EXPECT_EQ(Route(Make("POST", "/", call, "Bearer tok"), policy).status, 200);
    // The scheme name matches in any case, a tab may separate it from the token, and a trailing
    // space is ignored.
    EXPECT_EQ(Route(Make("POST", "/", call, "BEARER\ttok "), policy).status, 200);
    // In turn: token too long, token too short, no token, no separator, another scheme, no scheme.
    for (const char* wrong : {"Bearer tok2", "Bearer to", "Bearer", "Bearertok", "Basic tok", "tok"})
        EXPECT_EQ(Route(Make("POST", "/", call, wrong), policy).status, 401) << wrong;
    // The token is checked before path and method; otherwise this request would be answered as an
    // unknown resource or a wrong method.
    EXPECT_EQ(Route(Make("DELETE", "/x"), policy).status, 401);
}

TEST(Routing, SameSecretComparesWholeTexts) {
    EXPECT_TRUE(SameSecret("abc", "abc"));
    EXPECT_FALSE(SameSecret("abd", "abc"));
    // A prefix must fail in both directions, so comparing only the shorter length would not do.
    EXPECT_FALSE(SameSecret("ab", "abc"));
    EXPECT_FALSE(SameSecret("abcd", "abc"));
    EXPECT_FALSE(SameSecret("", "abc"));
    // The explicit length is needed, since a view built from the bare literal would end at the
    // zero byte and hold just "a".
    EXPECT_TRUE(SameSecret(std::string_view("a\0c", 3), std::string_view("a\0c", 3)));
}

TEST(Routing, OverBudgetNamesTheLimit) {
    const http::Response busy = OverBudgetResponse(64);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.headers, "Content-Type: application/json\r\nRetry-After: 1\r\n");
    // The argument is the limit in megabytes and appears unchanged in the reply.
    EXPECT_NE(busy.text().find("64 MB"), std::string_view::npos);
    EXPECT_STREQ(http::StatusReason(503), "Service Unavailable");
    EXPECT_STREQ(http::StatusReason(401), "Unauthorized");
}
