/*
 * Checks the ModuleStatus report end to end. Each test sets header fields on a PeBuilder, writes
 * the built image to a temp file, gets the report for it through ReportOf and compares JSON text.
 * The first test pins the whole body, the second pins everything from the security section onward
 * for two opposite flag settings, and the third looks up one key per small header edit. Since the
 * first two compare raw strings, key order, wording and spacing count as much as the values.
 */
#include <gtest/gtest.h>

#include "support/header_reports.h"
#include "support/pe_builder.h"

using namespace tarnwick::test;

// The flags 0x8160 are 0x8000 + 0x0100 + 0x0040 + 0x0020, which give the four true answers for
// terminal server, DEP, ASLR and high entropy ASLR. SEH is also reported as enabled, but because
// its bit 0x0400 is clear: that flag means "no SEH".
TEST(ModuleStatus, ConsoleExecutable) {
    PeBuilder pe;  // x64 console program, DllCharacteristics 0x8160
    // The path is kept in a variable because the report echoes it as file_path, so the expected
    // text has to be built from the same name.
    const std::string path = WriteTempFile(pe.Build(), "console.exe");
    const std::string expected = Envelope(
        "success",
        "{\"message\":\"Successfully parsed module properties and protection methods\",\"module_status_info\":{"
        "\"file_path\":" +
            JsonQuote(ServerPath(path)) +
            ",\"basic_properties\":{\"file_type\":\"Executable file (EXE)\",\"machine_architecture\":\"x64 "
            "(64-bit)\",\"subsystem_type\":\"Console application (CUI)\",\"linker_version\":\"0.0\"},"
            "\"security_features\":{\"aslr_enabled\":true,\"aslr_description\":\"Enabled\","
            "\"high_entropy_aslr_enabled\":true,\"high_entropy_aslr_description\":\"Enabled (higher address space "
            "entropy)\",\"dep_enabled\":true,\"dep_description\":\"Compatible (data pages non-executable)\","
            "\"cfg_enabled\":false,\"cfg_description\":\"Disabled\",\"force_integrity_enabled\":false,"
            "\"force_integrity_description\":\"Disabled\",\"seh_enabled\":true,\"seh_description\":\"Allowed "
            "(supports structured exception handling)\",\"has_digital_certificate\":false,\"cert_description\":\"Does "
            "not exist\"},\"other_features\":{\"terminal_server_aware\":true,\"ts_aware_description\":\"Yes "
            "(compatible with terminal services environment)\",\"uac_virtualization_enabled\":false,"
            "\"uac_virtualization_description\":\"Disabled (does not virtualize file system/registry)\","
            "\"isolation_enabled\":false,\"isolation_description\":\"Disabled\",\"has_debug_info\":false,"
            "\"debug_info_description\":\"Does not exist\"}}}");
    EXPECT_EQ(ReportOf(path, "ModuleStatus"), expected);
}

// Covers both ends of the flag range, so every security and other feature is seen in the state
// that the console test leaves out, and both description texts of each are pinned.
TEST(ModuleStatus, NoMitigationsAndEveryOtherFlag) {
    PeBuilder none;
    // With no bits set, two features still read as enabled: SEH, whose flag is a negative one, and
    // UAC virtualization, which in these tests is the opposite of terminal_server_aware.
    none.optional.DllCharacteristics = 0;
    PeBuilder all;
    // Sets all 16 bits at once, including 0x0200 (no isolation) together with 0x1000
    // (AppContainer). The expected isolation_enabled is true, so 0x1000 decides and 0x0200 does
    // not cancel it.
    all.optional.DllCharacteristics = 0xFFFF;
    all.SetDirectory(tarnwick::kDirSecurity, 0x5000, 1);  // any size counts; the contents are not read
    // The address stays 0 and only the size is set, yet has_debug_info must be true: a nonzero
    // size is enough for the directory to count as present.
    all.SetDirectory(tarnwick::kDirDebug, 0, 0x1C);
    const std::string off = ReportOf(WriteTempFile(none.Build()), "ModuleStatus");
    const std::string on = ReportOf(WriteTempFile(all.Build()), "ModuleStatus");
    // Cuts off the message, the file path and the basic properties, as the temp path differs
    // between the two files. If the key is absent, find returns npos and substr throws
    // std::out_of_range, so an error body fails the test instead of being compared.
    const auto security = [](const std::string& body) {
        return body.substr(body.find("\"security_features\""), std::string::npos);
    };
    // The text ends in four closing braces where the console test passes three to Envelope,
    // because this one runs to the end of the whole body, outer object included.
    EXPECT_EQ(security(off),
              "\"security_features\":{\"aslr_enabled\":false,\"aslr_description\":\"Disabled\","
              "\"high_entropy_aslr_enabled\":false,\"high_entropy_aslr_description\":\"Disabled\","
              "\"dep_enabled\":false,\"dep_description\":\"Incompatible (may allow data execution)\","
              "\"cfg_enabled\":false,\"cfg_description\":\"Disabled\",\"force_integrity_enabled\":false,"
              "\"force_integrity_description\":\"Disabled\",\"seh_enabled\":true,\"seh_description\":\"Allowed "
              "(supports structured exception handling)\",\"has_digital_certificate\":false,\"cert_description\":"
              "\"Does not exist\"},\"other_features\":{\"terminal_server_aware\":false,\"ts_aware_description\":"
              "\"No\",\"uac_virtualization_enabled\":true,\"uac_virtualization_description\":\"Enabled\","
              "\"isolation_enabled\":false,\"isolation_description\":\"Disabled\",\"has_debug_info\":false,"
              "\"debug_info_description\":\"Does not exist\"}}}}");
    // seh_enabled and uac_virtualization_enabled are the two that turn false when every flag is
    // set.
    EXPECT_EQ(security(on),
              "\"security_features\":{\"aslr_enabled\":true,\"aslr_description\":\"Enabled\","
              "\"high_entropy_aslr_enabled\":true,\"high_entropy_aslr_description\":\"Enabled (higher address space "
              "entropy)\",\"dep_enabled\":true,\"dep_description\":\"Compatible (data pages non-executable)\","
              "\"cfg_enabled\":true,\"cfg_description\":\"Enabled (blocks illegal indirect calls)\","
              "\"force_integrity_enabled\":true,\"force_integrity_description\":\"Enabled (must pass integrity "
              "verification)\",\"seh_enabled\":false,\"seh_description\":\"Disabled (does not allow structured "
              "exception handling)\",\"has_digital_certificate\":true,\"cert_description\":\"Exists (may be "
              "signed)\"},\"other_features\":{\"terminal_server_aware\":true,\"ts_aware_description\":\"Yes "
              "(compatible with terminal services environment)\",\"uac_virtualization_enabled\":false,"
              "\"uac_virtualization_description\":\"Disabled (does not virtualize file system/registry)\","
              "\"isolation_enabled\":true,\"isolation_description\":\"Enabled (must run in AppContainer)\","
              "\"has_debug_info\":true,\"debug_info_description\":\"Exists (contains debug symbol directory)\"}}}}");
}

// Each case pairs an edit with one key and its expected text. Characteristics 0x2022 holds both
// the executable bit 0x0002 and the DLL bit 0x2000, and the DLL bit wins. Unlisted machine and
// subsystem values are shown as four uppercase hex digits, so 0xabcd becomes 0xABCD and 10 becomes
// 0x000A. The lambdas must capture nothing, or they would not convert to the plain function
// pointer.
TEST(ModuleStatus, BasicPropertyTexts) {
    struct Case {
        void (*edit)(PeBuilder&);
        const char* key;
        const char* value;
    } cases[] = {
        {[](PeBuilder& pe) { pe.file.Characteristics = 0x2022; }, "file_type", "DLL file"},
        {[](PeBuilder& pe) { pe.file.Machine = 0x14C; }, "machine_architecture", "x86 (32-bit)"},
        {[](PeBuilder& pe) { pe.file.Machine = 0x1C0; }, "machine_architecture", "ARM"},
        {[](PeBuilder& pe) { pe.file.Machine = 0xAA64; }, "machine_architecture", "ARM64"},
        {[](PeBuilder& pe) { pe.file.Machine = 0x0200; }, "machine_architecture", "Unknown (0x0200)"},
        {[](PeBuilder& pe) { pe.file.Machine = 0xabcd; }, "machine_architecture", "Unknown (0xABCD)"},
        {[](PeBuilder& pe) { pe.optional.Subsystem = 1; }, "subsystem_type", "Windows native application"},
        {[](PeBuilder& pe) { pe.optional.Subsystem = 2; }, "subsystem_type",
         "Graphical user interface application (GUI)"},
        {[](PeBuilder& pe) { pe.optional.Subsystem = 7; }, "subsystem_type", "POSIX console application"},
        {[](PeBuilder& pe) { pe.optional.Subsystem = 10; }, "subsystem_type", "Unknown (0x000A)"},
        {[](PeBuilder& pe) { pe.optional.Subsystem = 11; }, "subsystem_type", "Windows driver (EFI)"},
        {[](PeBuilder& pe) {
             // The version text uses only the low byte of each image version field: 0x0106 gives
             // 6, and with minor 2 the result is "6.2". In the next case 0xFFFF gives 255 in the
             // same way.
             pe.optional.MajorImageVersion = 0x0106;
             pe.optional.MinorImageVersion = 2;
             pe.optional.MajorLinkerVersion = 9;  // not what the version text shows
         },
         "linker_version", "6.2"},
        {[](PeBuilder& pe) { pe.optional.MinorImageVersion = 0xFFFF; }, "linker_version", "0.255"},
        {[](PeBuilder& pe) { pe.optional.DllCharacteristics = 0x1000; }, "isolation_enabled", "true"},
        {[](PeBuilder& pe) { pe.optional.DllCharacteristics = 0x1000; }, "high_entropy_aslr_enabled", "false"},
    };
    for (const Case& c : cases) {
        // A new builder per case keeps one edit from leaking into the next, so a case can rely on
        // the defaults for whatever it does not set.
        PeBuilder pe;
        c.edit(pe);
        const std::string body = ReportOf(WriteTempFile(pe.Build()), "ModuleStatus");
        // Values are compared as text, which is why booleans appear in the table as "true" and
        // "false". The body is printed on failure because the key alone would not show which case
        // broke.
        EXPECT_EQ(ValueOf(body, c.key), c.value) << body;
    }
}
