// Start-up, the banner and shutdown of the real server process.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {
// The banner's labels in code page 936 (as stored) and in UTF-8.
struct Labels {
    std::string listen, date, format_line, version_line;
};
const Labels kCp936Labels = {"[\xBC\xE0\xCC\xFD\xB5\xD8\xD6\xB7] ", "[\xB1\xE0\xD2\xEB\xC8\xD5\xC6\xDA] ",
                             "[\xBD\xE2\xCE\xF6\xB8\xF1\xCA\xBD] Windows x64 Server (PE32+)\n",
                             "[\xB5\xB1\xC7\xB0\xB0\xE6\xB1\xBE] 4.0.0 \n"};
const Labels kUtf8Labels = {"[\u76D1\u542C\u5730\u5740] ", "[\u7F16\u8BD1\u65E5\u671F] ",
                            "[\u89E3\u6790\u683C\u5F0F] Windows x64 Server (PE32+)\n",
                            "[\u5F53\u524D\u7248\u672C] 4.0.0 \n"};

// The banner lines, in order, before the listen line and an empty line.
void ExpectBanner(ServerProcess& server, const Labels& labels) {
    const std::string out = server.Output();
    const std::string listen = labels.listen + "http://127.0.0.1:" + std::to_string(server.port()) + "\n\n";
    EXPECT_NE(out.find(listen), std::string::npos) << out;
    const auto date_at = out.find(labels.date), format_at = out.find(labels.format_line),
               version_at = out.find(labels.version_line), listen_at = out.find(listen);
    ASSERT_NE(date_at, std::string::npos) << out;
    EXPECT_LT(date_at, format_at);
    EXPECT_LT(format_at, version_at);
    EXPECT_LT(version_at, listen_at);
    // The first line (the listener's) names the port in use too, not the port 0 asked for.
    EXPECT_EQ(out.find(":0\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" listening on http://127.0.0.1:" + std::to_string(server.port()) + "\n"), std::string::npos) << out;
}
}  // namespace

// The Windows build writes the banner in code page 936; the Linux build in
// the terminal's character set: UTF-8 when the locale says so, code page 936
// as stored when the locale's set cannot show it (the "C" locale's ASCII).
TEST(Lifecycle, BannerEndsWithTheListenLineAndAnEmptyLine) {
    for (const char* locale : {"C.UTF-8", "C"}) {
        ServerProcess server({}, "", true, {std::string("LC_ALL=") + locale});
        ASSERT_TRUE(server.started());
        const bool utf8 = TargetPlatform() == ServerPlatform::kLinux && std::string(locale) == "C.UTF-8";
        ExpectBanner(server, utf8 ? kUtf8Labels : kCp936Labels);
        EXPECT_EQ(server.Stop(SIGINT), 0);
    }
}

TEST(Lifecycle, InterruptWhileAFileIsOpenExitsWithZero) {
    ServerProcess server;
    ASSERT_TRUE(server.started());
    PeBuilder pe;
    const std::string path = WriteTempFile(pe.Build());
    ASSERT_EQ(server.Call("Open", {path}).status, 200);
    EXPECT_EQ(server.Stop(SIGINT, 3000), 0);
    EXPECT_NE(server.Output().find("all connections closed"), std::string::npos);
}

TEST(Lifecycle, TerminateStopsLikeInterrupt) {
    ONLY_ON_SERVER_PLATFORM(kLinux, "SIGTERM is a POSIX request; a Windows console program only gets Ctrl+C");
    ServerProcess server;
    ASSERT_TRUE(server.started());
    EXPECT_EQ(server.Stop(SIGTERM, 3000), 0);
}

TEST(Lifecycle, PortInUseExitsWithOneAndNoBanner) {
    ServerProcess first;
    ASSERT_TRUE(first.started());
    ServerProcess second({}, "http://127.0.0.1:" + std::to_string(first.port()), false);
    EXPECT_EQ(second.Wait(10000), 1);
    const std::string out = second.Output();
    EXPECT_EQ(out.find(kCp936Labels.listen), std::string::npos) << out;
    EXPECT_EQ(out.find(kUtf8Labels.listen), std::string::npos) << out;
    EXPECT_EQ(out.find("Windows x64 Server"), std::string::npos) << out;
    EXPECT_EQ(first.Request("GET", "/").status, 200);
}

TEST(Lifecycle, CommandLine) {
    ServerProcess unknown({"--bogus"}, "", false);
    EXPECT_EQ(unknown.Wait(5000), 2);
    EXPECT_NE(unknown.Output().find("unknown option"), std::string::npos);
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--max-connections", "0"},
                                                {"--max-connections", "65537"}, {"--max-connections"},
                                                {"--allow-host", ""}, {"--allow-host"}}) {
        ServerProcess refused(bad, "", false);
        EXPECT_EQ(refused.Wait(5000), 2) << bad[0];
    }
    ServerProcess help({"--help"}, "", false);
    EXPECT_EQ(help.Wait(5000), 0);
    EXPECT_NE(help.Output().find("--listen URL"), std::string::npos);
    EXPECT_NE(help.Output().find("--max-connections N"), std::string::npos);
    EXPECT_NE(help.Output().find("--allow-host NAME"), std::string::npos);
    // Each option is described once, also one that applies to the server and the batch mode alike.
    std::set<std::string> described;
    std::istringstream lines(help.Output());
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("  --")) continue;
        const std::string option = line.substr(2, line.find(' ', 2) - 2);
        EXPECT_TRUE(described.insert(option).second) << option << " is described twice";
    }
    EXPECT_TRUE(described.contains("--workers"));
    ServerProcess version({"--version"}, "", false);
    EXPECT_EQ(version.Wait(5000), 0);
    EXPECT_NE(version.Output().find("4.0.0"), std::string::npos);
}
