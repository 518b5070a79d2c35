/*
 * Checks the NtHead report, which lists the PE signature, file header and optional header, most
 * fields as a hex string, a decimal number and a description. One test compares the complete body
 * for a small console image, with T assembling the repeated field pattern. The other starts from
 * the same Console image, applies one edit per case and looks up a single key, which covers the
 * description texts and the extreme values. Both go through a temp file and ReportOf, so the bytes
 * are parsed from disk as for a real program.
 */
#include <gtest/gtest.h>

#include "support/header_reports.h"
#include "support/pe_builder.h"

using namespace tarnwick::test;

namespace {

// "stem_hex":"hex","stem_dec":dec[,"stem_desc":"desc"]
std::string T(const std::string& stem, const std::string& hex, const std::string& dec, const std::string& desc = "") {
    // The hex form is quoted and the decimal one is a bare JSON number. T("machine", "0x00008664",
    // "34404") gives "machine_hex":"0x00008664","machine_dec":34404. Nothing is escaped and no
    // comma is added at either end, so callers pass JSON-ready text and write the separators
    // themselves.
    std::string out = "\"" + stem + "_hex\":\"" + hex + "\",\"" + stem + "_dec\":" + dec;
    // An empty description drops the key altogether. The entry point fields need this: their RVA
    // and VA share one entry_point_desc, which the expected text spells out by hand.
    if (!desc.empty()) out += ",\"" + stem + "_desc\":\"" + desc + "\"";
    return out;
}

// The shared starting image: builder defaults plus one section at RVA 0x1000. The full report
// depends on it, for example in section_count 1 and size_of_image 0x2000, so a change here must be
// carried into that expected text.
PeBuilder Console() {
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x10, 0x400, 0x200, 0x60000020);
    return pe;
}

}  // namespace

// Pins number formats as well as values. Hex is padded to eight digits but grows when needed:
// image base 0x140000000 plus entry point 0x1000 is shown as 0x140001000. Timestamps are rendered
// at UTC+8, so 0x5f000000, which is 04:05:20 UTC, reads 12:05:20. Flag texts each end in "; ",
// including the last, and bits without a text are left out: 0x22 yields just "Executable file; ".
TEST(NtHead, ReportsTheHeadersOfAConsoleProgram) {
    const std::string expected = Envelope(
        "success",
        "{\"nt_head_info\":{\"nt_signature\":{" + T("nt_signature", "0x00004550", "17744", "Valid PE signature(PE00)") +
            "},\"image_file_header\":{" + T("machine", "0x00008664", "34404", "x64 (64bit)") + "," +
            T("section_count", "0x00000001", "1", "Number of sections contained in PE file") + "," +
            T("timestamp", "0x5f000000", "1593835520", "Sat Jul 04 12:05:20 2020") + "," +
            T("characteristics", "0x00000022", "34", "Executable file; ") + "," +
            T("size_of_optional_header", "0x000000f0", "240", "Byte size of optional header") + "," +
            T("number_of_symbols", "0x00000000", "0", "Number of symbols in the symbol table") + "," +
            T("pointer_to_symbol_table", "0x00000000", "0", "Offset of symbol table in file") +
            "},\"image_optional_header\":{" + T("entry_point_rva", "0x00001000", "4096") + "," +
            T("entry_point_va", "0x140001000", "5368713216") +
            ",\"entry_point_desc\":\"Virtual address of entry point (VA=mirror base address+RVA)\"," +
            T("image_base", "0x140000000", "5368709120", "Preferred base address to load into memory") + "," +
            T("size_of_image", "0x00002000", "8192", "Size of the entire image in memory (bytes)") + "," +
            T("base_of_code", "0x00001000", "4096", "Start relative virtual address of code segment") + "," +
            T("size_of_code", "0x00000000", "0", "Total size of code snippet (bytes)") + "," +
            T("size_of_initialized_data", "0x00000000", "0", "Size of initialized data segment (bytes)") + "," +
            T("size_of_uninitialized_data", "0x00000000", "0", "Size of uninitialized data segment (bytes)") + "," +
            T("section_alignment", "0x00001000", "4096", "Alignment granularity of blocks in memory (bytes)") + "," +
            T("file_alignment", "0x00000200", "512", "Alignment granularity of blocks in file (bytes)") + "," +
            T("subsystem", "0x00000003", "3", "Windows CUI(console)") + "," +
            T("size_of_headers", "0x00000400", "1024", "Total size of DOS header+nt header+section table") + "," +
            T("check_sum", "0x00000000", "0", "Used to verify file integrity (usually 0)") + "," +
            T("number_of_rva_and_sizes", "0x00000010", "16", "Number of data catalog entries (typically 16)") + "," +
            T("major_linker_version", "0x0000000e", "14", "Linker major version") + "," +
            T("minor_linker_version", "0x0000001e", "30", "Linker minor version") +
            ",\"version_info\":{\"operating_system_version\":\"6.0\","
            "\"operating_system_version_desc\":\"Major version.6.Minor version.0\","
            "\"image_version\":\"0.0\",\"image_version_desc\":\"Major version.0.Minor version.0\","
            "\"subsystem_version\":\"6.0\",\"subsystem_version_desc\":\"Major version.6.Minor version.0\"}," +
            T("win32_version_value", "0x00000000", "0", "Normally 0 (reserved)") + "," +
            T("dll_characteristics", "0x00008160", "33120", "support ASLR; support DEP; ") +
            ",\"stack_heap_info\":{" +
            T("stack_reserve_size", "0x00100000", "1048576", "Reserved size of process stack") + "," +
            T("stack_commit_size", "0x00001000", "4096", "Initial commit size of process stack") + "," +
            T("heap_reserve_size", "0x00100000", "1048576", "Reserved size of process heap") + "," +
            T("heap_commit_size", "0x00001000", "4096", "Initial commit size of process heap") + "}," +
            T("loader_flags", "0x00000000", "0", "Obsolete (usually 0)") +
            "}},\"message\":\"NT Header parsing succeeded\"}");
    const std::string path = WriteTempFile(Console().Build());
    // The whole body is compared, so a new, renamed or reordered field in the report breaks this
    // test even when the values are right.
    EXPECT_EQ(ReportOf(path, "NtHead"), expected);
}

// Flag cases show which bits have a text: 0x200F is 0x2000 + 8 + 4 + 2 + 1 and lists five names,
// while 0x1020 has none and falls back to "No special features". The timestamp cases take both
// ends of the 32-bit range, and 0xFFFFFFFF must read as 4294967295 in 2106, not as -1. Machine
// texts differ from those of ModuleStatus: 0xAA64 is an unknown platform here and ARM64 there.
TEST(NtHead, FieldTexts) {
    struct Case {
        void (*edit)(PeBuilder&);
        const char* key;
        const char* value;
    } cases[] = {
        {[](PeBuilder& pe) { pe.file.Machine = 0x14C; }, "machine_desc", "x86 (32bit)"},
        {[](PeBuilder& pe) { pe.file.Machine = 0x1C0; }, "machine_desc", "ARM architecture"},
        {[](PeBuilder& pe) { pe.file.Machine = 0xAA64; }, "machine_desc", "Unknown platform"},
        {[](PeBuilder& pe) { pe.file.Characteristics = 0x200F; }, "characteristics_desc",
         "Remove relocation; Executable file; Remove line number; Remove local symbol; DLL file; "},
        {[](PeBuilder& pe) { pe.file.Characteristics = 0x2022; }, "characteristics_desc",
         "Executable file; DLL file; "},
        {[](PeBuilder& pe) { pe.file.Characteristics = 0x1020; }, "characteristics_desc", "No special features"},
        {[](PeBuilder& pe) { pe.optional.Subsystem = 1; }, "subsystem_desc", "Native system program"},
        {[](PeBuilder& pe) { pe.optional.Subsystem = 2; }, "subsystem_desc", "Windows GUI(Graphical interface)"},
        {[](PeBuilder& pe) { pe.optional.Subsystem = 10; }, "subsystem_desc", "Unknown subsystem"},
        {[](PeBuilder& pe) { pe.optional.DllCharacteristics = 0x0540; }, "dll_characteristics_desc",
         "support ASLR; support DEP; Not used SEH; "},
        {[](PeBuilder& pe) { pe.optional.DllCharacteristics = 0x8020; }, "dll_characteristics_desc",
         "No special features"},
        {[](PeBuilder& pe) { pe.file.TimeDateStamp = 0; }, "timestamp_desc", "Thu Jan 01 08:00:00 1970"},
        {[](PeBuilder& pe) { pe.file.TimeDateStamp = 0xFFFFFFFF; }, "timestamp_desc", "Sun Feb 07 14:28:15 2106"},
        {[](PeBuilder& pe) { pe.file.TimeDateStamp = 0xFFFFFFFF; }, "timestamp_dec", "4294967295"},
        {[](PeBuilder& pe) {
             // The sum needs more than 32 bits: 0x180000000 + 0x1000 = 0x180001000, which is the
             // 6442455040 of the next case. That case and the wrapping one set no entry point and
             // rely on the builder's default of 0x1000.
             pe.optional.ImageBase = 0x180000000ull;
             pe.optional.AddressOfEntryPoint = 0x1000;
         },
         "entry_point_va_hex", "0x180001000"},
        {[](PeBuilder& pe) { pe.optional.ImageBase = 0x180000000ull; }, "entry_point_va_dec", "6442455040"},
        {[](PeBuilder& pe) { pe.optional.ImageBase = 0xFFFFFFFFFFFFF000ull; }, "entry_point_va_hex",
         "0x00000000"},  // the 64-bit sum wraps
        {[](PeBuilder& pe) {
             // Here the full 16 bits of each field are shown, so 0x106 is 262 and the minor stays
             // 65535. ModuleStatus reduces the same fields to their low bytes, 6 and 255.
             pe.optional.MajorImageVersion = 0x106;
             pe.optional.MinorImageVersion = 65535;
         },
         "image_version_desc", "Major version.262.Minor version.65535"},
        {[](PeBuilder& pe) { pe.optional.NumberOfRvaAndSizes = 0xFFFFFFFF; }, "number_of_rva_and_sizes_dec",
         "4294967295"},
    };
    for (const Case& c : cases) {
        // Each case edits its own copy of the console image, so the order of the table does not
        // matter and cases can be added anywhere.
        PeBuilder pe = Console();
        c.edit(pe);
        const std::string body = ReportOf(WriteTempFile(pe.Build()), "NtHead");
        // The table holds plain text for both quoted values, such as the hex and description keys,
        // and bare numbers, such as the _dec keys.
        EXPECT_EQ(ValueOf(body, c.key), c.value) << body;
    }
}
