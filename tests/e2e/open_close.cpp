/*
 * Drives a running server through its Open and Close calls and compares the status and the reply
 * body with the timestamp taken out. The server keeps the opened file from one call to the next,
 * so the order of calls matters. Close doubles as the probe for that state: it answers 200 when a
 * file was held and 400 when none was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

std::string ValidPe() {
    PeBuilder pe;
    // The raw data starts at 0x400 and is 0x200 bytes long, so the file ends at 0x600 = 1536, the
    // file_size the first test expects.
    pe.AddSection(".text", 0x1000, 0x10, 0x400, 0x200, 0x60000020);
    return WriteTempFile(pe.Build(), "valid.exe");
}

}  // namespace

TEST(OpenClose, OpensAPe32PlusFileAndClosesIt) {
    const std::string path = ValidPe();
    HttpResponse r = Call("Open", {path});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(WithoutTimestamp(r.body),
              Envelope("success", "{\"message\":\"The PE file has been successfully opened\",\"file_path\":" +
                                      JsonQuote(ServerPath(path)) + ",\"file_size\":1536}"));
    // The same file again: the same reply.
    HttpResponse again = Call("Open", {path});
    EXPECT_EQ(WithoutTimestamp(again.body), WithoutTimestamp(r.body));

    r = Call("Close");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(WithoutTimestamp(r.body), Envelope("success", "{\"message\":\"PE file closed, resource released\"}"));
    r = Call("Close");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(WithoutTimestamp(r.body), Envelope("error", "{\"error\":\"PE file not opened, no need to close\"}"));
}

TEST(OpenClose, FailuresNameTheStepAndLeaveNoFileOpen) {
    PeBuilder pe32;
    // 0x10B is the PE32 magic, which this server refuses because it runs without --pe32.
    pe32.optional.Magic = 0x10B;
    PeBuilder no_pe;
    // The builder puts the NT headers at 0x80, so this overwrites the PE signature and leaves the
    // DOS header intact.
    no_pe.PatchU32(0x80, 0x12345678);
    PeBuilder far_lfanew;
    far_lfanew.PatchU32(0x3C, 0x7FFFFFF0);  // NT headers far outside the file
    PeBuilder negative_lfanew;
    // As a signed 32-bit e_lfanew this is -8, which points before the start of the file.
    negative_lfanew.PatchU32(0x3C, 0xFFFFFFF8);
    PeBuilder cut_before_magic;
    cut_before_magic.file_size = 0x80 + 24;  // signature and file header, no optional header
    const std::string fifo = TempDir() + "/pipe";
    // A blocking open of a FIFO for reading waits for a writer, and none ever comes here, so this
    // case also shows that Open answers instead of hanging.
    mkfifo(fifo.c_str(), 0600);

    struct Case {
        std::vector<std::string> params;
        std::string error;
    } cases[] = {
        {{WriteTempFile(pe32.Build())}, "Unable to debug non-32-bit/32+bit PE files"},
        {{WriteTempText("just some text\n")}, "The file does not adhere to the DOS structure"},
        {{WriteTempText("MZ")}, "The file does not belong to PE structure"},
        {{WriteTempFile({})}, "Failed to create mapping object"},
        {{TempDir()}, "Failed to open the file"},
        {{fifo}, "Failed to open the file"},
        {{TempDir() + "/missing.exe"}, "Failed to open the file"},
        {{""}, "Failed to open the file"},
        {{std::string(3000, 'a')}, "Failed to open the file"},
        {{WriteTempFile(no_pe.Build())}, "The file does not belong to PE structure"},
        {{WriteTempFile(far_lfanew.Build())}, "The file does not belong to PE structure"},
        {{WriteTempFile(negative_lfanew.Build())}, "The file does not belong to PE structure"},
        {{WriteTempFile(cut_before_magic.Build())}, "Unable to debug non-32-bit/32+bit PE files"},
        {{}, "Parameter error: A PE file path is required to be inputted"},
        {{ValidPe(), ValidPe()}, "Parameter error: A PE file path is required to be inputted"},
    };
    for (const Case& c : cases) {
        // A good file is opened first so that the failing Open has something to release; without
        // it the Close below would prove nothing.
        OpenOnShared(ValidPe());
        HttpResponse r = Call("Open", c.params);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(WithoutTimestamp(r.body), Envelope("error", "{\"error\":\"" + c.error + "\"}"))
            << (c.params.empty() ? "" : c.params[0]);
        // The earlier file was released.
        EXPECT_EQ(Call("Close").status, 400);
    }
}

TEST(OpenClose, FileChangedOnDiskWhileOpenDoesNotAffectTheServer) {
    PeBuilder pe;
    // With 0x10000 raw bytes the file spans many pages. Reading a live mapping of it after the
    // truncation would raise SIGBUS and end the server.
    pe.AddSection(".text", 0x1000, 0x10, 0x400, 0x10000, 0x60000020);
    const std::string path = WriteTempFile(pe.Build(), "shrinks.exe");
    OpenOnShared(path);
    { std::ofstream cut(path, std::ios::trunc); }  // another process truncates the file
    // A report may succeed or refuse here; the test only asks that a status other than 0 comes
    // back.
    for (const char* report : {"DosHead", "NtHead", "Section", "ImportAll", "Export", "Resource", "FixRelocPage"})
        EXPECT_NE(Call(report).status, 0) << report;
    EXPECT_EQ(Call("Close").status, 200);
}
