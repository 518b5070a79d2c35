/*
 * Runs real server processes and checks their console output and exit codes at startup and
 * shutdown. One case follows a normal run from banner to interrupt, the other a start on a port
 * that is already taken. Banner text is compared as raw code page 936 bytes, so the escaped
 * constants must match the output byte for byte.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

// Banner labels in code page 936.
constexpr char kListenLabel[] = "[\xBC\xE0\xCC\xFD\xB5\xD8\xD6\xB7]";      // [监听地址]
// A \x escape takes in every hex digit that follows it; the closing bracket is not one, so it ends
// the last escape.
constexpr char kBuildDateLabel[] = "[\xB1\xE0\xD2\xEB\xC8\xD5\xC6\xDA]";   // [编译日期]
constexpr char kFormatLine[] = "[\xBD\xE2\xCE\xF6\xB8\xF1\xCA\xBD] Windows x64 Server (PE32+)\n";
// The space before the newline is part of the expected output.
constexpr char kVersionLine[] = "[\xB5\xB1\xC7\xB0\xB0\xE6\xB1\xBE] 4.0.0 \n";

}  // namespace

TEST(StartupShutdown, BannerEndsWithTheListenLineAndCtrlCExitsZeroWithAFileOpen) {
    ServerProcess server;
    ASSERT_TRUE(server.started());
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x10, 0x400, 0x200, 0x60000020);
    ASSERT_EQ(server.Call("Open", {WriteTempFile(pe.Build(), "open_at_exit.exe")}).status, 200);

    const std::string listen_line =
        std::string(kListenLabel) + " http://127.0.0.1:" + std::to_string(server.port()) + "\n\n";
    std::string output = server.Output();
    const size_t build_date = output.find(kBuildDateLabel);
    ASSERT_NE(build_date, std::string::npos) << output;
    const size_t format = output.find(kFormatLine);
    const size_t version = output.find(kVersionLine);
    const size_t listen = output.find(listen_line);
    ASSERT_NE(listen, std::string::npos) << output;
    // Format and version need no assertion of their own: find gives npos, the largest value, for a
    // missing line, and one of these comparisons then fails.
    EXPECT_LT(build_date, format);
    EXPECT_LT(format, version);
    EXPECT_LT(version, listen);

    EXPECT_EQ(server.Stop(SIGINT), 0);
    // Read again after the exit, because the earlier copy lacks the shutdown messages.
    output = server.Output();
    // Nothing of the banner follows the listen line; the HTTP kit reports
    // the closed connections at shutdown.
    EXPECT_EQ(output.find(kListenLabel, listen + 1), std::string::npos);
    EXPECT_NE(output.find("all connections closed", listen), std::string::npos) << output;
}

TEST(StartupShutdown, PortInUseExitsOneWithoutBanner) {
    ServerProcess first;
    ASSERT_TRUE(first.started());
    // Takes the first server's port on purpose, so failing to start is the expected result.
    ServerProcess second({}, "http://127.0.0.1:" + std::to_string(first.port()), /*expect_start=*/false);
    EXPECT_EQ(second.Wait(20000), 1);
    const std::string output = second.Output();
    EXPECT_EQ(output.find(kListenLabel), std::string::npos) << output;
    EXPECT_EQ(output.find(kBuildDateLabel), std::string::npos) << output;
    // The first server is unaffected.
    EXPECT_EQ(first.Call("AddCalculator", {"1", "2"}).status, 200);
}
