/*
 * Checks the FileBasicInfo replies of a server for small PE files built on the spot. One test
 * compares a whole reply as text; the other two go through tables of cases and check single
 * values, first for what the file system says about the file, then for what the headers and the
 * file size give. Expected times are local, eight hours ahead of UTC. The server keeps the opened
 * file between calls, so a file has to be opened before the report is requested, and its state on
 * disk can change in between.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/header_reports.h"
#include "support/pe_builder.h"

using namespace tarnwick::test;

namespace {

constexpr int64_t kModified = 1614834367;  // 2021-03-04 05:06:07 UTC

PeBuilder OneSection() {
    PeBuilder pe;
    // A 0x200-byte section at offset 0x400 gives the 1536 bytes that the first test expects. Its
    // 0x10 bytes in memory round up to one 0x1000 page, so image_size is 0x2000.
    pe.AddSection(".text", 0x1000, 0x10, 0x400, 0x200, 0x60000020);  // 1536 bytes in all
    return pe;
}

std::string WriteWithTime(const PeBuilder& pe, const std::string& name) {
    const std::string path = WriteTempFile(pe.Build(), name);
    // The two entries are access and modification time. They are set after the file is written,
    // because writing would move the modification time to now; the reports then show 13:06:07.
    const timespec times[2] = {{kModified, 0}, {kModified, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
}

// Replaces the "map_base_address" pair (where the server holds the file) by
// a placeholder after checking that both forms agree.
std::string WithoutMapAddress(std::string body) {
    const std::string hex_key = "\"map_base_address\":\"";
    const std::string dec_key = "\"map_base_address_dec\":";
    const auto hex_at = body.find(hex_key);
    const auto dec_at = body.find(dec_key);
    // An untouched body cannot match the expected text, which contains MAP, so a missing key shows
    // up as a failed comparison with the full reply in view.
    if (hex_at == std::string::npos || dec_at == std::string::npos) return body;
    const auto hex_end = body.find('"', hex_at + hex_key.size());
    // The decimal form has no closing quote and is taken up to the next brace, so it must stay the
    // last pair of its object. The brace itself is kept in the result.
    const auto dec_end = body.find('}', dec_at);
    const std::string hex = body.substr(hex_at + hex_key.size(), hex_end - hex_at - hex_key.size());
    const std::string dec = body.substr(dec_at + dec_key.size(), dec_end - dec_at - dec_key.size());
    EXPECT_EQ(std::to_string(std::stoull(hex, nullptr, 16)), dec);
    EXPECT_NE(dec, "0");
    return body.substr(0, hex_at) + "\"map_base_address\":MAP" + body.substr(dec_end);
}

}  // namespace

TEST(FileBasicInfo, SummarisesAConsoleProgram) {
    const std::string path = WriteWithTime(OneSection(), "console.exe");
    // 1536 / 1048576 gives file_size_mb 0.00146484375, and timestamp 0x5f000000 is 04:05:20 UTC,
    // shown as 12:05:20. Header bits without a text are skipped: 0x22 has two bits set but yields
    // only "Executable; ".
    const std::string expected = Envelope(
        "success",
        "{\"file_basic_info\":{\"file_path\":" + JsonQuote(ServerPath(path)) +
            ",\"file_size_bytes\":1536,\"file_size_kb\":1.5,\"file_size_mb\":0.00146484375,"
            "\"file_attributes\":\"file; \",\"create_time\":\"" +
            ZonedDate(ServerCreationTime(path)) +
            "\",\"modify_time\":\"2021-03-04 13:06:07\",\"map_base_address\":MAP},"
            "\"pe_identifier\":{\"dos_signature_hex\":\"0x00005a4d\",\"dos_signature_dec\":23117,"
            "\"dos_signature_desc\":\"Valid DOS signature (MZ)\",\"pe_header_offset_hex\":\"0x00000080\","
            "\"pe_header_offset_dec\":128,\"nt_signature_hex\":\"0x00004550\",\"nt_signature_dec\":17744,"
            "\"nt_signature_desc\":\"Valid PE signature (pe00)\",\"machine_type_hex\":\"0x00008664\","
            "\"machine_type_dec\":34404,\"machine_type_desc\":\"x64 (64bit)\",\"section_count\":1,"
            "\"nt_timestamp_hex\":\"0x5f000000\",\"nt_timestamp_dec\":1593835520,"
            "\"nt_timestamp_desc\":\"2020-07-04 12:05:20\",\"nt_characteristics_hex\":\"0x00000022\","
            "\"nt_characteristics_dec\":34,\"nt_characteristics_desc\":\"Executable; \"},"
            "\"optional_header_info\":{\"entry_point_rva_hex\":\"0x00001000\",\"entry_point_rva_dec\":4096,"
            "\"image_base_hex\":\"0x140000000\",\"image_base_dec\":5368709120,\"image_size_hex\":\"0x00002000\","
            "\"image_size_dec\":8192,\"section_alignment_hex\":\"0x00001000\",\"section_alignment_dec\":4096,"
            "\"file_alignment_hex\":\"0x00000200\",\"file_alignment_dec\":512,\"subsystem_hex\":\"0x00000003\","
            "\"subsystem_dec\":3,\"subsystem_desc\":\"Windows CUI (Console Application )\","
            "\"dll_characteristics_hex\":\"0x00008160\",\"dll_characteristics_dec\":33120,"
            "\"dll_characteristics_desc\":\"ASLR support; DEP support; \",\"stack_reserve_size_hex\":\"0x00100000\","
            "\"stack_reserve_size_dec\":1048576,\"stack_commit_size_hex\":\"0x00001000\","
            "\"stack_commit_size_dec\":4096,\"heap_reserve_size_hex\":\"0x00100000\","
            "\"heap_reserve_size_dec\":1048576,\"heap_commit_size_hex\":\"0x00001000\","
            "\"heap_commit_size_dec\":4096},\"message\":\"PE File basic information parsing succeeded\"}");
    // This copy keeps its map address, so the repeated call below also requires that the reported
    // address stays the same.
    const std::string first = ReportOf(path, "FileBasicInfo");
    EXPECT_EQ(WithoutMapAddress(first), expected);
    // Asked again without changes: the same reply.
    EXPECT_EQ(WithoutTimestamp(ZonedServer().Call("FileBasicInfo").body), first);
}

TEST(FileBasicInfo, AttributesAndTimesOfTheFileOnDisk) {
    struct Case {
        const char* name;
        mode_t mode;
        const char* after_open;  // "", "delete" or "directory"
        std::string attributes;
        bool times;
    } cases[] = {
        {"plain.exe", 0644, "", "file; ", true},
        {"readonly.exe", 0444, "", "read-only; file; ", true},
        {".hidden.exe", 0644, "", "hide; file; ", true},
        {".both", 0400, "", "read-only; hide; file; ", true},
        // The attribute query fails: every bit counts as set.
        {"deleted.exe", 0644, "delete", "read-only; hide; system; file; ", false},
        // Neither read-only, hidden, system nor a regular file.
        {"now_a_directory.exe", 0644, "directory", "normal", false},
    };
    for (const Case& c : cases) {
        const std::string path = WriteWithTime(OneSection(), c.name);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        // The file is changed only after Open has succeeded. The report must then look at the path
        // anew, since it has to notice the deletion or the directory now in its place.
        ASSERT_EQ(ZonedServer().Call("Open", {path}).status, 200);
        if (std::string(c.after_open) == "delete") std::filesystem::remove(path);
        if (std::string(c.after_open) == "directory") {
            std::filesystem::remove(path);
            std::filesystem::create_directory(path);
        }
        const std::string body = WithoutTimestamp(ZonedServer().Call("FileBasicInfo").body);
        EXPECT_EQ(ValueOf(body, "file_attributes"), c.attributes) << c.name;
        EXPECT_EQ(ValueOf(body, "modify_time"), c.times ? "2021-03-04 13:06:07" : "Get failed") << c.name;
        // A successful creation time differs from run to run, so only the failure text is compared
        // here; the first test works the real value out with ServerCreationTime.
        if (!c.times) EXPECT_EQ(ValueOf(body, "create_time"), "Get failed") << c.name;
        // remove_all copes with all three outcomes: a file, an empty directory, and a path that is
        // already gone.
        std::filesystem::remove_all(path);
    }
}

TEST(FileBasicInfo, HeaderTexts) {
    // 0xFABF is every 16-bit flag except the three in 0x0540, so it shows that no other flag has a
    // text. Timestamp 0xFFFFFFFF must be read as unsigned to land in 2106. Sizes are divided by
    // 1024 without rounding: 1000 bytes give 0.9765625.
    struct Case {
        void (*edit)(PeBuilder&);
        const char* key;
        const char* value;
    } cases[] = {
        {[](PeBuilder& pe) { pe.file.Machine = 0x14C; }, "machine_type_desc", "x86 (32bit)"},
        {[](PeBuilder& pe) { pe.file.Machine = 0x1C0; }, "machine_type_desc", "Arm architecture"},
        {[](PeBuilder& pe) { pe.file.Machine = 0xAA64; }, "machine_type_desc", "Unknown schema"},
        {[](PeBuilder& pe) { pe.file.Characteristics = 0x3202; }, "nt_characteristics_desc",
         "Executable; DLL File; System files; Remove debug information; "},
        {[](PeBuilder& pe) { pe.file.Characteristics = 0x0021; }, "nt_characteristics_desc", "No special features"},
        {[](PeBuilder& pe) { pe.file.TimeDateStamp = 0; }, "nt_timestamp_desc", "1970-01-01 08:00:00"},
        {[](PeBuilder& pe) { pe.file.TimeDateStamp = 0xFFFFFFFF; }, "nt_timestamp_desc", "2106-02-07 14:28:15"},
        {[](PeBuilder& pe) { pe.optional.Subsystem = 1; }, "subsystem_desc", "Native (System kernel mode)"},
        {[](PeBuilder& pe) { pe.optional.Subsystem = 2; }, "subsystem_desc", "Windows GUI (Graphical interface)"},
        // "未知子系统" in code page 936.
        {[](PeBuilder& pe) { pe.optional.Subsystem = 10; }, "subsystem_desc",
         "\xCE\xB4\xD6\xAA\xD7\xD3\xCF\xB5\xCD\xB3"},
        {[](PeBuilder& pe) { pe.optional.DllCharacteristics = 0x0400; }, "dll_characteristics_desc",
         "Not used SEH; "},
        {[](PeBuilder& pe) { pe.optional.DllCharacteristics = 0x0540; }, "dll_characteristics_desc",
         "ASLR support; DEP support; Not used SEH; "},
        {[](PeBuilder& pe) { pe.optional.DllCharacteristics = 0xFABF; }, "dll_characteristics_desc",
         "No special features"},
        {[](PeBuilder& pe) { pe.file_size = 1024 * 1024 + 512; }, "file_size_mb", "1.00048828125"},
        {[](PeBuilder& pe) { pe.file_size = 1000; }, "file_size_kb", "0.9765625"},
    };
    for (const Case& c : cases) {
        PeBuilder pe = OneSection();
        // The edit comes before Build() and works on a fresh builder, so a field changed by one
        // case cannot leak into the next.
        c.edit(pe);
        const std::string body = ReportOf(WriteTempFile(pe.Build()), "FileBasicInfo");
        EXPECT_EQ(ValueOf(body, c.key), c.value) << body;
    }
}
