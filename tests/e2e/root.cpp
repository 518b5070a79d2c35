// --root: Open, the content tools' re-reads and GetProcessAddress's search
// resolve every path beneath the root and refuse what leaves it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <filesystem>
#include <string>
#include <vector>

#include "support/loader_builder.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;
namespace fs = std::filesystem;

namespace {

// base/secret.dll and base/outside/secret.dll lie outside; base/root is the root.
struct Tree {
    // root is the folder handed to the server with --root, and secret is the full path of the DLL
    // lying just outside it, kept so tests can send it as an absolute path.
    std::string base, root, secret;
};

// The static local is filled by the first caller and then shared by every test in the process, so
// a test that changes the tree must put it back before it ends.
const Tree& TheTree() {
    static const Tree tree = [] {
        Tree t;
        t.base = TempDir() + "/confine";
        t.root = t.base + "/root";
        fs::create_directories(t.root + "/sub");
        fs::create_directories(t.base + "/outside");
        // One set of bytes serves inside.dll, sub/deep.dll and swap.dll, so asking any of them for
        // "Inside" gives the same answer.
        const Bytes dll = LoaderDll("inside.dll", {{"Inside", 0x1010}}).Build();
        WriteDll(t.root, "inside.dll", dll);
        WriteDll(t.root + "/sub", "deep.dll", dll);
        t.secret = WriteDll(t.base, "secret.dll", LoaderDll("secret.dll", {{"Secret", 0x1020}}).Build());
        WriteDll(t.base + "/outside", "secret.dll", LoaderDll("secret.dll", {{"Secret", 0x1020}}).Build());
        // A relative link target counts from the folder that holds the link: root/out.dll leads to
        // root/../secret.dll, which is base/secret.dll.
        fs::create_symlink("../secret.dll", t.root + "/out.dll");                // relative link out
        fs::create_symlink(t.secret, t.root + "/absout.dll");                    // absolute link out
        fs::create_symlink("loop2.dll", t.root + "/loop1.dll");                  // a loop
        fs::create_symlink("loop1.dll", t.root + "/loop2.dll");
        fs::create_symlink(t.base + "/outside", t.root + "/linkdir");            // a folder inside that points out
        fs::create_symlink("inside.dll", t.root + "/inlink.dll");                // a link that stays inside
        WriteDll(t.root, "swap.dll", dll);                                       // replaced by a link later
        return t;
    }();
    return tree;
}

// The paths that leave the root, as a client would send them.
std::vector<std::string> Escapes() {
    // Some entries catch one shortcut each. root + "/../secret.dll" begins with the root's own
    // path, so comparing prefixes would let it pass. "sub/../../secret.dll" goes one folder down
    // and two up. "linkdir/secret.dll" holds no ".." at all and leaves only through a link in the
    // middle of the path. "loop1.dll" never resolves to a file.
    const Tree& t = TheTree();
    return {"../secret.dll",
            "../../confine/secret.dll",
            "sub/../../secret.dll",
            "sub/../sub/../../secret.dll",
            t.secret,
            t.base + "/outside/secret.dll",
            t.root + "/../secret.dll",
            "/etc/passwd",
            "out.dll",
            "absout.dll",
            "loop1.dll",
            "linkdir/secret.dll",
            t.root + "/linkdir/secret.dll"};
}

// Open with the path as sent (no host-to-server path conversion).
HttpResponse RawCall(ServerProcess& server, const std::string& interface, const std::vector<std::string>& params) {
    // The parameters go out untouched, so a relative path reaches the server as relative and is
    // resolved there, not by the test.
    return server.Post(JsonRequest(interface, params));
}

// Links, loops, ".." and absolute paths share this one text, so a reply doesn't tell which rule
// turned the path away.
const std::string kOpenFailed = "{\"error\":\"Failed to open the file\"}";

// Cuts the number out of the reply as text, from behind the key to the next comma:
// "error_code_dec":126, gives "126". A reply without the key gives an empty string, which fails
// the comparison instead of throwing. If no comma follows, the count is huge and substr stops at
// the end of the body.
std::string ErrorCodeOf(const HttpResponse& r) {
    const std::string key = "\"error_code_dec\":";
    const auto at = r.body.find(key);
    if (at == std::string::npos) return "";
    return r.body.substr(at + key.size(), r.body.find(',', at) - at - key.size());
}

// The parameter names the way paths are resolved, "openat2" or "walk". It decides the environment
// in SetUp and is also the word looked for in the server's output. Each test gets a server of its
// own, so no open file carries over, while the tree on disk is shared.
class Root : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ONLY_ON_SERVER_PLATFORM(kLinux, "the Windows build checks the final path; its symlinks need privileges");
        std::vector<std::string> env;
        // Only the walk is asked for. For "openat2" nothing is set, and the server has to choose
        // it by itself.
        if (std::string(GetParam()) == "walk") env.push_back("TARNWICK_ROOT_RESOLVE=walk");
        server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--root", TheTree().root}, "", true, env);
        ASSERT_TRUE(server_->started());
        // Proves that the intended resolver is running. Without this check a server that chose the
        // other one could pass most tests, and one of the two would go untested.
        ASSERT_NE(server_->Output().find(std::string("(") + GetParam() + ")"), std::string::npos) << server_->Output();
    }
    std::unique_ptr<ServerProcess> server_;
};

}  // namespace

TEST_P(Root, EveryEscapeIsRefusedByOpen) {
    for (const std::string& path : Escapes()) {
        // A new Open for each path, with the path printed on failure, since the replies themselves
        // are identical.
        const HttpResponse r = RawCall(*server_, "Open", {path});
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_EQ(WithoutTimestamp(r.body), Envelope("error", kOpenFailed)) << path;
    }
}

TEST_P(Root, FilesInsideOpenByRelativeAndAbsolutePath) {
    const Tree& t = TheTree();
    // "./sub/../inside.dll" climbs but never leaves the root. It is the one entry on which the two
    // resolvers differ: openat2 opens it, the walk answers 400.
    for (const std::string& path : {std::string("inside.dll"), std::string("sub/deep.dll"), std::string("./sub/../inside.dll"),
                                    t.root + "/inside.dll", t.root + "/sub/deep.dll"}) {
        const HttpResponse r = RawCall(*server_, "Open", {path});
        if (std::string(GetParam()) == "walk" && path.find("..") != std::string::npos) {
            EXPECT_EQ(r.status, 400) << path << ": the walk refuses every \"..\"";
            continue;
        }
        EXPECT_EQ(r.status, 200) << path << " " << r.body;
        // HexASCII reads the file again by its path, so this shows that the later read also
        // resolves beneath the root, not just Open.
        EXPECT_EQ(RawCall(*server_, "HexASCII", {"0", "2"}).status, 200) << path;
    }
    // A symlink that stays inside: followed by openat2, refused by the walk.
    const HttpResponse link = RawCall(*server_, "Open", {"inlink.dll"});
    EXPECT_EQ(link.status, std::string(GetParam()) == "walk" ? 400 : 200) << link.body;
}

TEST_P(Root, AFileReplacedByALinkOutIsRefusedOnTheNextOpenAndReRead) {
    const Tree& t = TheTree();
    const std::string swap = t.root + "/swap.dll";
    // The file must open while it is still a regular file. The calls after the swap work on the
    // path that this Open left behind.
    ASSERT_EQ(RawCall(*server_, "Open", {"swap.dll"}).status, 200);
    // The name has to be free first, because create_symlink fails on an existing one.
    fs::remove(swap);
    fs::create_symlink("../secret.dll", swap);
    // The content tools read the file again by its path: refused now, and
    // FileBasicInfo shows nothing of the file the link points to.
    const HttpResponse dump = RawCall(*server_, "HexASCII", {"0", "16"});
    EXPECT_EQ(dump.status, 400) << dump.body;
    const HttpResponse info = RawCall(*server_, "FileBasicInfo", {});
    // These two texts are what the reply holds when the file can't be looked at. For a file that
    // is reached, the next test expects "file; " and a real time.
    EXPECT_NE(info.body.find("\"file_attributes\":\"read-only; hide; system; file; \""), std::string::npos) << info.body;
    EXPECT_NE(info.body.find("\"modify_time\":\"Get failed\""), std::string::npos) << info.body;
    const HttpResponse again = RawCall(*server_, "Open", {"swap.dll"});
    EXPECT_EQ(WithoutTimestamp(again.body), Envelope("error", kOpenFailed));
    // Removes the link itself, not its target, before writing, so that the new bytes can't land in
    // secret.dll. The second run of this test, with the other resolver, needs swap.dll as a
    // regular file again. The checks since the swap are EXPECTs, so a failed one doesn't skip this
    // step.
    fs::remove(swap);
    WriteDll(t.root, "swap.dll", LoaderDll("inside.dll", {{"Inside", 0x1010}}).Build());
}

// The server runs in another folder than the root: FileBasicInfo looks at
// the file Open read beneath the root, not at a name beside the server.
TEST_P(Root, FileBasicInfoShowsTheFileBeneathTheRoot) {
    const Tree& t = TheTree();
    const std::time_t modified = 1262401445;  // 2010-01-02 03:04:05 UTC
    // The first entry is the access time, the second the modification time that the reply shows.
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (t.root + "/sub/deep.dll").c_str(), times, 0), 0);
    // If the test ran inside the root, a lookup of "sub/deep.dll" in the current folder could find
    // the file too, and the test would prove nothing.
    ASSERT_NE(fs::current_path(), fs::path(t.root));
    char expected[32];
    std::tm local{};
    ASSERT_NE(localtime_r(&modified, &local), nullptr);
    // The expected text is in local time, so the test holds in any time zone that it shares with
    // the server. It takes 19 characters and the terminator, which fit the 32 bytes.
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);

    ASSERT_EQ(RawCall(*server_, "Open", {"sub/deep.dll"}).status, 200);
    const HttpResponse info = RawCall(*server_, "FileBasicInfo", {});
    EXPECT_NE(info.body.find("\"modify_time\":\"" + std::string(expected) + "\""), std::string::npos) << info.body;
    EXPECT_NE(info.body.find("\"file_attributes\":\"file; \""), std::string::npos) << info.body;
}

TEST_P(Root, GetProcessAddressRefusesEscapesWithAccessDenied) {
    for (const std::string& path : Escapes()) {
        const HttpResponse r = RawCall(*server_, "GetProcessAddress", {path, "Secret"});
        // A refused lookup is still a successful request: the status is 200 and the failure shows
        // only in the error code, where 5 is the Windows code for access denied and 126 for module
        // not found.
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(ErrorCodeOf(r), "5") << path << " " << r.body;
    }
    // Names without a folder: searched in the root only.
    EXPECT_EQ(ErrorCodeOf(RawCall(*server_, "GetProcessAddress", {"out", "Secret"})), "5");
    EXPECT_EQ(ErrorCodeOf(RawCall(*server_, "GetProcessAddress", {"absout.dll", "Secret"})), "5");
    // base/secret.dll exists one folder above, yet a bare name isn't looked for there, so the
    // answer is "not found" and not "denied".
    EXPECT_EQ(ErrorCodeOf(RawCall(*server_, "GetProcessAddress", {"secret.dll", "Secret"})), "126");
    EXPECT_EQ(ErrorCodeOf(RawCall(*server_, "GetProcessAddress", {"kernel32.dll", "GetProcAddress"})), "126");
    // Outside names that do not exist are refused the same way: nothing tells
    // whether a file outside the root exists.
    EXPECT_EQ(ErrorCodeOf(RawCall(*server_, "GetProcessAddress", {"../no-such.dll", "X"})), "5");
    EXPECT_EQ(ErrorCodeOf(RawCall(*server_, "GetProcessAddress", {"/etc/no-such.dll", "X"})), "5");
}

TEST_P(Root, GetProcessAddressFindsFilesInside) {
    const Tree& t = TheTree();
    // "inside" has no extension and "INSIDE.DLL" differs in case from the file on disk, so the
    // search must add ".dll" and ignore case even on a case-sensitive file system.
    for (const std::string& name : {std::string("inside"), std::string("INSIDE.DLL"), std::string("sub/deep.dll"),
                                    t.root + "/inside.dll"}) {
        const HttpResponse r = RawCall(*server_, "GetProcessAddress", {name, "Inside"});
        EXPECT_EQ(r.status, 200) << name;
        EXPECT_NE(r.body.find("\"success\":true"), std::string::npos) << name << " " << r.body;
    }
}

// The last argument puts the resolver's name into the test name in place of an index. gtest
// accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Resolve, Root, ::testing::Values("openat2", "walk"),
                         [](const auto& info) { return std::string(info.param); });

TEST(RootOption, AMissingRootStopsTheStartWithStatusTwo) {
    ServerProcess server({"--root", ServerPath(TempDir() + "/no-such-root")}, "", false);
    // The server must end by itself within the five seconds; its exit status is the value
    // compared.
    EXPECT_EQ(server.Wait(5000), 2);
    EXPECT_NE(server.Output().find("--root"), std::string::npos);
}

TEST(RootOption, WithoutARootPathsAreUsedAsGiven) {
    ONLY_ON_SERVER_PLATFORM(kLinux, "POSIX paths");
    ServerProcess server;
    ASSERT_TRUE(server.started());
    // The same file and link are refused in the tests above, so the refusals there come from
    // --root and not from the files.
    EXPECT_EQ(RawCall(server, "Open", {TheTree().secret}).status, 200);
    EXPECT_EQ(RawCall(server, "Open", {TheTree().root + "/out.dll"}).status, 200);
}

// The same rules on every build (the Windows build under Wine too), without
// symlinks: Wine shows a host symlink as the file it points to.
TEST(RootOption, DotDotAndOutsidePathsAreRefusedOnEveryBuild) {
    const Tree& t = TheTree();
    ServerProcess server({"--root", ServerPath(t.root)});
    ASSERT_TRUE(server.started());
    EXPECT_EQ(RawCall(server, "Open", {"inside.dll"}).status, 200);
    EXPECT_EQ(RawCall(server, "HexASCII", {"0", "2"}).status, 200);
    // Absolute paths pass through ServerPath because the server may know a host file under another
    // name. Relative ones need no conversion.
    EXPECT_EQ(RawCall(server, "Open", {ServerPath(t.root + "/sub/deep.dll")}).status, 200);
    for (const std::string& path : {std::string("../secret.dll"), std::string("sub/../../secret.dll"),
                                    ServerPath(t.secret), ServerPath(t.base + "/outside/secret.dll")}) {
        const HttpResponse r = RawCall(server, "Open", {path});
        EXPECT_EQ(WithoutTimestamp(r.body), Envelope("error", kOpenFailed)) << path;
        EXPECT_EQ(ErrorCodeOf(RawCall(server, "GetProcessAddress", {path, "Secret"})), "5") << path;
    }
    EXPECT_EQ(ErrorCodeOf(RawCall(server, "GetProcessAddress", {"../no-such.dll", "X"})), "5");
    EXPECT_EQ(ErrorCodeOf(RawCall(server, "GetProcessAddress", {"secret.dll", "Secret"})), "126");
    const HttpResponse inside = RawCall(server, "GetProcessAddress", {"inside", "Inside"});
    EXPECT_NE(inside.body.find("\"success\":true"), std::string::npos) << inside.body;
}
