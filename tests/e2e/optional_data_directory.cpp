/*
 * Checks the OptionalDataDirectory report against JSON text assembled here, key by key and in
 * order. Each test shapes a file with PeBuilder, builds the expected list from Entry and
 * EmptyEntry, wraps it with Report and compares it with what ReportOf returns. The numbers are
 * passed in as finished text, so the tests state the server's hex width and decimal form literally
 * instead of computing them the same way. The cases cover the sixteen standard slots, slots past
 * them, shorter lists and counts that are negative when read as signed.
 */
#include <gtest/gtest.h>

#include "support/header_reports.h"
#include "support/pe_builder.h"

using namespace tarnwick::test;
using tarnwick::kDirImport;
using tarnwick::kDirSecurity;

namespace {

struct Names {
    const char* name;
    const char* description;
};

// Indexed by the zero-based slot number, so the order is part of the expectation. The texts are
// compared byte for byte with the reply.
const Names kNames[] = {
    {"Export Table", "Contains exported functions and symbol information for calling by other modules"},
    {"Import Table",
     "Contains information about imported DLLs and functions, which needs to be resolved during loading"},
    {"Resource Table",
     "Contains index information of program resources (such as icons, strings, dialog boxes, etc.)"},
    {"Exception Table", "Contains exception handling-related structures for exception catching and handling"},
    {"Security Table", "Contains security information such as digital signatures for verifying file integrity"},
    {"Base Relocation Table",
     "Contains base address relocation information, used to correct when the module loading address is different "
     "from the default"},
    {"Debug Table", "Contains debugging information (such as debug symbol path, type, etc.)"},
    {"Architecture", "Copyright information string (usually in Unicode format)"},
    {"Global Pointer", "Global pointers (used for accessing global variables in certain architectures)"},
    {"TLS Table", "Thread Local Storage (TLS) information, used for thread-private data"},
    {"Load Configuration Table", "Load configuration information (such as security cookies, SEH verification, etc.)"},
    {"Bound Import Table", "Bound import table, pre-resolved imported function addresses to accelerate loading"},
    {"Import Address Table",
     "Import Address Table (IAT), which stores the memory addresses of actual imported functions"},
    {"Delay Import Descriptor", "Delay Import Descriptor, used for delayed loading of DLLs (loaded at runtime)"},
    {"COM Descriptor", "COM component description information (such as CLSID, interface information, etc.)"},
    {"Reserved", "Reserved and unused"},
};
// "≥" in code page 936.
const Names kUnknown = {"Unknown", "Beyond the range of standard data directory (index \xA1\xDD 16)"};

// The value for an address that has no place in the file: all 64 bits set. The decimal form has
// gone through a double, which cannot hold 2^64 - 1 and rounds it to 2^64, hence the exponent.
const std::string kNotFound = "\"file_offset_foa_hex\":\"0xffffffffffffffff\",\"file_offset_foa_dec\":1.8446744073709552e+19";

// One element of "data_directories". `va` and `foa` are the key pairs as text.
std::string Entry(int index, const std::string& rva_hex, const std::string& rva_dec, const std::string& va,
                  const std::string& foa, const std::string& size_dec, const std::string& size_hex, bool valid) {
    // Slots 16 and up share one name and description; only their directory_index tells them apart.
    const Names& n = index < 16 ? kNames[index] : kUnknown;
    // The reply counts from 1 while the callers count from 0: the import slot, index 1, is shown
    // as directory_index 2.
    return "{\"directory_index\":" + std::to_string(index + 1) + ",\"standard_name\":\"" + n.name +
           "\",\"description\":\"" + n.description + "\",\"virtual_address_rva_hex\":\"" + rva_hex +
           "\",\"virtual_address_rva_dec\":" + rva_dec +
           ",\"virtual_address_rva_desc\":\"Relative virtual address of the directory in memory\"," + va +
           ",\"virtual_address_va_desc\":\"Absolute virtual address of the directory in memory (mirror base "
           "address+rva)\"," +
           foa +
           ",\"file_offset_foa_desc\":\"The actual offset address of the directory in the file (converted from "
           "RVA)\",\"size_dec\":" +
           size_dec + ",\"size_hex\":\"" + size_hex +
           "\",\"size_desc\":\"Size of bytes occupied by the directory (0 means no actual data)\",\"is_valid\":" +
           (valid ? "true" : "false") + ",\"is_valid_desc\":\"Valid (RVA and size are not 0)\"}";
}

// The VA of an unused slot is expected as 0 and not as the image base, so an RVA of 0 is not run
// through the usual base + RVA sum.
std::string EmptyEntry(int index) {
    return Entry(index, "0x00000000", "0", "\"virtual_address_va_hex\":\"0x00000000\",\"virtual_address_va_dec\":0",
                 kNotFound, "0", "0x00000000", false);
}

// The count is a string of its own, not derived from the entries, because the two can disagree: a
// count of -1 goes with an empty list.
std::string Report(const std::string& count, const std::string& entries) {
    return Envelope("success", "{\"optional_data_directory_info\":{\"data_directory_count\":" + count +
                                   ",\"data_directory_count_desc\":\"Total number of data directory entries defined "
                                   "in PE optional header (usually 16)\",\"data_directories\":[" +
                                   entries +
                                   "]},\"message\":\"Data directory table information parsing succeeded\"}");
}

}  // namespace

TEST(OptionalDataDirectory, ListsTheSixteenStandardEntries) {
    PeBuilder pe;
    // A small base keeps the expected VAs easy to check: 0x400000 + 0x1010 = 0x401010 = 4198416.
    pe.optional.ImageBase = 0x400000;
    // RVA 0x1000 lies at file offset 0x400, so 0x1010 converts to 0x410 = 1040 and 0x1400 to 0x800
    // = 2048.
    pe.AddSection(".text", 0x1000, 0x1000, 0x400, 0x1000, 0x60000020);
    pe.SetDirectory(kDirImport, 0x1010, 0x28);      // inside .text
    pe.SetDirectory(kDirSecurity, 0x1400, 0x100);  // a file offset, converted like every RVA
    // The section ends at 0x2000, so this address is the first one outside it: the VA is still
    // computed, but there is no file offset. The zero size alone makes is_valid false.
    pe.SetDirectory(6, 0x2000, 0);                 // an address without a size
    std::string entries;
    for (int i = 0; i < 16; ++i) {
        std::string entry;
        if (i == 1)
            entry = Entry(1, "0x00001010", "4112",
                          "\"virtual_address_va_hex\":\"0x00401010\",\"virtual_address_va_dec\":4198416",
                          "\"file_offset_foa_hex\":\"0x00000410\",\"file_offset_foa_dec\":1040", "40", "0x00000028",
                          true);
        else if (i == 4)
            entry = Entry(4, "0x00001400", "5120",
                          "\"virtual_address_va_hex\":\"0x00401400\",\"virtual_address_va_dec\":4199424",
                          "\"file_offset_foa_hex\":\"0x00000800\",\"file_offset_foa_dec\":2048", "256", "0x00000100",
                          true);
        else if (i == 6)
            entry = Entry(6, "0x00002000", "8192",
                          "\"virtual_address_va_hex\":\"0x00402000\",\"virtual_address_va_dec\":4202496", kNotFound,
                          "0", "0x00000000", false);
        else
            entry = EmptyEntry(i);
        entries += (i ? "," : "") + entry;
    }
    EXPECT_EQ(ReportOf(WriteTempFile(pe.Build()), "OptionalDataDirectory"), Report("16", entries));
}

TEST(OptionalDataDirectory, EntriesBeyondSixteenComeFromTheFollowingSlots) {
    PeBuilder pe;
    pe.optional.NumberOfRvaAndSizes = 18;
    // 240 is the PE32+ optional header with sixteen slots (112 + 16 * 8). The two extra slots of 8
    // bytes have to be counted in, because the section table begins where this size says the
    // header ends.
    pe.file.SizeOfOptionalHeader = 240 + 16;
    // Skips the 4-byte signature and 20-byte file header (24), the fixed part of the PE32+
    // optional header (112) and the sixteen standard slots.
    const uint64_t slot17 = pe.NtOffset() + 24 + 112 + 16 * 8;
    // Each slot is a 4-byte RVA followed by a 4-byte size.
    pe.PatchU32(slot17, 0x3000).PatchU32(slot17 + 4, 0x10);
    // The largest RVA shows that the VA is summed in 64 bits: 0x140000000 + 0xFFFFFFFF =
    // 0x23FFFFFFF.
    pe.PatchU32(slot17 + 8, 0xFFFFFFFF).PatchU32(slot17 + 12, 0xFFFFFFFF);
    std::string entries;
    for (int i = 0; i < 16; ++i) entries += EmptyEntry(i) + ",";
    // The file has no section, so neither extra slot gets a file offset. They are valid all the
    // same, since is_valid looks only at RVA and size.
    entries += Entry(16, "0x00003000", "12288",
                     "\"virtual_address_va_hex\":\"0x140003000\",\"virtual_address_va_dec\":5368721408", kNotFound,
                     "16", "0x00000010", true);
    entries += "," + Entry(17, "0xffffffff", "4294967295",
                           "\"virtual_address_va_hex\":\"0x23fffffff\",\"virtual_address_va_dec\":9663676415",
                           kNotFound, "4294967295", "0xffffffff", true);
    EXPECT_EQ(ReportOf(WriteTempFile(pe.Build()), "OptionalDataDirectory"), Report("18", entries));
}

// The count is shown as a signed 32-bit number, so 0x80000000 becomes -2147483648. A negative
// count lists no entries, just as 0 does; read as unsigned it would ask for more than two billion.
TEST(OptionalDataDirectory, CountIsSigned) {
    struct Case {
        uint32_t count;
        std::string shown;
    } cases[] = {{0, "0"}, {0x80000000u, "-2147483648"}, {0xFFFFFFFFu, "-1"}};
    for (const Case& c : cases) {
        PeBuilder pe;
        pe.optional.NumberOfRvaAndSizes = c.count;
        EXPECT_EQ(ReportOf(WriteTempFile(pe.Build()), "OptionalDataDirectory"), Report(c.shown, "")) << c.count;
    }
}

// The count also limits the list from below sixteen: slots 2 to 15 are left out, not shown as
// empty.
TEST(OptionalDataDirectory, TwoEntriesOnly) {
    PeBuilder pe;
    pe.optional.NumberOfRvaAndSizes = 2;
    EXPECT_EQ(ReportOf(WriteTempFile(pe.Build()), "OptionalDataDirectory"),
              Report("2", EmptyEntry(0) + "," + EmptyEntry(1)));
}
