// Header reports over files whose header fields point past the end of the
// file, and the not-opened answers.
#include <gtest/gtest.h>

#include "support/header_reports.h"
#include "support/pe_builder.h"

using namespace tarnwick::test;

namespace {

std::string Truncated(const std::string& what, const std::string& offset, const std::string& needs,
                      const std::string& size) {
    return Envelope("error", "{\"error\":\"Truncated PE structure: " + what + " at file offset " + offset +
                                 " needs " + needs + " bytes, file size is " + size + "\"}");
}

}  // namespace

TEST(HeaderHostileFiles, StructuresPastTheEndGetTheTruncatedAnswer) {
    PeBuilder many_sections;  // 65535 sections declared, none present
    many_sections.file.NumberOfSections = 0xFFFF;
    many_sections.keep_counts = true;
    PeBuilder far_table;  // the section table starts 64 KiB into a 1.5 KiB file
    far_table.AddSection(".text", 0x1000, 0x10, 0x400, 0x200, 0x60000020);
    far_table.file.SizeOfOptionalHeader = 0xFFFF;
    far_table.file_size = 1536;
    PeBuilder huge_directory_count;
    huge_directory_count.optional.NumberOfRvaAndSizes = 0x7FFFFFFF;
    PeBuilder one_slot_short;  // 17 slots declared, the file ends after the 16th
    one_slot_short.optional.NumberOfRvaAndSizes = 17;
    one_slot_short.file_size = 0x80 + 24 + 240;
    PeBuilder cut_in_optional;  // Open sees the magic; the optional header's fields run out
    cut_in_optional.file_size = 0x80 + 24 + 100;
    PeBuilder cut_in_directories;  // the fields are complete, the security slot is not
    cut_in_directories.file_size = 0x80 + 24 + 112 + 36;

    struct Case {
        const char* name;
        const PeBuilder& pe;
        const char* interface;
        std::string expected;  // empty: success
    } cases[] = {
        {"many_sections", many_sections, "Section", Truncated("section table", "0x00000188", "2621400", "1024")},
        {"many_sections", many_sections, "OptionalDataDirectory", ""},
        {"many_sections", many_sections, "FileBasicInfo", ""},
        {"far_table", far_table, "Section", Truncated("section table", "0x00010097", "40", "1536")},
        {"far_table", far_table, "OptionalDataDirectory", ""},
        {"huge_directory_count", huge_directory_count, "OptionalDataDirectory",
         Truncated("data directory table", "0x00000108", "17179869176", "1024")},
        {"huge_directory_count", huge_directory_count, "NtHead", ""},
        {"one_slot_short", one_slot_short, "OptionalDataDirectory",
         Truncated("data directory table", "0x00000108", "136", "392")},
        // Reports that show a few fields read them one by one (issue 14): the
        // text names the first field they need that lies outside the file.
        {"cut_in_optional", cut_in_optional, "FileBasicInfo",
         Truncated("optional header SizeOfHeapCommit", "0x000000f8", "8", "252")},
        {"cut_in_optional", cut_in_optional, "NtHead", Truncated("optional header", "0x00000098", "112", "252")},
        {"cut_in_optional", cut_in_optional, "OptionalDataDirectory",
         Truncated("optional header", "0x00000098", "112", "252")},
        {"cut_in_optional", cut_in_optional, "ModuleStatus",
         Truncated("optional header NumberOfRvaAndSizes", "0x00000104", "4", "252")},
        {"cut_in_optional", cut_in_optional, "DosHead", ""},
        {"cut_in_optional", cut_in_optional, "Section", ""},  // no sections: nothing to read
        {"cut_in_directories", cut_in_directories, "ModuleStatus",
         Truncated("data directory", "0x00000128", "8", "300")},
        {"cut_in_directories", cut_in_directories, "NtHead", ""},
    };
    for (const Case& c : cases) {
        int status = 0;
        const std::string body = ReportOf(WriteTempFile(c.pe.Build()), c.interface, &status);
        if (c.expected.empty()) {
            EXPECT_EQ(status, 200) << c.name << " " << c.interface << ": " << body.substr(0, 300);
        } else {
            EXPECT_EQ(status, 400) << c.name << " " << c.interface;
            EXPECT_EQ(body, c.expected) << c.name << " " << c.interface;
        }
    }
}

TEST(HeaderHostileFiles, NoFileOpened) {
    ASSERT_EQ(ZonedServer().Call("Open", {WriteTempFile(PeBuilder().Build())}).status, 200);
    ASSERT_EQ(ZonedServer().Call("Close").status, 200);
    const std::pair<const char*, const char*> cases[] = {
        {"FileBasicInfo", "The PE file has not been opened. Please call Open first"},
        {"DosHead", "PE file is not opened, please call open first"},
        {"NtHead", "PE file is not opened, please call open first"},
        {"Section", "PE file is not opened, please call open first"},
        {"OptionalDataDirectory", "PE file is not opened, please call open first"},
        {"ModuleStatus", "PE file is not opened, please call open first"},
    };
    for (const auto& [interface, text] : cases) {
        HttpResponse r = ZonedServer().Call(interface);
        EXPECT_EQ(r.status, 400) << interface;
        EXPECT_EQ(WithoutTimestamp(r.body), Envelope("error", std::string("{\"error\":\"") + text + "\"}"));
    }
}
