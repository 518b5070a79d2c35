// FileCheck: what lies at a path, looked at as Open would, with the reason a
// client shows under a failed Open; beneath --root it reveals nothing outside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/pe_builder.h"
#include "support/server_process.h"
#include "support/target_platform.h"

using namespace tarnwick::test;
namespace fs = std::filesystem;

namespace {

// File offset of e_lfanew, the 32-bit field of the DOS header that holds the file offset of the PE
// signature.
constexpr uint32_t kLfanewAt = 0x3C;
// Added to e_lfanew, this gives the optional header, whose first two bytes are the magic: with
// e_lfanew 0x80 the magic lies at 0x98.
constexpr uint32_t kMagicAfterSignature = 4 + 20;  // the PE signature and the file header

// Copies the field out, since a byte buffer promises no alignment for a 32-bit read. The image
// must hold at least 0x40 bytes; the size is not checked here.
uint32_t Lfanew(const Bytes& bytes) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + kLfanewAt, sizeof value);
    return value;
}

// The image is taken by value, as in the two helpers below, so one valid image can be the base of
// many variants. The place of the write follows e_lfanew, which must still point at real headers.
Bytes WithMagic(Bytes bytes, uint16_t magic) {
    std::memcpy(bytes.data() + Lfanew(bytes) + kMagicAfterSignature, &magic, sizeof magic);
    return bytes;
}

// Spoils only the first byte of the signature. MZ and e_lfanew stay valid, so the check gets as
// far as the signature before it finds a fault.
Bytes WithoutPeSignature(Bytes bytes) {
    bytes[Lfanew(bytes)] = 'X';
    return bytes;
}

// Only the pointer changes; the headers stay where they were, so a reader that follows e_lfanew no
// longer reaches them.
Bytes WithLfanew(Bytes bytes, uint32_t lfanew) {
    std::memcpy(bytes.data() + kLfanewAt, &lfanew, sizeof lfanew);
    return bytes;
}

// Sends the path as it is given. A path made on the test's side goes through ServerPath first
// where the server may know it by another name.
HttpResponse Check(const ServerProcess& server, const std::string& path) {
    return server.Post(JsonRequest("FileCheck", {path}));
}

// Takes the text from behind the key up to the next quote, so it suits only reasons without a
// quote in them. A reply without a reason gives "", which then fails the comparison with the
// expected text.
std::string Reason(const std::string& body) {
    const std::string key = "\"reason\":\"";
    const auto at = body.find(key);
    if (at == std::string::npos) return "";
    return body.substr(at + key.size(), body.find('"', at + key.size()) - at - key.size());
}

// The fragments are searched for in the raw reply, so a fragment with several fields fixes their
// order as well as their values. The reason is compared whole.
struct Case {
    const char* name;
    std::string path;  // as the server names it
    std::vector<std::string> fragments;
    const char* reason;
};

}  // namespace

// Most rows start from one valid PE32+ image and change a single thing, so that each reply ends at
// a different step of the check.
TEST(FileCheck, EachKindOfPathGetsItsFactsAndReason) {
    ServerProcess server;
    const Bytes pe = PeBuilder().Build();
    const std::string folder = TempDir() + "/file_check_folder";
    fs::create_directories(folder);
    // All files are written while this table is built, before the first request, hence a file name
    // of its own for each. The e_lfanew of 0x7FFFFFF0 lies far past the end of the image, and the
    // magic 0x10B is the 267 expected in optional_magic_dec.
    const std::vector<Case> cases = {
        {"missing", ServerPath(TempDir() + "/no-such-file.exe"), {"\"inside_root\":true,\"exists\":false,"},
         "The path does not exist on the server's machine"},
        {"directory", ServerPath(folder), {"\"exists\":true,\"type\":\"directory\","}, "The path is a directory, not a file"},
        {"empty", ServerPath(WriteTempFile({}, "fc_empty.exe")), {"\"readable\":true,", "\"size_dec\":0,"},
         "The file is empty"},
        {"text", ServerPath(WriteTempFile({'h', 'e', 'l', 'l', 'o'}, "fc_text.exe")), {"\"mz_signature\":false,"},
         "The file does not start with the MZ signature: not a Windows executable"},
        {"no PE signature", ServerPath(WriteTempFile(WithoutPeSignature(pe), "fc_nosig.exe")),
         {"\"mz_signature\":true,", "\"pe_signature\":false,"},
         "The file has an MZ header but no PE signature where e_lfanew points"},
        {"e_lfanew past the end", ServerPath(WriteTempFile(WithLfanew(pe, 0x7FFFFFF0), "fc_far.exe")),
         {"\"mz_signature\":true,"}, "The file ends inside its PE headers"},
        {"PE32", ServerPath(WriteTempFile(WithMagic(pe, 0x10B), "fc_pe32.exe")),
         {"\"optional_magic_dec\":267,\"optional_magic_desc\":\"PE32\",", "\"opens\":false,"},
         "The file is a PE32 (32-bit) file, not PE32+ (64-bit); this server opens those only when started with --pe32"},
        {"ROM magic", ServerPath(WriteTempFile(WithMagic(pe, 0x107), "fc_rom.exe")), {"\"optional_magic_desc\":\"unknown\","},
         "The optional header magic is neither PE32 (0x10b) nor PE32+ (0x20b)"},
        {"PE32+", ServerPath(WriteTempFile(pe, "fc_ok.exe")),
         {"\"type\":\"file\",\"readable\":true,", "\"optional_magic_desc\":\"PE32+\",\"opens\":true,"},
         "The file has PE32+ headers"},
    };
    // Every row expects status 200: a path that cannot be opened is a finding of the check, not a
    // failed request.
    for (const Case& c : cases) {
        const HttpResponse reply = Check(server, c.path);
        EXPECT_EQ(reply.status, 200) << c.name;
        EXPECT_EQ(Reason(reply.body), c.reason) << c.name << ": " << reply.body;
        for (const std::string& fragment : c.fragments)
            EXPECT_NE(reply.body.find(fragment), std::string::npos) << c.name << ": " << fragment << "\n" << reply.body;
    }
    // The check opens nothing for the session: the shared file stays as it was.
    EXPECT_EQ(server.Call("Section").status, 400);
    // Exactly one non-empty path is accepted. The first element spells out its type because the
    // bare braces after it give the compiler nothing to deduce the list's type from.
    for (const std::vector<std::string>& params : {std::vector<std::string>{}, {""}, {"a", "b"}})
        EXPECT_EQ(server.Post(JsonRequest("FileCheck", params)).body, "{\"status\":\"error\",\"error\":\"Invalid parameters\"}");
}

// The same altered image as in the PE32 row above; only the server's option differs, and with it
// both the reason and "opens".
TEST(FileCheck, APe32FileOpensWhenTheServerTakesThem) {
    ServerProcess server({"--pe32"});
    const HttpResponse reply = Check(server, ServerPath(WriteTempFile(WithMagic(PeBuilder().Build(), 0x10B), "fc_pe32_on.exe")));
    EXPECT_EQ(Reason(reply.body), "The file has PE32 (32-bit) headers, which this server opens (--pe32)") << reply.body;
    EXPECT_NE(reply.body.find("\"opens\":true,"), std::string::npos) << reply.body;
}

TEST(FileCheck, AFifoIsNotARegularFileAndALargeFileIsOverTheLimit) {
    ONLY_ON_SERVER_PLATFORM(kLinux, "FIFOs are a POSIX kind of file");
    ServerProcess server({"--max-file-size", "1"});
    const std::string fifo = TempDir() + "/fc_fifo";
    // mkfifo fails if anything already lies at the path, so a leftover goes first. Removing a path
    // that does not exist is no error.
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Nothing ever writes to this FIFO, and an ordinary open for reading would wait for a writer,
    // so getting a reply at all is part of the test.
    const HttpResponse kind = Check(server, fifo);  // answered at once: opening never blocks
    EXPECT_EQ(Reason(kind.body), "The path is not a regular file (a device, FIFO or socket)") << kind.body;
    EXPECT_NE(kind.body.find("\"type\":\"other\""), std::string::npos) << kind.body;

    PeBuilder big;
    // 2 * 1024 * 1024 is the 2097152 expected in size_dec: the size is reported although the file
    // is over the limit.
    big.file_size = 2 * 1024 * 1024;
    const HttpResponse large = Check(server, WriteTempFile(big.Build(), "fc_big.exe"));
    EXPECT_EQ(Reason(large.body), "The file is larger than --max-file-size") << large.body;
    EXPECT_NE(large.body.find("\"size_dec\":2097152,"), std::string::npos) << large.body;
}

TEST(FileCheck, BeneathARootAPathOutsideRevealsNothingButThat) {
    ONLY_ON_SERVER_PLATFORM(kLinux, "the Windows build's root is checked by the Root tests");
    const std::string base = TempDir() + "/fc_confine", root = base + "/root";
    fs::create_directories(root);
    const Bytes pe = PeBuilder().Build();
    WriteTempFile(pe, "fc_confine/root/inside.exe");
    WriteTempFile(pe, "fc_confine/secret.exe");
    // Takes away a link left at this path, because create_symlink throws if the name exists. It
    // removes the link itself, not the file it points to.
    fs::remove(root + "/out.exe");
    // A relative target counts from the link's own directory, so this one leads to secret.exe
    // beside the root: a path inside by its spelling and outside by what it names.
    fs::create_symlink("../secret.exe", root + "/out.exe");
    ServerProcess server({"--root", root});

    const HttpResponse inside = Check(server, "inside.exe");
    EXPECT_EQ(Reason(inside.body), "The file has PE32+ headers") << inside.body;
    EXPECT_NE(inside.body.find("\"root_set\":true,\"inside_root\":true,"), std::string::npos) << inside.body;

    // An existing file and a missing one outside get the same answer.
    for (const std::string& path : {std::string("../secret.exe"), std::string("../missing.exe"), base + "/secret.exe",
                                    std::string("out.exe")}) {
        // Four ways out: a relative path to an existing file, one to a missing file, an absolute
        // path and the link. The whole body is compared, so an added field such as "exists" or
        // "size_dec" would fail the test.
        const HttpResponse outside = Check(server, path);
        EXPECT_EQ(WithoutTimestamp(outside.body),
                  "{\"status\":\"success\",\"result\":{\"message\":\"File check finished\",\"file_check_info\":{\"path\":" +
                      JsonQuote(path) +
                      ",\"root_set\":true,\"inside_root\":false,\"opens\":false,\"reason\":\"The path "
                      "leaves the --root directory\"}}}")
            << path;
    }
}
