// Issue 14: right answers on ordinary files that earlier got a wrong answer or
// a "Truncated PE structure" error although nothing in them is truncated.
//
// One table, one row per case: a small fixture made with the fixture builder,
// one request, the HTTP status and the sound answer (the whole reply body
// without its timestamp on the main paths, else the members that matter).
// Each row names the answer the server gave before the fix, so that a port of
// these fixes to another PE model can be checked row by row.
//
//   1. The relocation walk ends at the first of: SizeOfBlock 0, the end of
//      the directory (RVA + Size), a block header that would leave the file.
//   2. A data directory slot at an index >= NumberOfRvaAndSizes (unsigned,
//      capped at 16) is absent in every report that reads a directory.
//   3. Reports read exactly the header fields they use.
//   4. Export checks a table's extent only for the part it walks.
//   5. The thunk walk tests the INT before it touches the IAT.
//   6. The 256 MiB cap on array replies has its own text.
//   8. Malformed HTTP gets a JSON 400 (HttpKitReplies below).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "support/file_tools.h"
#include "support/pe_builder.h"
#include "support/import_export_expect.h"
#include "support/reloc_resource_builder.h"
#include "support/server_process.h"
#include "support/target_platform.h"

using namespace tarnwick::test;
using namespace tarnwick::test::expect;

namespace {

constexpr uint64_t kImageBase = 0x140000000ull;

// ---- Fixtures ----

// .text RVA 0x1000 (file 0x400, 0x2000 bytes) holding the relocated values;
// .reloc RVA 0x3000 at file 0x2400, `reloc_raw` bytes, the last section.
PeBuilder RelocImage(uint32_t reloc_raw) {
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x2000, 0x400, 0x2000, 0x60000020);
    pe.AddSection(".reloc", 0x3000, reloc_raw, 0x2400, reloc_raw, 0x42000040);
    pe.PutU64AtRva(0x1000, 0x1122334455667788ull);
    pe.PutU64AtRva(0x1010, 0x140001100ull);
    pe.PutU64AtRva(0x2100, 0x140001000ull);
    pe.PutU64AtRva(0x2108, 0x140001010ull);
    return pe;
}

// The two blocks of every relocation fixture: 24 bytes.
const std::vector<RelocBlockDef> kTwoBlocks = {
    {0x1000, {Reloc(10, 0x010), Reloc(0, 0)}},
    {0x2000, {Reloc(10, 0x100), Reloc(10, 0x108)}},
};

// The blocks end exactly at the end of the file (0x2418), as in about 1 in
// 128 stripped mingw DLLs; the directory size is the table's size.
Bytes RelocEndsAtEndOfFile() {
    PeBuilder pe = RelocImage(24);
    pe.PutAtRva(0x3000, RelocTable(kTwoBlocks));
    pe.SetDirectory(5, 0x3000, 24);
    return pe.Build();
}

// The same file with a directory size that reaches past the end of the file:
// the walk stops at the header that would leave the file.
Bytes RelocSizePastEndOfFile() {
    PeBuilder pe = RelocImage(24);
    pe.PutAtRva(0x3000, RelocTable(kTwoBlocks));
    pe.SetDirectory(5, 0x3000, 0x100);
    return pe.Build();
}

// After the 24-byte directory the section holds bytes that read as a block
// header with SizeOfBlock 2 (as the next section's data does in unstripped
// mingw DLLs).
Bytes RelocFollowedByBlockLikeBytes() {
    PeBuilder pe = RelocImage(0x200);
    pe.PutAtRva(0x3000, RelocTable(kTwoBlocks));
    pe.PutAtRva(0x3018, RelocTable({{0x2000, {}, 2}}));
    pe.SetDirectory(5, 0x3000, 24);
    return pe.Build();
}

// The .reloc section holds the directory only and .data follows it in the
// file at once, starting with bytes that look like a block.
Bytes RelocFollowedByData() {
    PeBuilder pe = RelocImage(24);
    pe.AddSection(".data", 0x4000, 0x200, 0x2418, 0x200, 0xC0000040);
    pe.PutAtRva(0x3000, RelocTable(kTwoBlocks));
    pe.PutAtRva(0x4000, RelocTable({{0x1000, {Reloc(10, 0x020), Reloc(10, 0x028)}}}));
    pe.SetDirectory(5, 0x3000, 24);
    return pe.Build();
}

// Directory size 14: the second block starts inside the directory (at 12)
// and keeps both its entries although it ends at 24; a third block at 24
// lies past the directory.
Bytes RelocBlockReachingPastTheDirectory() {
    PeBuilder pe = RelocImage(0x200);
    std::vector<RelocBlockDef> blocks = kTwoBlocks;
    blocks.push_back({0x1000, {Reloc(10, 0x020)}});
    pe.PutAtRva(0x3000, RelocTable(blocks));
    pe.SetDirectory(5, 0x3000, 14);
    return pe.Build();
}

// NumberOfRvaAndSizes 2 and SizeOfOptionalHeader 112 + 2 * 8: the section
// table starts where slot 2 would be, so slots 2 (resource: the name
// ".text"), 4 (certificate: SizeOfRawData, PointerToRawData), 5
// (relocation: PointerToRelocations, PointerToLinenumbers) and 6 (debug:
// the counts and Characteristics) would read section-table bytes.
Bytes TwoDirectorySlots() {
    PeBuilder pe;
    pe.optional.NumberOfRvaAndSizes = 2;
    pe.file.SizeOfOptionalHeader = 112 + 2 * 8;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    pe.sections[0].PointerToRelocations = 0x1000;
    pe.sections[0].PointerToLinenumbers = 0x10;
    return pe.Build();
}

// Slots 4 and 6 in use in the file; NumberOfRvaAndSizes decides which count.
Bytes CertificateAndDebugSlots(uint32_t count) {
    PeBuilder pe;
    pe.optional.NumberOfRvaAndSizes = count;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    pe.SetDirectory(4, 0x600, 0x100);
    pe.SetDirectory(6, 0x1000, 0x1C);
    return pe.Build();
}

// 280 bytes: the headers up to the two directory slots (both 0) and nothing
// else, no sections.
Bytes File280() {
    PeBuilder pe;
    pe.optional.NumberOfRvaAndSizes = 2;
    pe.file.SizeOfOptionalHeader = 112 + 2 * 8;
    pe.file_size = 280;
    return pe.Build();
}

// 256 bytes: the headers end with SizeOfHeapCommit, the last field that
// FileBasicInfo shows.
Bytes File256() {
    PeBuilder pe;
    pe.file_size = 256;
    return pe.Build();
}

// .edata RVA 0x2000 (file 0x600, 0x200 bytes, the file ends at 0x800) and
// .far RVA 0x3000 whose raw data would lie at file 0x10000, past the end.
PeBuilder ExportImage(uint32_t functions, uint32_t names, uint32_t functions_rva, uint32_t names_rva,
                      uint32_t ordinals_rva) {
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    pe.AddSection(".edata", 0x2000, 0x200, 0x600, 0x200, 0x40000040);
    pe.AddSection(".far", 0x3000, 0x1000, 0x10000, 0x1000, 0x40000040);
    pe.file_size = 0x800;
    pe.PutU32AtRva(0x2000 + 12, 0x2100);  // Name
    pe.PutU32AtRva(0x2000 + 16, 1);       // Base
    pe.PutU32AtRva(0x2000 + 20, functions);
    pe.PutU32AtRva(0x2000 + 24, names);
    pe.PutU32AtRva(0x2000 + 28, functions_rva);
    pe.PutU32AtRva(0x2000 + 32, names_rva);
    pe.PutU32AtRva(0x2000 + 36, ordinals_rva);
    pe.PutStringAtRva(0x2100, "fixture.dll");
    pe.SetDirectory(0, 0x2000, 0x40);
    return pe;
}

// NumberOfFunctions 0 and an address table pointer past the end of the file.
Bytes ExportNoSlotsTablePastEnd() { return ExportImage(0, 0, 0x3000, 0, 0).Build(); }

// NumberOfFunctions 0 and an ordinal table of 0x10000 entries past the end.
Bytes ExportNoSlotsOrdinalsPastEnd() { return ExportImage(0, 0x10000, 0x2080, 0x20C0, 0x3000).Build(); }

// One slot, named by the first of 0x10000 ordinal-table entries; that entry
// is the last two bytes of the file, the other entries lie past its end.
Bytes ExportNamedByTheFirstOrdinal() {
    PeBuilder pe = ExportImage(1, 0x10000, 0x2080, 0x20C0, 0x21FE);
    pe.PutU32AtRva(0x2080, 0x1000);
    pe.PutU32AtRva(0x20C0, 0x2120);
    pe.PutStringAtRva(0x2120, "Alpha");
    pe.PutU16AtRva(0x21FE, 0);
    return pe.Build();
}

// One slot whose address table lies past the end of the file: the walked
// table really is outside, so the truncated-structure answer stays.
Bytes ExportOneSlotTablePastEnd() { return ExportImage(1, 0, 0x3000, 0, 0).Build(); }

// One import descriptor (KERNEL32.dll, ExitProcess) whose IAT is the last 8
// bytes of the file: .idata RVA 0x2000 at file 0x600, 0x100 bytes. The INT
// (at 0x2040) ends with a 0 entry; the IAT's terminator would lie past the
// end of the file.
Bytes IatInTheLastEightBytes() {
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    pe.AddSection(".idata", 0x2000, 0x100, 0x600, 0x100, 0xC0000040);
    pe.PutU32AtRva(0x2000, 0x2040);       // OriginalFirstThunk
    pe.PutU32AtRva(0x2008, 0xFFFFFFFF);   // ForwarderChain
    pe.PutU32AtRva(0x200C, 0x2080);       // Name
    pe.PutU32AtRva(0x2010, 0x20F8);       // FirstThunk
    pe.PutU64AtRva(0x2040, 0x20A0);
    pe.PutU64AtRva(0x2048, 0);
    pe.PutStringAtRva(0x2080, "KERNEL32.dll");
    pe.PutU16AtRva(0x20A0, 0x0123);
    pe.PutStringAtRva(0x20A2, "ExitProcess");
    pe.PutU64AtRva(0x20F8, 0x20A0);
    pe.SetDirectory(1, 0x2000, 40);
    return pe.Build();
}

// 8 MiB of 'A' after the headers, for replies over the 256 MiB cap.
Bytes EightMebibytesOfA() {
    PeBuilder pe;
    pe.Patch(0x400, Bytes(8 << 20, 'A'));
    return pe.Build();
}

const std::map<std::string, std::function<Bytes()>>& Fixtures() {
    static const std::map<std::string, std::function<Bytes()>> fixtures = {
        {"reloc_ends_at_end_of_file", RelocEndsAtEndOfFile},
        {"reloc_size_past_end_of_file", RelocSizePastEndOfFile},
        {"reloc_followed_by_block_like_bytes", RelocFollowedByBlockLikeBytes},
        {"reloc_followed_by_data", RelocFollowedByData},
        {"reloc_block_reaching_past_the_directory", RelocBlockReachingPastTheDirectory},
        {"two_directory_slots", TwoDirectorySlots},
        {"certificate_and_debug_count_5", [] { return CertificateAndDebugSlots(5); }},
        {"certificate_and_debug_count_all_ones", [] { return CertificateAndDebugSlots(0xFFFFFFFF); }},
        {"certificate_and_debug_count_0", [] { return CertificateAndDebugSlots(0); }},
        {"file_280", File280},
        {"file_256", File256},
        {"export_no_slots_table_past_end", ExportNoSlotsTablePastEnd},
        {"export_no_slots_ordinals_past_end", ExportNoSlotsOrdinalsPastEnd},
        {"export_named_by_the_first_ordinal", ExportNamedByTheFirstOrdinal},
        {"export_one_slot_table_past_end", ExportOneSlotTablePastEnd},
        {"iat_in_the_last_8_bytes", IatInTheLastEightBytes},
        {"eight_mebibytes_of_a", EightMebibytesOfA},
    };
    return fixtures;
}

std::string FixturePath(const std::string& name) {
    static std::map<std::string, std::string> paths;
    auto it = paths.find(name);
    if (it == paths.end()) it = paths.emplace(name, WriteTempFile(Fixtures().at(name)(), name + ".bin")).first;
    return it->second;
}

// ---- Expected bodies ----

std::string Ok(const std::string& result) { return Envelope("success", result); }
std::string Fail(const std::string& text) { return Envelope("error", Obj({F("error", S(text))})); }
std::string Truncated(const std::string& what, uint64_t offset, uint64_t length, uint64_t size) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%08llx", static_cast<unsigned long long>(offset));
    return "Truncated PE structure: " + what + " at file offset " + hex + " needs " + std::to_string(length) +
           " bytes, file size is " + std::to_string(size);
}

struct RelocEntry {
    unsigned type;
    uint32_t offset;
    uint64_t stored;
};
struct RelocBlockJson {
    uint32_t index, page, foa, size;
    std::vector<RelocEntry> entries;
};

// The blocks of kTwoBlocks at file 0x2400, and the one made of .data bytes.
const RelocBlockJson kBlock1 = {1, 0x1000, 0x2400, 12, {{10, 0x10, 0x140001100ull}, {0, 0, 0x1122334455667788ull}}};
const RelocBlockJson kBlock2 = {2, 0x2000, 0x240C, 12, {{10, 0x100, 0x140001000ull}, {10, 0x108, 0x140001010ull}}};

std::string Cp936(const char* utf8) { return tarnwick::platform::Utf8ToCp936(utf8); }

std::string PageBlock(const RelocBlockJson& b) {
    std::vector<std::string> entries;
    for (size_t i = 0; i < b.entries.size(); ++i) {
        const RelocEntry& e = b.entries[i];
        entries.push_back(Obj({F("entry_index", N(i + 1)), F("entry_type", N(e.type)),
                               F("entry_type_desc", S(e.type == 0 ? Cp936("ABSOLUTE（Meaningless）") : "unknown")),
                               HD("entry_offset", e.offset), HD("entry_full_rva", b.page + e.offset),
                               HD("entry_raw_addr", e.stored), HD("relocated_addr", e.stored + 0x10000)}));
    }
    return Obj({F("block_index", N(b.index)), HD("block_start_rva", b.page), HD("block_foa", b.foa),
                HD("block_mem_start_va", kImageBase + b.page), HD("block_size", b.size),
                F("reloc_entry_count", N(b.entries.size())), "\"reloc_entries\":" + Arr(entries)});
}

std::string FilteredBlock(const RelocBlockJson& b) {
    std::vector<std::string> entries;
    for (size_t i = 0; i < b.entries.size(); ++i) {
        const RelocEntry& e = b.entries[i];
        const uint32_t rva = b.page + e.offset;
        entries.push_back(Obj({F("entry_index_in_block", N(i + 1)), F("entry_type", N(e.type)),
                               F("entry_type_desc",
                                   S(Cp936(e.type == 0 ? "ABSOLUTE（filling）" : "DIR64（64 bit）"))),
                               HD("entry_offset", e.offset), HD("entry_full_rva", rva),
                               HD("entry_foa", rva - 0x1000 + 0x400), HD("entry_raw_va", e.stored),
                               HD("relocated_va", e.stored + 0x10000)}));
    }
    return Obj({F("block_index", N(b.index)), HD("block_start_rva", b.page), HD("block_foa", b.foa),
                HD("block_va", kImageBase + b.page), HD("block_size", b.size),
                F("reloc_entry_count", N(b.entries.size())), "\"reloc_entries_in_block\":" + Arr(entries)});
}

std::string RelocBases() {
    return Join({HD("original_image_base", kImageBase), HD("simulated_new_base", kImageBase + 0x10000)});
}
std::string RelocDirectory(uint32_t size) {
    return Join({HD("reloc_dir_rva", 0x3000), HD("reloc_dir_foa", 0x2400), HD("reloc_dir_size", size)});
}

std::string FixRelocPageBody(uint32_t dir_size, const std::vector<RelocBlockJson>& blocks) {
    std::vector<std::string> items;
    for (const RelocBlockJson& b : blocks) items.push_back(PageBlock(b));
    return Ok(Obj({F("message", S("Successfully resolved the paging status of the relocation table")),
                   "\"fix_reloc_info\":" + Obj({"\"reloc_global_info\":" + Obj({RelocBases(), RelocDirectory(dir_size)}),
                                                F("reloc_block_count", N(blocks.size())),
                                                "\"reloc_blocks\":" + Arr(items)})}));
}

std::string FixRelocAllBody(uint32_t dir_size, const std::vector<RelocBlockJson>& blocks) {
    std::vector<std::string> items;
    for (const RelocBlockJson& b : blocks) items.push_back(FilteredBlock(b));
    return Ok(Obj({F("message", S("Complete traversal of all relocation data")),
                   "\"fix_reloc_filtered_info\":" +
                       Obj({"\"reloc_global_info\":" + Obj({RelocBases(), F("requested_param", S("all")),
                                                            F("param_desc", S("Traverse all relocation data")),
                                                            RelocDirectory(dir_size)}),
                            F("total_block_count", N(blocks.size())), F("matched_block_count", N(blocks.size())),
                            "\"matched_reloc_blocks\":" + Arr(items)})}));
}

const std::string kNoRelocReason =
    "No valid relocation table was found (relocation table entry RVA or size 0 in data directory table)";
const std::string kNoRelocPage = Ok(Obj({"\"fix_reloc_info\":" + Obj({F("reason", S(kNoRelocReason)),
                                                                       F("reloc_block_count", N(0))}),
                                         F("message", S("No valid relocation table found"))}));
const std::string kNoRelocAll =
    Ok(Obj({"\"fix_reloc_filtered_info\":" +
                Obj({F("reason", S(kNoRelocReason)), F("requested_param", S("all")), F("matched_block_count", N(0))}),
            F("message", S("No valid relocation table found"))}));
const std::string kNoResource =
    Ok(Obj({"\"resource_info\":" +
                Obj({F("reason",
                         S("No valid resource table (resource table entry RVA or size 0 in data directory table)"))}),
            F("message", S("No valid resource table"))}));
const std::string kNoExport =
    Ok(Obj({"\"export_info\":" +
                Obj({F("reason", S("Export table data not found (RVA of export table entry in data directory table is 0)")),
                     F("export_function_count", N(0))}),
            F("message", S("Export table data not found"))}));
const std::string kNoImportAll =
    Ok(Obj({"\"import_all_info\":" +
                Obj({F("reason", S("Import table data not found (RVA of import table entry in data directory table is 0)")),
                     F("import_module_count", N(0))}),
            F("message", S("Import table data not found"))}));
const std::string kImportRvaZero =
    Fail("The import table RVA is invalid (the import table entry in the data directory table is empty)");

// ModuleStatus of a PeBuilder default file (an x64 console EXE with
// DllCharacteristics 0x8160); "@PATH@" stands for the file's path.
std::string ModuleStatusBody(bool certificate, bool debug) {
    auto flag = [](const std::string& key, const std::string& desc_key, bool set, const std::string& yes,
                   const std::string& no) {
        return Join({std::string("\"") + key + "\":" + (set ? "true" : "false"), F(desc_key, S(set ? yes : no))});
    };
    return Ok(Obj(
        {F("message", S("Successfully parsed module properties and protection methods")),
         "\"module_status_info\":" +
             Obj({"\"file_path\":\"@PATH@\"",
                  "\"basic_properties\":" + Obj({F("file_type", S("Executable file (EXE)")),
                                                 F("machine_architecture", S("x64 (64-bit)")),
                                                 F("subsystem_type", S("Console application (CUI)")),
                                                 F("linker_version", S("0.0"))}),
                  "\"security_features\":" +
                      Obj({flag("aslr_enabled", "aslr_description", true, "Enabled", "Disabled"),
                           flag("high_entropy_aslr_enabled", "high_entropy_aslr_description", true,
                                "Enabled (higher address space entropy)", "Disabled"),
                           flag("dep_enabled", "dep_description", true, "Compatible (data pages non-executable)",
                                "Incompatible (may allow data execution)"),
                           flag("cfg_enabled", "cfg_description", false, "Enabled (blocks illegal indirect calls)",
                                "Disabled"),
                           flag("force_integrity_enabled", "force_integrity_description", false,
                                "Enabled (must pass integrity verification)", "Disabled"),
                           flag("seh_enabled", "seh_description", true,
                                "Allowed (supports structured exception handling)",
                                "Disabled (does not allow structured exception handling)"),
                           flag("has_digital_certificate", "cert_description", certificate, "Exists (may be signed)",
                                "Does not exist")}),
                  "\"other_features\":" +
                      Obj({flag("terminal_server_aware", "ts_aware_description", true,
                                "Yes (compatible with terminal services environment)", "No"),
                           flag("uac_virtualization_enabled", "uac_virtualization_description", false, "Enabled",
                                "Disabled (does not virtualize file system/registry)"),
                           flag("isolation_enabled", "isolation_description", false,
                                "Enabled (must run in AppContainer)", "Disabled"),
                           flag("has_debug_info", "debug_info_description", debug,
                                "Exists (contains debug symbol directory)", "Does not exist")})})}));
}

// Export with no slots: the directory read as given, an empty list.
std::string EmptyExportBody(uint32_t names) {
    return Ok(Obj({F("message", S("Export table data parsing succeeded")),
                   "\"export_info\":" +
                       Obj({"\"export_table_global\":" +
                                Obj({HD("export_dir_rva", 0x2000), HD("export_dir_foa", 0x600),
                                     HD("characteristics", 0), HD("timestamp", 0),
                                     "\"timestamp_local\":\"@LOCAL@\"", F("major_version", N(0)),
                                     F("minor_version", N(0)), F("module_name", S("fixture.dll")),
                                     HD("base_ordinal", 1), F("total_function_count", N(0)),
                                     F("named_function_count", N(names))}),
                            F("export_function_count", N(0)), "\"export_functions\":[]"})}));
}

std::string IatLastBytesImportAll() {
    const std::string function =
        Obj({F("function_index", N(1)), F("import_type", S("Name import")), F("hint_value", N(0x123)),
             F("function_info", S("ExitProcess")), F("status", S("normal")), HD("int_raw_data", 0x20A0),
             HD("int_va", kImageBase + 0x2040), HD("iat_raw_data", 0x20A0),
             HD("iat_va", kImageBase + 0x20F8)});
    const std::string module =
        Obj({F("dll_name", S("KERNEL32.dll")), F("dll_index", N(1)), HD("descriptor_rva", 0x2000),
             HD("descriptor_foa", 0x600), HD("timestamp", 0), F("timestamp_desc", S("Unbound")),
             HD("forwarder_chain", 0xFFFFFFFF), F("forwarder_chain_desc", S("No forwarding (-1)")),
             HD("int_rva", 0x2040), HD("int_foa", 0x640), HD("iat_rva", 0x20F8), HD("iat_foa", 0x6F8),
             F("function_count", N(1)), "\"import_functions\":" + Arr({function})});
    return Ok(Obj({F("message", S("Successfully traverse all import modules and functions")),
                   "\"import_all_info\":" +
                       Obj({"\"import_table_global\":" + Obj({HD("import_dir_rva", 0x2000),
                                                              HD("import_dir_foa", 0x600),
                                                              HD("image_base", kImageBase)}),
                            F("import_module_count", N(1)), "\"import_modules\":" + Arr({module})})}));
}

const std::string kReplyTooLarge =
    "Reply exceeds the 256 MiB limit: the result list would be larger than one reply may carry; ask for a "
    "shorter stretch";

// ---- The table ----

struct Row {
    std::string name;
    std::string fixture;
    std::string interface;
    std::vector<std::string> params;
    int status;
    std::string body;                                        // whole body without timestamp; empty: `parts`
    std::vector<std::pair<std::string, std::string>> parts;  // JsonAt path -> compact JSON
    std::string before;                                      // the answer before the fix, for the record
};

std::vector<Row> Rows() {
    const std::string optional_256 =
        Obj({HD("entry_point_rva", 0x1000), HD("image_base", kImageBase), HD("image_size", 0x1000),
             HD("section_alignment", 0x1000), HD("file_alignment", 0x200), HD("subsystem", 3),
             F("subsystem_desc", S("Windows CUI (Console Application )")), HD("dll_characteristics", 0x8160),
             F("dll_characteristics_desc", S("ASLR support; DEP support; ")), HD("stack_reserve_size", 0x100000),
             HD("stack_commit_size", 0x1000), HD("heap_reserve_size", 0x100000),
             HD("heap_commit_size", 0x1000)});
    const std::string count_256 = Truncated("optional header NumberOfRvaAndSizes", 0x104, 4, 256);
    return {
        // 1. The relocation walk.
        {"RelocEndsAtEndOfFile_FixRelocPage", "reloc_ends_at_end_of_file", "FixRelocPage", {}, 200,
         FixRelocPageBody(24, {kBlock1, kBlock2}), {},
         Truncated("relocation block header", 0x2418, 8, 0x2418)},
        {"RelocEndsAtEndOfFile_FixReloc", "reloc_ends_at_end_of_file", "FixReloc", {"all"}, 200,
         FixRelocAllBody(24, {kBlock1, kBlock2}), {}, Truncated("relocation block header", 0x2418, 8, 0x2418)},
        {"RelocSizePastEndOfFile_FixRelocPage", "reloc_size_past_end_of_file", "FixRelocPage", {}, 200,
         FixRelocPageBody(0x100, {kBlock1, kBlock2}), {}, Truncated("relocation block header", 0x2418, 8, 0x2418)},
        {"RelocSizePastEndOfFile_FixReloc", "reloc_size_past_end_of_file", "FixReloc", {"all"}, 200,
         FixRelocAllBody(0x100, {kBlock1, kBlock2}), {}, Truncated("relocation block header", 0x2418, 8, 0x2418)},
        {"RelocFollowedByBlockLikeBytes_FixRelocPage", "reloc_followed_by_block_like_bytes", "FixRelocPage", {}, 200,
         FixRelocPageBody(24, {kBlock1, kBlock2}), {}, "a third block, SizeOfBlock 2, with no entries"},
        {"RelocFollowedByBlockLikeBytes_FixReloc", "reloc_followed_by_block_like_bytes", "FixReloc", {"all"}, 200,
         FixRelocAllBody(24, {kBlock1, kBlock2}), {}, "a third block, SizeOfBlock 2, with no entries"},
        {"RelocFollowedByBlockLikeBytes_FixRelocOnePage", "reloc_followed_by_block_like_bytes", "FixReloc",
         {"0x2000"}, 200, "",
         {{"result.fix_reloc_filtered_info.total_block_count", "2"},
          {"result.fix_reloc_filtered_info.matched_block_count", "1"},
          {"result.fix_reloc_filtered_info.matched_reloc_blocks.0.block_index", "2"}},
         "total_block_count 3, matched_block_count 2 (the made-up block has page 0x2000)"},
        {"RelocFollowedByData_FixRelocPage", "reloc_followed_by_data", "FixRelocPage", {}, 200,
         FixRelocPageBody(24, {kBlock1, kBlock2}), {}, "a third block made of .data bytes"},
        {"RelocFollowedByData_FixReloc", "reloc_followed_by_data", "FixReloc", {"all"}, 200,
         FixRelocAllBody(24, {kBlock1, kBlock2}), {}, "a third block made of .data bytes"},
        {"RelocBlockReachingPastTheDirectory_FixRelocPage", "reloc_block_reaching_past_the_directory", "FixRelocPage",
         {}, 200, FixRelocPageBody(14, {kBlock1, kBlock2}), {}, "a third block from past the directory"},
        {"RelocBlockReachingPastTheDirectory_FixReloc", "reloc_block_reaching_past_the_directory", "FixReloc",
         {"all"}, 200, FixRelocAllBody(14, {kBlock1, kBlock2}), {}, "a third block from past the directory"},

        // 2. NumberOfRvaAndSizes.
        {"TwoSlots_ModuleStatus", "two_directory_slots", "ModuleStatus", {}, 200, ModuleStatusBody(false, false), {},
         "has_digital_certificate true, has_debug_info true"},
        {"TwoSlots_Resource", "two_directory_slots", "Resource", {}, 200, kNoResource, {},
         "The resource table root directory pointer is null, unable to parse the resource data"},
        {"TwoSlots_FixRelocPage", "two_directory_slots", "FixRelocPage", {}, 200, kNoRelocPage, {},
         "a walk from RVA 0x1000 (PointerToRelocations)"},
        {"TwoSlots_FixReloc", "two_directory_slots", "FixReloc", {"all"}, 200, kNoRelocAll, {},
         "a walk from RVA 0x1000 (PointerToRelocations)"},
        {"TwoSlots_OptionalDataDirectoryListsAsBefore", "two_directory_slots", "OptionalDataDirectory", {}, 200, "",
         {{"result.optional_data_directory_info.data_directory_count", "2"},
          {"result.optional_data_directory_info.data_directories.1.size_dec", "0"},
          {"result.optional_data_directory_info.data_directories.2", "<missing>"}},
         "the same"},
        {"CountFive_ModuleStatus", "certificate_and_debug_count_5", "ModuleStatus", {}, 200, ModuleStatusBody(true, false),
         {}, "has_debug_info true (slot 6 read beyond the count)"},
        {"CountAllOnesCappedAt16_ModuleStatus", "certificate_and_debug_count_all_ones", "ModuleStatus", {}, 200,
         ModuleStatusBody(true, true), {}, "the same"},
        {"CountZero_ModuleStatus", "certificate_and_debug_count_0", "ModuleStatus", {}, 200,
         ModuleStatusBody(false, false), {}, "has_digital_certificate true, has_debug_info true"},

        // 3. The 280-byte file: two directory slots, both 0, and nothing after them.
        {"File280_Export", "file_280", "Export", {}, 200, kNoExport, {},
         Truncated("optional header", 0x98, 240, 280)},
        {"File280_ImportAll", "file_280", "ImportAll", {}, 200, kNoImportAll, {},
         Truncated("optional header", 0x98, 240, 280)},
        {"File280_ImportByDll", "file_280", "ImportByDll", {}, 400, kImportRvaZero, {},
         Truncated("optional header", 0x98, 240, 280)},
        {"File280_ImportByName", "file_280", "ImportByName", {"KERNEL32.dll"}, 400, kImportRvaZero, {},
         Truncated("optional header", 0x98, 240, 280)},
        {"File280_ImportByFunction", "file_280", "ImportByFunction", {"ExitProcess"}, 400, kImportRvaZero, {},
         Truncated("optional header", 0x98, 240, 280)},
        {"File280_FixRelocPage", "file_280", "FixRelocPage", {}, 200, kNoRelocPage, {},
         Truncated("optional header", 0x98, 240, 280)},
        {"File280_FixReloc", "file_280", "FixReloc", {"all"}, 200, kNoRelocAll, {},
         Truncated("optional header", 0x98, 240, 280)},
        {"File280_Resource", "file_280", "Resource", {}, 200, kNoResource, {},
         Truncated("data directory", 0x118, 8, 280)},
        {"File280_ModuleStatus", "file_280", "ModuleStatus", {}, 200, ModuleStatusBody(false, false), {},
         Truncated("data directory", 0x128, 8, 280)},
        {"File280_FileBasicInfo", "file_280", "FileBasicInfo", {}, 200, "",
         {{"result.optional_header_info", optional_256},
          {"result.message", "\"PE File basic information parsing succeeded\""}},
         "the same"},
        // The 256-byte file ends with SizeOfHeapCommit.
        {"File256_FileBasicInfo", "file_256", "FileBasicInfo", {}, 200, "",
         {{"result.optional_header_info", optional_256},
          {"result.pe_identifier.section_count", "0"},
          {"result.message", "\"PE File basic information parsing succeeded\""}},
         Truncated("optional header", 0x98, 112, 256)},
        // NumberOfRvaAndSizes really lies outside it: the reports that read a directory say so.
        {"File256_Export", "file_256", "Export", {}, 400, Fail(count_256), {},
         Truncated("optional header", 0x98, 240, 256)},
        {"File256_ModuleStatus", "file_256", "ModuleStatus", {}, 400, Fail(count_256), {},
         Truncated("optional header", 0x98, 112, 256)},

        // 4. Export checks only the tables it walks.
        {"ExportNoSlotsTablePastEnd", "export_no_slots_table_past_end", "Export", {}, 200, EmptyExportBody(0), {},
         Truncated("export address table", 0x10000, 0, 0x800)},
        {"ExportNoSlotsOrdinalsPastEnd", "export_no_slots_ordinals_past_end", "Export", {}, 200,
         EmptyExportBody(0x10000), {}, Truncated("export ordinal table", 0x10000, 131072, 0x800)},
        {"ExportNamedByTheFirstOrdinal", "export_named_by_the_first_ordinal", "Export", {}, 200, "",
         {{"result.export_info.export_function_count", "1"},
          {"result.export_info.export_functions.0.function_name", "\"Alpha\""},
          {"result.export_info.export_functions.0.has_named", "true"},
          {"result.export_info.export_functions.0.section_name", "\".text\""}},
         Truncated("export ordinal table", 0x7FE, 131072, 0x800)},
        {"ExportOneSlotTablePastEndStillTruncated", "export_one_slot_table_past_end", "Export", {}, 400,
         Fail(Truncated("export address table", 0x10000, 4, 0x800)), {}, "the same"},

        // 5. The INT is tested before the IAT.
        {"IatInTheLastEightBytes_ImportAll", "iat_in_the_last_8_bytes", "ImportAll", {}, 200, IatLastBytesImportAll(),
         {}, Truncated("import address table", 0x700, 8, 0x700)},
        {"IatInTheLastEightBytes_ImportByName", "iat_in_the_last_8_bytes", "ImportByName", {"KERNEL32.dll"}, 200, "",
         {{"result.message", "\"The import function of the specified DLL resolved successfully\""},
          {"result.import_by_name_info.import_function_count", "1"},
          {"result.import_by_name_info.import_functions.0.function_info", "\"ExitProcess\""},
          {"result.import_by_name_info.import_functions.0.iat_foa_dec", "1784"}},
         Truncated("import address table", 0x700, 8, 0x700)},
        {"IatInTheLastEightBytes_ImportByFunction", "iat_in_the_last_8_bytes", "ImportByFunction", {"ExitProcess"},
         200, "",
         {{"result.message", "\"Successfully matched import function\""},
          {"result.import_by_function_info.match_count", "1"},
          {"result.import_by_function_info.matched_functions.0.dll_name", "\"KERNEL32.dll\""},
          {"result.import_by_function_info.matched_functions.0.iat_foa_dec", "1784"}},
         Truncated("import address table", 0x700, 8, 0x700)},

        // 6. The 256 MiB cap on array replies names itself.
        {"ReplyCap_SearchSignature", "eight_mebibytes_of_a", "SearchSignature", {"0", "8388608", "41"}, 400,
         ErrorBody(kReplyTooLarge), {}, "Memory allocation failed, unable to construct response"},
        {"ReplyCap_SearchString", "eight_mebibytes_of_a", "SearchString", {"1024", "8388608", "A"}, 400,
         ErrorBody(kReplyTooLarge), {}, "Memory allocation failed, unable to construct response"},
    };
}

// gtest prints a row by its name.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class RealFileAnswers : public ::testing::TestWithParam<Row> {};

// The body with the server's own values masked: the file path as "@PATH@" and
// the local time of an export time stamp as "@LOCAL@".
std::string Masked(std::string body, const std::string& path) {
    const std::string quoted = JsonQuote(ServerPath(path));
    for (size_t at; (at = body.find(quoted)) != std::string::npos;) body.replace(at, quoted.size(), "\"@PATH@\"");
    return std::regex_replace(body, std::regex("\"timestamp_local\":\"[^\"]*\""), "\"timestamp_local\":\"@LOCAL@\"");
}

TEST_P(RealFileAnswers, SoundAnswer) {
    const Row& row = GetParam();
    const std::string path = FixturePath(row.fixture);
    OpenOnShared(path);
    const HttpResponse r = Call(row.interface, row.params);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (!row.body.empty()) EXPECT_EQ(Masked(WithoutTimestamp(r.body), path), row.body);
    for (const auto& [at, expected] : row.parts) EXPECT_EQ(JsonAt(r.body, at), expected) << at << "\n" << r.body;
}

INSTANTIATE_TEST_SUITE_P(Issue14, RealFileAnswers, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// 8. The kit's own 400 replies are JSON too.
TEST(HttpKitReplies, MalformedHttpGetsAJson400) {
    ServerProcess& server = SharedServer();
    std::string huge_headers = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 16 * 1024; ++i) huge_headers += "X-Filler-" + std::to_string(i) + ": " + std::string(48, 'b') + "\r\n";
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"garbage request line", "GARBAGE\r\n\r\n"},
        {"bad Content-Length", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n{}"},
        {"two different Content-Lengths", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}"},
        {"oversized request line", "GET /" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"oversized headers", huge_headers + "\r\n"},
        {"unknown HTTP version", "GET / HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        const HttpResponse r = Exchange(server.port(), c.request);
        EXPECT_EQ(r.status, 400) << c.name;
        EXPECT_NE(r.headers.find("Content-Type: application/json\r\n"), std::string::npos) << c.name << r.headers;
        EXPECT_EQ(r.body, "{\"status\":\"error\",\"error\":\"Bad request\"}") << c.name;
    }
    EXPECT_EQ(server.Request("GET", "/").status, 200);
}

}  // namespace
