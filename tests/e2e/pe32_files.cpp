// PE32 (32-bit) files: refused without --pe32, read at their own width with
// it. Fixtures built byte by byte: ordinal imports by bit 31, HIGHLOW
// relocations, a 32-bit TLS directory with callbacks, a load configuration
// with a SafeSEH table (and one with the old Size of 64), BaseOfData.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>


#include "support/command.h"
#include "support/import_export_expect.h"
#include "support/parsed_reply.h"
#include "support/pe_builder.h"
#include "support/reloc_resource_builder.h"
#include "support/server_process.h"

using namespace tarnwick;
using namespace tarnwick::test;
using namespace tarnwick::test::expect;

namespace {

// The fixture writes its pointers as literals that already include this base, such as 0x403000, so
// the two must change together.
constexpr uint64_t kBase = 0x400000;

// Started on the first call and shared by the tests of this file until the process ends. It is
// separate from the server behind Call, which runs without --pe32. A file opened in one test stays
// open for the next, so a test has to open its own before asking for reports.
ServerProcess& Pe32Server() {
    static ServerProcess server({"--pe32"});
    return server;
}

HttpResponse Call32(const std::string& interface, const std::vector<std::string>& params = {}) {
    return Pe32Server().Call(interface, params);
}

// Makes `pe` the file that later Call32 and Parsed reports read, in place of the one opened
// before. The path is returned for checks that read the same file with another tool.
std::string Open32(const PeBuilder& pe) {
    const std::string path = WriteTempFile(pe.Build());
    const HttpResponse r = Call32("Open", {path});
    EXPECT_EQ(r.status, 200) << r.body;
    return path;
}

// A value python3-pefile computes for `path` (an expression over `pe`).
std::string Pefile(const std::string& path, const std::string& expression) {
    // The script sits in single quotes for the shell and the path in double quotes for Python, so
    // neither argument may contain a single quote. Error output is merged in, so a missing module
    // shows up in the failed comparison instead of as an empty string.
    std::string out = RunCommand("/usr/bin/python3 -c 'import pefile; pe = pefile.PE(\"" + path + "\"); print(" +
                                 expression + ")' 2>&1")
                          .output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The parsed reply of `interface` with `params` on the 32-bit file last opened.
struct Parsed : ParsedReply {
    explicit Parsed(const HttpResponse& r) : ParsedReply(r) {}
    // The call is made during construction, so the file must already be open at that point.
    explicit Parsed(const std::string& interface, const std::vector<std::string>& params = {})
        : ParsedReply(Call32(interface, params)) {}
};

// .text 0x1000 (file 0x400), .rdata 0x2000 (file 0x600, 0x400 bytes),
// .data 0x3000 (file 0xA00), .reloc 0x4000 (file 0xC00).
//   imports at 0x2000: KERNEL32.dll, ExitProcess by name (hint 0x11) and ordinal 16 by bit 31
//   TLS at 0x2100: callbacks 0x401000 and 0x401020 at 0x2140
//   load configuration at 0x2200 (Size 72): cookie 0x403030, SafeSEH table at 0x2280 with 2 handlers
//   relocations at 0x4000: one HIGHLOW at 0x1010 (stored 0x00403000) and a filler
PeBuilder Fixture(uint32_t load_config_size = 72) {
    PeBuilder pe;
    pe.MakePe32();
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    // RVA and file offset differ by 0x1A00 in this section, which gives the offsets the tests
    // expect: TLS 0x2100 at 0x700, load configuration 0x2200 at 0x800.
    pe.AddSection(".rdata", 0x2000, 0x400, 0x600, 0x400, 0x40000040);
    pe.AddSection(".data", 0x3000, 0x200, 0xA00, 0x200, 0xC0000040);
    pe.AddSection(".reloc", 0x4000, 0x20, 0xC00, 0x200, 0x42000040);
    pe.base_of_data = 0x3000;

    // One 20-byte import descriptor; its timestamp and forwarder chain stay zero.
    pe.PutAtRva(0x2000, LittleEndian(0x2040, 4));  // OriginalFirstThunk
    pe.PutU32AtRva(0x200C, 0x2080);                // Name
    pe.PutU32AtRva(0x2010, 0x2060);                // FirstThunk
    // The lookup table and the address table hold the same two thunks, as in a file that has not
    // been bound. The zero thunk after them ends each list, so 0x2048 and 0x2068 must stay
    // unwritten.
    for (const uint32_t table : {0x2040u, 0x2060u}) {
        // Bit 31 is clear, so this is the RVA of a 2-byte hint followed by the name, which is why
        // the name goes to 0x20A2.
        pe.PutU32AtRva(table, 0x20A0);
        // With bit 31 set the low 16 bits are the ordinal: 0x10 = 16.
        pe.PutU32AtRva(table + 4, 0x80000010);
    }
    pe.PutStringAtRva(0x2080, "KERNEL32.dll");
    pe.PutU16AtRva(0x20A0, 0x11);
    pe.PutStringAtRva(0x20A2, "ExitProcess");
    // One descriptor and the all-zero one that ends the list, 20 bytes each.
    pe.SetDirectory(kDirImport, 0x2000, 40);

    // The first four of the six 4-byte TLS fields: start and end of the raw data, index address
    // and callback array. They are VAs, not RVAs, so 0x402140 leads to the array at RVA 0x2140.
    // The last two fields stay zero and complete the 24 bytes.
    const uint32_t tls[] = {0x403000, 0x403010, 0x403020, 0x402140};
    for (uint32_t i = 0; i < 4; ++i) pe.PutU32AtRva(0x2100 + 4 * i, tls[i]);
    // The callbacks are VAs as well, and a zero entry at 0x2148 ends the array.
    pe.PutU32AtRva(0x2140, 0x401000);
    pe.PutU32AtRva(0x2144, 0x401020);
    pe.SetDirectory(kDirTls, 0x2100, 24);

    // Only the structure's own Size field follows the parameter. The directory entry below stays
    // at 72, so Fixture(64) yields a file in which the two disagree.
    pe.PutU32AtRva(0x2200, load_config_size);
    // PE32 stores ProcessHeapFlags before ProcessAffinityMask, the reverse of PE32+. The two
    // different values reveal a reader that uses the wrong order.
    pe.PutU32AtRva(0x2200 + 44, 0x4);        // ProcessHeapFlags
    pe.PutU32AtRva(0x2200 + 48, 0x1);        // ProcessAffinityMask
    pe.PutU32AtRva(0x2200 + 60, 0x403030);   // SecurityCookie
    pe.PutU32AtRva(0x2200 + 64, 0x402280);   // SEHandlerTable
    pe.PutU32AtRva(0x2200 + 68, 2);          // SEHandlerCount
    // Unlike the TLS callbacks, the SafeSEH entries are RVAs; only the pointer to the table is a
    // VA.
    pe.PutU32AtRva(0x2280, 0x1040);
    pe.PutU32AtRva(0x2284, 0x1050);
    pe.SetDirectory(kDirLoadConfig, 0x2200, 72);

    // The 4-byte value that the relocation below refers to: page 0x1000 plus offset 0x010.
    pe.PutU32AtRva(0x1010, 0x403000);
    // The type 0 entry pads the block to a multiple of 4 bytes: 8 for the header and 2 for each
    // entry make 12, the directory size set below.
    pe.PutAtRva(0x4000, RelocTable({{0x1000, {Reloc(3, 0x010), Reloc(0, 0)}}}));
    pe.SetDirectory(kDirBaseReloc, 0x4000, 12);
    return pe;
}

}  // namespace

TEST(Pe32, RefusedWithoutTheOptionAcceptedWithIt) {
    // Both servers get the same file, so the option is the only difference between the two
    // replies.
    const std::string path = WriteTempFile(Fixture().Build());
    const HttpResponse refused = Call("Open", {path});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(WithoutTimestamp(refused.body), ErrorReply("Unable to debug non-32-bit/32+bit PE files"));
    const HttpResponse opened = Call32("Open", {path});
    EXPECT_EQ(opened.status, 200) << opened.body;
    // Other magics stay refused with the option.
    PeBuilder rom = Fixture();
    // 0x107 is the magic of a ROM image, neither PE32 nor PE32+.
    rom.optional.Magic = 0x107;
    const HttpResponse other = Call32("Open", {WriteTempFile(rom.Build())});
    EXPECT_EQ(WithoutTimestamp(other.body), ErrorReply("Unable to debug non-32-bit/32+bit PE files"));
    EXPECT_NE(Pe32Server().Output().find("[pe32]"), std::string::npos);
}

TEST(Pe32, HeadersAtThePe32Offsets) {
    Open32(Fixture());
    const Parsed nt("NtHead");
    const std::string o = "nt_head_info.image_optional_header.";
    // ImageBase is 4 bytes at offset 28 in PE32 but 8 bytes at offset 24 in PE32+, where PE32 has
    // BaseOfData. Checking both fields shows that the narrow layout was used.
    EXPECT_EQ(nt.Text(o + "image_base_hex"), "0x00400000");
    EXPECT_EQ(nt.Text(o + "base_of_data_hex"), "0x00003000");
    EXPECT_EQ(nt.Text(o + "entry_point_va_hex"), "0x00401000");
    EXPECT_EQ(nt.Number(o + "number_of_rva_and_sizes_dec"), 16);
    // The stack and heap sizes are 4 bytes wide in PE32. An 8-byte read would take in the commit
    // size that follows as the upper half.
    EXPECT_EQ(nt.Number(o + "stack_heap_info.stack_reserve_size_dec"), 0x100000);
    // BaseOfData follows BaseOfCode.
    const cJSON* base_of_code = cJSON_GetObjectItemCaseSensitive(nt.At("nt_head_info.image_optional_header"),
                                                                 "base_of_code_desc");
    // An assertion, because the lines below dereference the pointer. cJSON links the members of an
    // object in the order of the text, so `next` is the key written right after this one.
    ASSERT_NE(base_of_code, nullptr);
    ASSERT_NE(base_of_code->next, nullptr);
    EXPECT_STREQ(base_of_code->next->string, "base_of_data_hex");

    const Parsed basic("FileBasicInfo");
    EXPECT_EQ(basic.Text("optional_header_info.image_base_hex"), "0x00400000");
    EXPECT_EQ(basic.Number("optional_header_info.heap_commit_size_dec"), 0x1000);

    // The slots come from the PE32 offset of the directory table.
    const Parsed dirs("OptionalDataDirectory");
    // The path index counts from 0, so 1 is the import slot. The table starts at offset 96 of a
    // PE32 optional header and at 112 in PE32+; the wider offset would be two slots off and show
    // slot 3 here.
    const std::string import = "optional_data_directory_info.data_directories.1.";
    EXPECT_EQ(dirs.Number("optional_data_directory_info.data_directory_count"), 16);
    EXPECT_EQ(dirs.Text(import + "virtual_address_va_hex"), "0x00402000");
    EXPECT_EQ(dirs.Number(import + "size_dec"), 40);

    // A PE32+ file on the same server is read as before: no BaseOfData.
    PeBuilder plus;
    plus.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    // The server last read a PE32 file, so this shows that the width is taken from each file and
    // not kept from the previous one.
    Open32(plus);
    EXPECT_FALSE(Parsed("NtHead").Has(o + "base_of_data_hex"));
}

TEST(Pe32, ImportsWithFourByteThunksAndTheOrdinalFlagInBit31) {
    const std::string path = Open32(Fixture());
    // Builds the expected JSON of one function. `slot` counts from 0 and moves both table
    // addresses by 4 bytes, where PE32+ thunks would take 8.
    const auto function = [](uint64_t index, const char* type, uint64_t hint, const char* info, uint64_t thunk,
                             uint64_t slot) {
        return Obj({F("function_index", N(index)), F("import_type", S(type)), F("hint_value", N(hint)),
                    F("function_info", S(info)), F("status", S("Existing function forwarding")),
                    HD("int_raw_data", thunk), HD("int_va", kBase + 0x2040 + 4 * slot), HD("iat_raw_data", thunk),
                    HD("iat_va", kBase + 0x2060 + 4 * slot)});
    };
    // The two functions are looked for as one complete array, so a third function or another order
    // fails the match.
    const std::string all = Call32("ImportAll").body;
    EXPECT_NE(all.find(Arr({function(1, "Name import", 0x11, "ExitProcess", 0x20A0, 0),
                            function(2, "Sn import", 0, "16", 0x80000010, 1)})),
              std::string::npos)
        << all;

    // A number as the filter finds the import by ordinal. This report writes it as "Ordinal: 16",
    // where ImportAll shows a bare "16". The ordinal is the second thunk: 0x400000 + 0x2060 + 4 =
    // 0x402064.
    const Parsed by_function("ImportByFunction", {"16"});
    EXPECT_EQ(by_function.Text("import_by_function_info.matched_functions.0.function_info"), "Ordinal: 16");
    EXPECT_EQ(by_function.Text("import_by_function_info.matched_functions.0.iat_va_hex"), "0x00402064");
    const Parsed by_name("ImportByFunction", {"ExitProcess", "1", "0"});
    EXPECT_EQ(by_name.Text("import_by_function_info.matched_functions.0.iat_va_hex"), "0x00402060");

    // The imphash as python3-pefile computes it (kernel32.exitprocess, kernel32.ord16).
    EXPECT_EQ(Parsed("Hashes").Text("hashes_info.imphash"), Pefile(path, "pe.get_imphash()"))
        << Call32("Hashes").body;
}

TEST(Pe32, HighlowRelocationsGetThirtyTwoBitFixUps) {
    PeBuilder pe = Fixture();
    pe.PutU32AtRva(0x1010, 0xFFFFF000);  // the fix-up wraps at 32 bits
    Open32(pe);
    const Parsed reloc("FixReloc", {"all"});
    const std::string entry = "fix_reloc_filtered_info.matched_reloc_blocks.0.reloc_entries_in_block.0.";
    EXPECT_EQ(reloc.Number(entry + "entry_type"), 3) << Call32("FixReloc", {"all"}).body;
    EXPECT_EQ(reloc.Text(entry + "entry_raw_va_hex"), "0xfffff000");
    // The simulated base is 0x10000 above the real one: 0xFFFFF000 + 0x10000 = 0x10000F000, of
    // which the low 32 bits remain.
    EXPECT_EQ(reloc.Text(entry + "relocated_va_hex"), "0x0000f000");
    EXPECT_EQ(reloc.Text("fix_reloc_filtered_info.reloc_global_info.simulated_new_base_hex"), "0x00410000");

    // A target whose 4 bytes run past the end of the file (the last 2 bytes of .reloc).
    PeBuilder cut = Fixture();
    // RVA 0x41FE is file offset 0xC00 + 0x1FE = 0xDFE, and the file ends at 0xE00, which leaves 2
    // bytes for a 4-byte target. The new table is 12 bytes like the one it replaces, so the
    // directory entry still fits.
    cut.PutAtRva(0x4000, RelocTable({{0x4000, {Reloc(3, 0x1FE), Reloc(0, 0)}}}));
    Open32(cut);
    EXPECT_NE(Call32("FixRelocPage").body.find("Fewer than 4 bytes of the file remain"), std::string::npos);
}

TEST(Pe32, TlsDirectoryAndCallbacksAtThirtyTwoBits) {
    Open32(Fixture());
    // The reply numbers callbacks from 1 and gives the address both as stored and less the image
    // base: 0x401020 becomes RVA 0x1020, inside .text.
    const auto callback = [](uint64_t index, uint64_t va) {
        return Obj({F("callback_index", N(index)), HD("callback_va", va), HD("callback_rva", va - kBase),
                    F("section_name", S(".text"))});
    };
    EXPECT_EQ(WithoutTimestamp(Call32("TLS").body),
              Reply(true, Obj({F("message", S("TLS directory parsed successfully")),
                               F("tls_info", Obj({HD("tls_dir_rva", 0x2100), HD("tls_dir_foa", 0x700),
                                                  HD("tls_dir_size", 24), HD("image_base", kBase),
                                                  HD("start_address_of_raw_data", 0x403000),
                                                  HD("end_address_of_raw_data", 0x403010),
                                                  HD("address_of_index", 0x403020),
                                                  HD("address_of_callbacks", 0x402140),
                                                  HD("size_of_zero_fill", 0), HD("characteristics", 0),
                                                  F("callback_count", N(2)),
                                                  F("callbacks", Arr({callback(1, 0x401000), callback(2, 0x401020)}))}))})));
}

TEST(Pe32, LoadConfigurationWithItsSafeSehTable) {
    // The conversion runs the other way than for TLS callbacks: the stored value is the RVA, and
    // the VA is the base plus it, 0x1040 giving 0x401040.
    const auto handler = [](uint64_t index, uint64_t rva) {
        return Obj({F("handler_index", N(index)), HD("handler_rva", rva), HD("handler_va", kBase + rva),
                    F("section_name", S(".text"))});
    };
    const std::string handlers = F("se_handler_listed_count", N(2)) + "," +
                                 F("se_handlers", Arr({handler(1, 0x1040), handler(2, 0x1050)}));
    // The twenty fields a Size of 72 covers, in the order of the reply. That order puts the
    // affinity mask before the heap flags, although PE32 stores them the other way round.
    const std::string fields = Join({HD("size", 72), HD("time_date_stamp", 0), HD("major_version", 0),
                                     HD("minor_version", 0), HD("global_flags_clear", 0), HD("global_flags_set", 0),
                                     HD("critical_section_default_timeout", 0),
                                     HD("de_commit_free_block_threshold", 0), HD("de_commit_total_free_threshold", 0),
                                     HD("lock_prefix_table", 0), HD("maximum_allocation_size", 0),
                                     HD("virtual_memory_threshold", 0), HD("process_affinity_mask", 1),
                                     HD("process_heap_flags", 4), HD("csd_version", 0),
                                     HD("dependent_load_flags", 0), HD("edit_list", 0),
                                     HD("security_cookie", 0x403030), HD("se_handler_table", 0x402280),
                                     HD("se_handler_count", 2), F("field_count", N(20))});
    const std::string place = Join({HD("load_config_dir_rva", 0x2200), HD("load_config_dir_foa", 0x800),
                                    HD("load_config_dir_size", 72)});
    Open32(Fixture());
    EXPECT_EQ(WithoutTimestamp(Call32("LoadConfig").body),
              Reply(true, Obj({F("message", S("Load configuration directory parsed successfully")),
                               F("load_config_info", "{" + place + "," + fields + "," + handlers + "}")})));

    // The old x86 linkers' Size of 64: the SafeSEH fields past it are read, with a note.
    Open32(Fixture(64));
    // Only the size differs from the normal reply. SEHandlerTable and SEHandlerCount lie at
    // offsets 64 and 68, just past the declared Size, yet field_count stays 20 because both are
    // still read.
    std::string quirk = fields;
    quirk.replace(quirk.find(HD("size", 72)), HD("size", 72).size(), HD("size", 64));
    EXPECT_EQ(WithoutTimestamp(Call32("LoadConfig").body),
              Reply(true, Obj({F("message", S("Load configuration directory parsed successfully")),
                               F("load_config_info",
                                 "{" + place + "," + quirk + "," +
                                     F("size_note", S("Size is 64, as old x86 linkers wrote it; SEHandlerTable and "
                                                      "SEHandlerCount follow and are read as the loader reads them")) +
                                     "," + handlers + "}")})));
}

TEST(Pe32, DisassemblesI386CodeInThirtyTwoBitMode) {
    PeBuilder pe = Fixture();
    // The byte 0x40 tells the modes apart: it is inc eax in 32-bit code but a REX prefix in 64-bit
    // code, where it would merge with the ret after it.
    pe.PutAtRva(0x1000, {0x55, 0x89, 0xE5, 0x40, 0xC3});  // push ebp; mov ebp, esp; inc eax; ret
    Open32(pe);
    // The first argument is a file offset, 1024 = 0x400, where .text begins; the second is the
    // number of bytes.
    const Parsed code("DisassembleCode", {"1024", "5"});
    EXPECT_EQ(code.Text("disasm_result.disasm_config.capstone_info"),
              "Capstone engine, architecture x86, 32-bit mode (CS_ARCH_X86, CS_MODE_32)");
    EXPECT_EQ(code.Text("disasm_result.disasm_instructions.0.disassembled_instruction"), "push ebp");
    EXPECT_EQ(code.Text("disasm_result.disasm_instructions.2.disassembled_instruction"), "inc eax");
}

TEST(Pe32, ConversionsUseTheThirtyTwoBitImageBase) {
    Open32(Fixture());
    EXPECT_EQ(Parsed("RVAToVA", {"0x2000"}).Text("rva_to_va_result.final_result.va_hex"), "0x00402000");
    EXPECT_EQ(Parsed("VAToRVA", {"0x401010"}).Text("va_to_rva_result.final_result.rva_hex"), "0x00001010");
    // 0x402010 less the base is RVA 0x2010, which is 0x10 into .rdata and so at 0x600 + 0x10 =
    // 0x610 in the file.
    EXPECT_EQ(Parsed("VAToFOA", {"0x402010"}).Text("va_to_foa_result.final_result.foa_hex"), "0x00000610")
        << Call32("VAToFOA", {"0x402010"}).body;
    // A VA beyond 32 bits is outside the image like any other.
    for (const char* va : {"0x100401010", "0x500000"}) {
        const Parsed outside("VAToRVA", {va});
        EXPECT_FALSE(cJSON_IsTrue(outside.At("va_to_rva_result.final_result.rva_valid"))) << va;
    }
}

TEST(Pe32, AnomaliesNameMissingMitigationsAndAMachineOfTheOtherWidth) {
    // Asks for the Anomalies report of the file now open and flattens the findings to
    // "code=detail;" pieces, with an empty detail when it is not a string. The semicolon lets a
    // search pin the end of a detail as well as its start. The text is copied out because the
    // cJSON items belong to `reply`, which ends with the call.
    const auto codes = [] {
        const Parsed reply("Anomalies");
        std::string found;
        const cJSON* list = reply.At("anomalies_info.findings");
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, list) {
            found += cJSON_GetObjectItemCaseSensitive(item, "code")->valuestring;
            const cJSON* detail = cJSON_GetObjectItemCaseSensitive(item, "detail");
            found += std::string("=") + (cJSON_IsString(detail) ? detail->valuestring : "") + ";";
        }
        return found;
    };
    Open32(Fixture());  // SafeSEH, /GS cookie and NX_COMPAT: nothing missing
    EXPECT_EQ(codes().find("pe32_without_mitigations"), std::string::npos) << codes();

    PeBuilder bare = Fixture();
    // Clearing the directory takes away both the SafeSEH table and the security cookie, which
    // accounts for the first two names in the finding.
    bare.SetDirectory(kDirLoadConfig, 0, 0);
    // NX_COMPAT is a bit of this field, so zero adds NX to the list.
    bare.optional.DllCharacteristics = 0;
    Open32(bare);
    EXPECT_NE(codes().find("pe32_without_mitigations=missing SafeSEH, /GS, NX;"), std::string::npos) << codes();

    PeBuilder amd64 = Fixture();
    // 0x8664 is the AMD64 machine, while the optional header keeps its PE32 magic.
    amd64.file.Machine = 0x8664;
    Open32(amd64);
    EXPECT_NE(codes().find("machine_width_mismatch=Machine 0x00008664 in a PE32 file;"), std::string::npos)
        << codes();

    PeBuilder i386_plus;
    // The opposite mismatch: without MakePe32 the builder writes a PE32+ header, here with the
    // i386 machine.
    i386_plus.file.Machine = 0x014C;
    i386_plus.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    Open32(i386_plus);
    EXPECT_NE(codes().find("machine_width_mismatch=Machine 0x0000014c in a PE32+ file;"), std::string::npos)
        << codes();
}

TEST(Pe32, ExceptionTableOfAnI386FileIsNotFound) {
    PeBuilder pe = Fixture();
    // The directory is present and lies inside .rdata, with room for one 12-byte x64 function
    // entry. An i386 file has no such table, so the report must say not found instead of decoding
    // these bytes.
    pe.SetDirectory(kDirException, 0x2300, 12);
    Open32(pe);
    const Parsed reply("ExceptionTable");
    EXPECT_EQ(reply.Text("message"), "Exception directory not found");
    EXPECT_EQ(reply.Number("exception_info.function_count"), 0);
}
