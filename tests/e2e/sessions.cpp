// Sessions: the Tarnwick-Session header gives each client its own opened
// file; requests without it share the default one.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

constexpr char kNotOpened[] = "PE file is not opened, please call open first";
constexpr char kBadSession[] =
    "{\"status\":\"error\",\"error\":\"Invalid Tarnwick-Session header: 1 to 64 characters from A-Z a-z 0-9 . _ -\"}";

std::string SessionHeader(const std::string& token) { return "Tarnwick-Session: " + token + "\r\n"; }

// Distinct small files: `index` + 1 sections with their own names and stamps.
std::string Fixture(int index, int64_t file_size = -1) {
    PeBuilder pe;
    pe.file.TimeDateStamp = 0x60000000u + static_cast<uint32_t>(index);
    for (int i = 0; i <= index; ++i) {
        const uint32_t rva = 0x1000u * static_cast<uint32_t>(i + 1);
        pe.AddSection(".s" + std::to_string(index) + std::to_string(i), rva, 0x100, 0x400 + 0x200u * static_cast<uint32_t>(i),
                      0x200, 0x60000020);
    }
    pe.file_size = file_size;
    return WriteTempFile(pe.Build(), "file" + std::to_string(index) + "_" + std::to_string(file_size) + ".exe");
}

// Reports whose replies depend only on the file (FileBasicInfo shows where
// the bytes lie in memory, which differs from one Open to the next).
struct Report {
    std::string interface;
    std::vector<std::string> params;
};
const std::vector<Report> kReports = {
    {"Hashes", {}}, {"Section", {}}, {"NtHead", {}}, {"HexASCII", {"0x80", "64"}}, {"RVAToFOA", {"0x1010"}},
};

// Each report's reply (without its timestamp) for `path` opened alone in the
// default session of `server`, which is left with no file open.
std::vector<std::string> AloneReplies(const ServerProcess& server, const std::string& path) {
    EXPECT_EQ(server.Call("Open", {path}).status, 200);
    std::vector<std::string> replies;
    for (const Report& report : kReports) replies.push_back(WithoutTimestamp(server.Call(report.interface, report.params).body));
    EXPECT_EQ(server.Call("Close").status, 200);
    return replies;
}

// The replies of the same reports in session `token` ("" for none).
std::vector<std::string> RepliesIn(const ServerProcess& server, const std::string& token) {
    std::vector<std::string> replies;
    for (const Report& report : kReports)
        replies.push_back(WithoutTimestamp(
            server.Call(report.interface, report.params, token.empty() ? "" : SessionHeader(token)).body));
    return replies;
}

}  // namespace

TEST(Sessions, EachSessionReadsItsOwnFileAndTheDefaultIsUnaffected) {
    ServerProcess server;
    const std::string a = Fixture(0), b = Fixture(1), c = Fixture(2);
    const auto alone_a = AloneReplies(server, a), alone_b = AloneReplies(server, b), alone_c = AloneReplies(server, c);
    ASSERT_NE(alone_a, alone_b);

    ASSERT_EQ(server.Call("Open", {c}).status, 200);  // the default session's file
    const HttpResponse opened = server.Call("Open", {a}, SessionHeader("alpha"));
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_NE(opened.headers.find("\r\nTarnwick-Session: alpha\r\n"), std::string::npos) << opened.headers;
    ASSERT_EQ(server.Call("Open", {b}, SessionHeader("beta")).status, 200);

    // Interleaved, report by report.
    for (size_t i = 0; i < kReports.size(); ++i) {
        const Report& report = kReports[i];
        EXPECT_EQ(WithoutTimestamp(server.Call(report.interface, report.params, SessionHeader("alpha")).body), alone_a[i]);
        EXPECT_EQ(WithoutTimestamp(server.Call(report.interface, report.params).body), alone_c[i]);
        EXPECT_EQ(WithoutTimestamp(server.Call(report.interface, report.params, SessionHeader("beta")).body), alone_b[i]);
    }

    // Close in one session leaves the others open; a token with no session
    // reads no file and creates none.
    EXPECT_EQ(server.Call("Close", {}, SessionHeader("alpha")).status, 200);
    EXPECT_NE(server.Call("Section", {}, SessionHeader("alpha")).body.find(kNotOpened), std::string::npos);
    EXPECT_NE(server.Call("Section", {}, SessionHeader("never-opened")).body.find(kNotOpened), std::string::npos);
    EXPECT_EQ(server.Call("Close", {}, SessionHeader("never-opened")).status, 400);
    EXPECT_EQ(RepliesIn(server, "beta"), alone_b);
    EXPECT_EQ(RepliesIn(server, ""), alone_c);

    // Closing the default file leaves the sessions alone, and the reverse.
    EXPECT_EQ(server.Call("Close").status, 200);
    EXPECT_EQ(RepliesIn(server, "beta"), alone_b);
}

TEST(Sessions, MalformedTokensGet400AndValidOnesAreEchoedEverywhere) {
    ServerProcess server;
    const std::string longest(64, 'x');
    const std::string too_long(65, 'x');
    for (const std::string& bad : {std::string(), too_long, std::string("a b"), std::string("a/b"),
                                   std::string("a:b"), std::string("caf\xC3\xA9"), std::string("x;y")}) {
        const HttpResponse r = server.Call("Section", {}, "Tarnwick-Session: " + bad + "\r\n");
        EXPECT_EQ(r.status, 400) << "token '" << bad << "'";
        EXPECT_EQ(r.body, kBadSession) << "token '" << bad << "'";
        EXPECT_EQ(r.headers.find("Tarnwick-Session"), std::string::npos) << r.headers;
    }
    // Stateless interfaces, GET / and every reply status echo a valid token.
    const std::string echo = "\r\nTarnwick-Session: " + longest + "\r\n";
    for (const HttpResponse& r : {server.Call("AddCalculator", {"1", "2"}, SessionHeader(longest)),
                                  server.Request("GET", "/", "", SessionHeader(longest)),
                                  server.Call("Section", {}, SessionHeader(longest)),
                                  server.Request("GET", "/nothing", "", SessionHeader(longest))})
        EXPECT_NE(r.headers.find(echo), std::string::npos) << r.status << r.headers;
    EXPECT_EQ(server.Call("Section", {}, SessionHeader("A-z.0_9")).status, 400);  // valid token, no file open
    // Without the header nothing is echoed.
    EXPECT_EQ(server.Call("AddCalculator", {"1", "2"}).headers.find("Tarnwick-Session"), std::string::npos);
}

TEST(Sessions, IdleTimeoutReleasesASessionsFileButNotTheDefaultOne) {
    ServerProcess server({"--session-idle-timeout", "1"});
    const std::string path = Fixture(0);
    ASSERT_EQ(server.Call("Open", {path}, SessionHeader("idle")).status, 200);
    ASSERT_EQ(server.Call("Open", {path}).status, 200);
    EXPECT_EQ(server.Call("Section", {}, SessionHeader("idle")).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const HttpResponse expired = server.Call("Section", {}, SessionHeader("idle"));
    EXPECT_EQ(expired.status, 400);
    EXPECT_NE(expired.body.find(kNotOpened), std::string::npos) << expired.body;
    EXPECT_EQ(server.Call("Section").status, 200);
}

TEST(Sessions, TheCapAnswers503AndASlotIsFreedWhenASessionEnds) {
    ServerProcess server({"--max-sessions", "2"});
    const std::string path = Fixture(0);
    ASSERT_EQ(server.Call("Open", {path}, SessionHeader("s1")).status, 200);
    ASSERT_EQ(server.Call("Open", {path}, SessionHeader("s2")).status, 200);
    const HttpResponse full = server.Call("Open", {path}, SessionHeader("s3"));
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.body,
              "{\"status\":\"error\",\"error\":\"Too many sessions: 2 sessions hold an open file (--max-sessions); "
              "close one or retry later\"}");
    EXPECT_NE(full.headers.find("Tarnwick-Session: s3"), std::string::npos);
    // Open again in a session that has one, and in the default session, still works.
    EXPECT_EQ(server.Call("Open", {path}, SessionHeader("s2")).status, 200);
    EXPECT_EQ(server.Call("Open", {path}).status, 200);

    ASSERT_EQ(server.Call("Close", {}, SessionHeader("s1")).status, 200);
    // A failed Open takes no slot; a good one takes the freed slot.
    EXPECT_EQ(server.Call("Open", {TempDir() + "/missing.exe"}, SessionHeader("s3")).status, 400);
    EXPECT_EQ(server.Call("Open", {path}, SessionHeader("s3")).status, 200);
    EXPECT_EQ(server.Call("Open", {path}, SessionHeader("s4")).status, 503);
    // A failed Open in an existing session ends it.
    EXPECT_EQ(server.Call("Open", {TempDir() + "/missing.exe"}, SessionHeader("s2")).status, 400);
    EXPECT_EQ(server.Call("Open", {path}, SessionHeader("s4")).status, 200);
}

TEST(Sessions, SessionFilesCountAgainstTheReplyMemoryBudget) {
    ServerProcess server({"--max-reply-memory", "1"});
    const std::string small = Fixture(2, 80 * 1024), big = Fixture(0, 600 * 1024), bigger = Fixture(1, 2 * 1024 * 1024);
    const std::vector<std::string> hex = {"0", "60000"};  // a reply of some 300 KB
    const std::string busy =
        "{\"status\":\"error\",\"error\":\"Server busy: the files open in sessions would exceed the memory budget "
        "of 1 MB (--max-reply-memory); close a session or retry later\"}";

    // The default session's file counts too: the reply fits beside a small
    // file, not beside a large one, nor does a second large file; a file
    // alone over the budget is refused there as one over --max-file-size.
    ASSERT_EQ(server.Call("Open", {small}).status, 200);
    EXPECT_EQ(server.Call("HexASCII", hex).status, 200);
    ASSERT_EQ(server.Call("Open", {big}).status, 200);
    EXPECT_EQ(server.Call("HexASCII", hex).status, 503);
    const HttpResponse beside_default = server.Call("Open", {big}, SessionHeader("one"));
    EXPECT_EQ(beside_default.status, 503);
    EXPECT_EQ(beside_default.body, busy);
    const HttpResponse too_large = server.Call("Open", {bigger});
    EXPECT_EQ(too_large.status, 400);
    EXPECT_EQ(WithoutTimestamp(too_large.body), Envelope("error", "{\"error\":\"Failed to open the file\"}"));

    ASSERT_EQ(server.Call("Open", {big}, SessionHeader("one")).status, 200);
    const HttpResponse over = server.Call("Open", {big}, SessionHeader("two"));
    EXPECT_EQ(over.status, 503);
    EXPECT_EQ(over.body, busy);
    EXPECT_EQ(server.Call("Open", {big}).status, 400);  // in the default session: too large beside "one"
    EXPECT_EQ(server.Call("Open", {bigger}, SessionHeader("one")).status, 503);  // alone over the budget
    // The reply that fitted before no longer fits beside the session's file.
    ASSERT_EQ(server.Call("Open", {big}, SessionHeader("one")).status, 200);
    ASSERT_EQ(server.Call("Open", {small}).status, 200);
    EXPECT_EQ(server.Call("HexASCII", hex).status, 503);

    ASSERT_EQ(server.Call("Close", {}, SessionHeader("one")).status, 200);
    EXPECT_EQ(server.Call("HexASCII", hex).status, 200);
    EXPECT_EQ(server.Call("Open", {big}, SessionHeader("two")).status, 200);
}

TEST(Sessions, ThirtyTwoConcurrentClientsGetTheRepliesOfOneClientAlone) {
    constexpr int kClients = 32, kFiles = 4, kRounds = 3;
    ServerProcess server({"--max-sessions", "32"});
    std::vector<std::string> files;
    std::vector<std::vector<std::string>> alone;
    for (int i = 0; i < kFiles; ++i) {
        files.push_back(Fixture(i));
        alone.push_back(AloneReplies(server, files.back()));
    }

    std::vector<std::string> faults(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            const std::string token = "client-" + std::to_string(c);
            const int file = c % kFiles;
            if (server.Call("Open", {files[static_cast<size_t>(file)]}, SessionHeader(token)).status != 200) {
                faults[static_cast<size_t>(c)] = "Open failed";
                return;
            }
            for (int round = 0; round < kRounds; ++round)
                if (RepliesIn(server, token) != alone[static_cast<size_t>(file)])
                    faults[static_cast<size_t>(c)] = "round " + std::to_string(round) + " differs";
        });
    for (std::thread& client : clients) client.join();
    for (int c = 0; c < kClients; ++c) EXPECT_EQ(faults[static_cast<size_t>(c)], "") << "client " << c;

    // All 32 sessions are still open: the 33rd is refused.
    EXPECT_EQ(server.Call("Open", {files[0]}, SessionHeader("client-32")).status, 503);
}
