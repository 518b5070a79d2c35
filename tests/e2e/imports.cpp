// The four import reports over fixture files: ImportByDll, ImportByName,
// ImportByFunction and ImportAll.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "support/import_export_builder.h"
#include "support/import_export_expect.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick;
using namespace tarnwick::test;
using namespace tarnwick::test::expect;

namespace {

// Expected virtual addresses are this plus an RVA, so 0x2000 becomes 0x140002000. It has to equal
// the image base in the files PeBuilder produces, which ImportAll also reports as image_base.
constexpr uint64_t kBase = 0x140000000ull;
constexpr uint32_t kNowhere = 0x9000;  // an RVA no section holds

// RVA 0x2000 lies at file offset 0x600, and .idata has file bytes only up to RVA 0x2800 although
// its virtual size is 0x1000. No import directory is set here, which the missing-table test relies
// on. Each caller gets its own copy to alter.
PeBuilder TwoSections() {
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    pe.AddSection(".idata", 0x2000, 0x1000, 0x600, 0x800, 0xC0000040);
    return pe;
}

// The main fixture: six descriptors showing the cases the reports treat
// differently.
struct Fixture {
    // Kept after the file is written, because the expected file offsets are worked out from its
    // section table.
    PeBuilder pe = TwoSections();
    ImportLayout layout;
    std::string path;
    // With the sections above, Foa(0x2010) is 0x610: the distance from the section start, 0x10,
    // added to its raw offset 0x600.
    uint64_t Foa(uint32_t rva) const { return pe.FileOffsetOf(rva); }
};

// The position in this list is the `m` that the helpers below take, and dll_index is that position
// plus one, so inserting an entry shifts the expectations. CloseHandle has a different hint in
// each descriptor (0x86, 7, 3), which shows which one a reply came from. The lowercase
// "closehandle" in IATONLY.dll would be a further match for a search that ignores case if a
// descriptor without an INT were not skipped.
const std::vector<ImportModule> kModules = {
    {"KERNEL32.dll", {ByName("CloseHandle", 0x86), ByOrdinal(40000), ByName("ExitProcess", 0x160)}, 0, 0},
    {"USER32.dll", {ByOrdinal(5), ByName("MessageBoxA", 0x285)}, 0xFFFFFFFF, 0xFFFFFFFF},
    {"KERNEL32.dll", {ByName("CloseHandle", 7)}, 0x5F000000, 0x10},  // the same DLL again
    {"IATONLY.dll", {ByOrdinal(5), ByName("closehandle", 1)}, 0, 0xFFFFFFFF, false},
    {"EMPTY.dll", {}, 0, 0},
    {"GHOST.dll", {ByName("CloseHandle", 3), ByName("Lost", 4)}, 0, 0},  // name moved to no section below
};

// The file is built and written on the first call and shared by the tests after that. It is handed
// out as const because a change made by one test would alter what the others expect.
const Fixture& MainFixture() {
    static const Fixture fixture = [] {
        Fixture f;
        f.layout = PlaceImports(f.pe, 0x2000, kModules);
        // Index 5 is GHOST.dll in kModules. DllElement tests for the same number, so the two must
        // move together.
        const ImportLayout::Module& ghost = f.layout.modules[5];
        // The Name field is 12 bytes into the 20-byte descriptor. Only the file image is patched:
        // layout still holds the old name_rva, so the expectations have to substitute kNowhere
        // themselves.
        f.pe.PutU32AtRva(ghost.descriptor + 12, kNowhere);
        // Thunks are 8 bytes, so +8 is the second one. The IAT copy gets the same value because
        // AllFunctionOf expects both tables to hold one thunk.
        f.pe.PutU64AtRva(ghost.int_rva + 8, kNowhere);  // "Lost": a hint/name record in no section
        f.pe.PutU64AtRva(ghost.iat_rva + 8, kNowhere);
        // The patches above must come before Build, or the written file would still hold the valid
        // addresses.
        f.path = WriteTempFile(f.pe.Build(), "imports.exe");
        return f;
    }();
    return fixture;
}

// The timestamp is taken out so that a whole reply can be compared as text. That makes the order
// of the members part of what the tests check, and the expected objects below must list them in
// the same order.
std::string Body(const std::string& interface, const std::vector<std::string>& params = {}) {
    return WithoutTimestamp(Call(interface, params).body);
}

// ---- ImportByDll ----------------------------------------------------------

std::string DllElement(const Fixture& f, size_t m, const std::string& name, uint64_t name_foa,
                       const std::string& utc, const std::string& stamp_desc, const std::string& chain_desc) {
    // The same index is used for both lists: kModules supplies the stamp and chain values that
    // were asked for, and the layout supplies the addresses they were placed at.
    const ImportModule& module = kModules[m];
    const ImportLayout::Module& placed = f.layout.modules[m];
    const uint32_t int_rva = placed.int_rva, iat_rva = placed.iat_rva;
    return Obj({F("dll_index", N(m + 1)), F("dll_name", S(name)),
                HD("int_rva", int_rva), F("int_rva_desc", S("Relative virtual address of import name table (int)")),
                HD("int_foa", int_rva ? f.Foa(int_rva) : 0),
                F("int_foa_desc", S("File offset address of import name table (int)")),
                HD("int_va", int_rva ? kBase + int_rva : 0),
                F("int_va_desc", S("Memory virtual address of import name table (int) (image base address+rva)")),
                HD("iat_rva", iat_rva),
                F("iat_rva_desc", S("Import the relative virtual address of the address table (IAT)")),
                HD("iat_foa", f.Foa(iat_rva)), F("iat_foa_desc", S("File offset address of import address table (IAT)")),
                HD("iat_va", kBase + iat_rva),
                F("iat_va_desc",
                  S("Import the memory virtual address of the address table (IAT) (image base address+rva)")),
                HD("timestamp", module.time_date_stamp), F("timestamp_utc", S(utc)), F("timestamp_desc", S(stamp_desc)),
                HD("forwarder_chain", module.forwarder_chain), F("forwarder_chain_desc", S(chain_desc)),
                HD("dll_name_rva", m == 5 ? kNowhere : placed.name_rva), HD("dll_name_foa", name_foa),
                F("dll_name_addr_desc", S("Address information of DLL name string in file"))});
}

// All six descriptors are expected, including the second KERNEL32.dll, the one without functions
// and the one whose name cannot be found. That last one is listed with an empty name and an
// all-ones file offset, and does not end the list or fail the report.
TEST(ImportByDll, ListsEveryDescriptorWithItsAddressesAndTexts) {
    const Fixture& f = MainFixture();
    OpenOnShared(f.path);
    // The text depends only on whether the stamp is zero: 0x5F000000 and 0xFFFFFFFF both count as
    // bound. The stamp is also shown as seconds since 1970, so 0x5F000000 = 1593835520 gives
    // 2020-07-04 04:05:20. The chain has three texts: one for 0, one for 0xFFFFFFFF and one for
    // other values such as 0x10.
    const std::string unbound = "Unbound (dynamically resolved on load)", bound = "Bound (pre resolved import address)";
    const auto& m = f.layout.modules;
    const std::string expected = Reply(
        true, Obj({F("import_by_dll_info",
                     Obj({F("import_dll_count", N(6)),
                          F("import_dll_count_desc", S("Total number of DLLs imported from PE file")),
                          F("import_dlls",
                            Arr({DllElement(f, 0, "KERNEL32.dll", f.Foa(m[0].name_rva), "Unbound (0)", unbound,
                                            "Not set(0)"),
                                 DllElement(f, 1, "USER32.dll", f.Foa(m[1].name_rva), "2106-02-07 06:28:15", bound,
                                            "No forwarding(-1)"),
                                 DllElement(f, 2, "KERNEL32.dll", f.Foa(m[2].name_rva), "2020-07-04 04:05:20", bound,
                                            "Forward (to other import functions)"),
                                 DllElement(f, 3, "IATONLY.dll", f.Foa(m[3].name_rva), "Unbound (0)", unbound,
                                            "No forwarding(-1)"),
                                 DllElement(f, 4, "EMPTY.dll", f.Foa(m[4].name_rva), "Unbound (0)", unbound,
                                            "Not set(0)"),
                                 DllElement(f, 5, "", UINT64_MAX, "Unbound (0)", unbound, "Not set(0)")}))})),
                   F("message", S("Import DLL list resolved successfully"))}));
    EXPECT_EQ(Body("ImportByDll"), expected);
}

// ---- ImportByName ---------------------------------------------------------

std::string SlotAddresses(const Fixture& f, uint32_t int_rva, uint32_t iat_rva) {
    // Joined without an enclosing object, because the callers place these six members among others
    // in a larger one.
    return Join({HD("int_rva", int_rva), HD("int_foa", f.Foa(int_rva)), HD("int_va", kBase + int_rva),
                 HD("iat_rva", iat_rva), HD("iat_foa", f.Foa(iat_rva)), HD("iat_va", kBase + iat_rva)});
}

// The addresses are those of the function's own thunk, not of the table. For slot 2 both table
// RVAs grow by 16 and function_index is 3, since slots count from 0 and the reply counts from 1.
std::string ByNameFunction(const Fixture& f, size_t m, size_t slot, const std::string& type, uint16_t hint,
                           const std::string& info) {
    const auto& placed = f.layout.modules[m];
    return Obj({F("import_type", S(type)), F("hint_value", N(hint)), F("function_info", S(info)),
                F("function_index", N(slot + 1)),
                SlotAddresses(f, placed.int_rva + 8 * uint32_t(slot), placed.iat_rva + 8 * uint32_t(slot))});
}

// The count is taken from the list, so an empty list describes a DLL that was found but imports
// nothing. That is a different reply from ByNameMissing.
std::string ByNameFound(const std::string& dll, const Fields& functions) {
    return Reply(true, Obj({F("message", S("The import function of the specified DLL resolved successfully")),
                            F("import_by_name_info",
                              Obj({F("target_dll", S(dll)), F("dll_found", B(true)),
                                   F("import_function_count", N(functions.size())),
                                   F("import_function_count_desc",
                                     S("Total number of import functions for the specified DLL")),
                                   F("import_functions", Arr(functions))}))}));
}

// A DLL that is not in the table is still a successful reply. Only dll_found and the reason tell
// it apart, so a client cannot go by the success flag alone.
std::string ByNameMissing(const std::string& dll) {
    return Reply(true, Obj({F("message", S("The import function for the specified DLL was not found")),
                            F("import_by_name_info",
                              Obj({F("target_dll", S(dll)), F("dll_found", B(false)),
                                   F("reason", S("The specified DLL was not found in the import table of the PE file"))}))}));
}

TEST(ImportByName, ListsTheFunctionsOfTheFirstMatchingDescriptor) {
    const Fixture& f = MainFixture();
    OpenOnShared(f.path);
    struct Case {
        std::vector<std::string> params;
        std::string expected;
    } cases[] = {
        // The first KERNEL32.dll descriptor only; the ordinal uses all 16 bits.
        {{"KERNEL32.dll"},
         ByNameFound("KERNEL32.dll", {ByNameFunction(f, 0, 0, "Name import", 0x86, "CloseHandle"),
                                      ByNameFunction(f, 0, 1, "Sn import", 0, "Ordinal: 40000"),
                                      ByNameFunction(f, 0, 2, "Name import", 0x160, "ExitProcess")})},
        {{"USER32.dll"}, ByNameFound("USER32.dll", {ByNameFunction(f, 1, 0, "Sn import", 0, "Ordinal: 5"),
                                                    ByNameFunction(f, 1, 1, "Name import", 0x285, "MessageBoxA")})},
        {{"EMPTY.dll"}, ByNameFound("EMPTY.dll", {})},
        // Names compare whole and case-sensitively; a name in no section never matches.
        {{"kernel32.dll"}, ByNameMissing("kernel32.dll")},
        {{"KERNEL32"}, ByNameMissing("KERNEL32")},
        {{"GHOST.dll"}, ByNameMissing("GHOST.dll")},
        // Errors.
        {{"IATONLY.dll"}, ErrorReply("Invalid int or IAT pointer, unable to parse import function")},
        {{}, ErrorReply("Parameter error: 1 DLL name needs to be passed in")},
        {{""}, ErrorReply("Parameter error: 1 DLL name needs to be passed in")},
        {{"KERNEL32.dll", "USER32.dll"}, ErrorReply("Parameter error: 1 DLL name needs to be passed in")},
    };
    // The label is the number of parameters, because one case has none and there is no first
    // element to print.
    for (const Case& c : cases) EXPECT_EQ(Body("ImportByName", c.params), c.expected) << c.params.size();
}

// A bad record address must not fail the whole report. The function stays in the list with the
// name "unknown" and hint 0, even though the record placed for it had hint 9.
TEST(ImportByName, ReportsAHintNameRecordInNoSectionAsUnknown) {
    PeBuilder pe = TwoSections();
    const ImportLayout layout = PlaceImports(pe, 0x2000, {{"A.dll", {ByName("Lost", 9)}}});
    // Only the INT entry is changed and the IAT still leads to the valid record, so "unknown" also
    // shows that the name is looked up through the INT.
    pe.PutU64AtRva(layout.modules[0].int_rva, kNowhere);
    OpenOnShared(WriteTempFile(pe.Build()));
    // The tree belongs to this test, and `function` points into it, so cJSON_Delete has to come
    // after the last read.
    cJSON* body = cJSON_Parse(Call("ImportByName", {"A.dll"}).body.c_str());
    const cJSON* function =
        cJSON_GetArrayItem(cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(body, "result"),
                                                                   "import_by_name_info"),
                                               "import_functions"),
                           0);
    // The cJSON getters return null when given null, so a member missing anywhere along the path
    // ends up here.
    ASSERT_NE(function, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(function, "function_info")->valuestring, "unknown");
    EXPECT_EQ(cJSON_GetObjectItem(function, "hint_value")->valuedouble, 0);
    cJSON_Delete(body);
}

// ---- ImportByFunction -----------------------------------------------------

std::string Match(const Fixture& f, uint64_t index, size_t m, size_t slot, const std::string& type, uint16_t hint,
                  const std::string& info) {
    // The DLL name comes from kModules and not from the file, so this fits only descriptors whose
    // name was left as placed. GHOST.dll is not one of them.
    const auto& placed = f.layout.modules[m];
    // match_index counts matches across the whole table, starting at 1, and says nothing about the
    // descriptor or slot. In the first check below, match 2 is slot 0 of module 2.
    return Obj({F("match_index", N(index)), F("import_type", S(type)), F("hint_value", N(hint)),
                F("function_info", S(info)), F("dll_name", S(kModules[m].dll)),
                SlotAddresses(f, placed.int_rva + 8 * uint32_t(slot), placed.iat_rva + 8 * uint32_t(slot))});
}

// Unlike ImportByName, this search goes on after the first hit, so both KERNEL32.dll descriptors
// contribute a match. The reply echoes the target and both switches as they were understood, which
// lets the test see their defaults: ignore case, and accept ordinals.
TEST(ImportByFunction, MatchesInEveryDescriptorAndSaysSoWhenNothingMatches) {
    const Fixture& f = MainFixture();
    OpenOnShared(f.path);
    // IATONLY.dll (no INT) and GHOST.dll (name in no section) are skipped silently.
    EXPECT_EQ(Body("ImportByFunction", {"closehandle"}),
              Reply(true, Obj({F("message", S("Successfully matched import function")),
                               F("import_by_function_info",
                                 Obj({F("target_function", S("closehandle")), F("case_sensitive", B(false)),
                                      F("check_ordinal", B(true)), F("match_count", N(2)),
                                      F("matched_functions",
                                        Arr({Match(f, 1, 0, 0, "Name import", 0x86, "CloseHandle"),
                                             Match(f, 2, 2, 0, "Name import", 7, "CloseHandle")}))}))})));
    // A numeric target is compared with ordinals. 40000 needs the sixteenth bit, so an ordinal cut
    // to 15 bits would come out as 7232 and not match.
    EXPECT_EQ(Body("ImportByFunction", {"40000"}),
              Reply(true, Obj({F("message", S("Successfully matched import function")),
                               F("import_by_function_info",
                                 Obj({F("target_function", S("40000")), F("case_sensitive", B(false)),
                                      F("check_ordinal", B(true)), F("match_count", N(1)),
                                      F("matched_functions",
                                        Arr({Match(f, 1, 0, 1, "Sn import", 0, "Ordinal: 40000")}))}))})));
    // The second parameter turns case sensitivity on and the third turns ordinal matching off.
    // Finding nothing is a successful reply with an added reason, not an error.
    EXPECT_EQ(Body("ImportByFunction", {"Nowhere", "1", "0"}),
              Reply(true, Obj({F("message", S("No matching import function found")),
                               F("import_by_function_info",
                                 Obj({F("target_function", S("Nowhere")), F("case_sensitive", B(true)),
                                      F("check_ordinal", B(false)), F("match_count", N(0)),
                                      F("matched_functions", "[]"),
                                      F("reason", S("No matching function was found in the import table (check "
                                                    "function name/sequence number or matching configuration)"))}))})));
}

// "dll|function_info" of each match, in order.
std::vector<std::string> Matches(const std::vector<std::string>& params) {
    std::vector<std::string> out;
    cJSON* body = cJSON_Parse(Call("ImportByFunction", params).body.c_str());
    const cJSON* info = cJSON_GetObjectItem(cJSON_GetObjectItem(body, "result"), "import_by_function_info");
    const cJSON* item = nullptr;
    // The loop runs zero times when the array is absent, so an empty result covers both an empty
    // list and a reply that has no list.
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(info, "matched_functions")) {
        // The text is copied into a new string here because the item's own strings go away with
        // cJSON_Delete.
        out.push_back(std::string(cJSON_GetObjectItem(item, "dll_name")->valuestring) + "|" +
                      cJSON_GetObjectItem(item, "function_info")->valuestring);
    }
    cJSON_Delete(body);
    return out;
}

// Each row is one way of writing the target or the two switches, checked through the short form
// from Matches. The exact wording of the replies is covered by the test above.
TEST(ImportByFunction, SwitchesAndOrdinalTargets) {
    OpenOnShared(MainFixture().path);
    // The same entry appears twice because two descriptors named KERNEL32.dll import CloseHandle.
    // A single entry would mean the search had stopped at the first descriptor.
    const std::vector<std::string> close_handle = {"KERNEL32.dll|CloseHandle", "KERNEL32.dll|CloseHandle"};
    const std::vector<std::string> none;
    struct Case {
        std::vector<std::string> params;
        std::vector<std::string> matches;
    } cases[] = {
        {{"CLOSEHANDLE"}, close_handle},               // names ignore case by default
        {{"closehandle", "TRUE"}, none},               // "TRUE" lowers to "true": case-sensitive
        {{"CloseHandle", "True"}, close_handle},
        {{"closehandle", "1"}, none},
        {{"closehandle", "yes"}, close_handle},        // anything else leaves it off
        {{"closehandle", "0"}, close_handle},
        {{"closehandle", ""}, close_handle},           // empty counts as absent
        {{"CloseHandl"}, none},                        // whole names only
        {{"5"}, {"USER32.dll|Ordinal: 5"}},            // IATONLY.dll's ordinal 5 has no INT
        {{"5", "", ""}, {"USER32.dll|Ordinal: 5"}},
        {{"5", "", "false"}, none},
        {{"5", "", "0"}, none},
        {{"5", "", "TRUE"}, {"USER32.dll|Ordinal: 5"}},
        {{"5x"}, none},                                // characters after the number
        {{"5 "}, none},
        {{" +5"}, {"USER32.dll|Ordinal: 5"}},          // leading blanks and a sign are read
        {{"0"}, none},
        {{"4294967301"}, none},                        // too large for 32 bits: all ones, not 5
        {{"40000", "", "1"}, {"KERNEL32.dll|Ordinal: 40000"}},
        {{"closehandle", "false", "false", "extra"}, close_handle},  // further parameters are ignored
    };
    // The row with 4294967301 is 2^32 + 5: if only the low 32 bits were kept, it would wrongly
    // find USER32.dll's ordinal 5.
    for (const Case& c : cases) EXPECT_EQ(Matches(c.params), c.matches) << c.params[0] << " " << c.params.size();

    EXPECT_EQ(Body("ImportByFunction", {}), ErrorReply("Parameter error: the first parameter needs to be passed in"));
    // An empty target counts as missing even when later parameters are present.
    EXPECT_EQ(Body("ImportByFunction", {"", "1"}), ErrorReply("Parameter error: the first parameter needs to be passed in"));
}

// ---- ImportAll ------------------------------------------------------------

std::string AllFunction(size_t slot, const std::string& type, uint16_t hint, const std::string& info,
                        const std::string& status, uint64_t int_raw, uint64_t int_va, uint64_t iat_raw, uint64_t iat_va) {
    // The raw data is the thunk value as stored in the file, while the VA is the address of the
    // thunk itself.
    return Obj({F("function_index", N(slot + 1)), F("import_type", S(type)), F("hint_value", N(hint)),
                F("function_info", S(info)), F("status", S(status)), HD("int_raw_data", int_raw), HD("int_va", int_va),
                HD("iat_raw_data", iat_raw), HD("iat_va", iat_va)});
}

// A function object of module `m` whose INT and IAT hold `thunk`.
std::string AllFunctionOf(const Fixture& f, size_t m, size_t slot, const std::string& type, uint16_t hint,
                          const std::string& info, const std::string& status, uint64_t thunk) {
    const auto& placed = f.layout.modules[m];
    // An INT address of 0 marks a descriptor without that table. Both INT members are then
    // expected as 0, while the IAT members still carry the thunk and its address.
    const bool has_int = placed.int_rva != 0;
    return AllFunction(slot, type, hint, info, status, has_int ? thunk : 0,
                       has_int ? kBase + placed.int_rva + 8 * slot : 0, thunk, kBase + placed.iat_rva + 8 * slot);
}

std::string AllModule(const Fixture& f, size_t m, const std::string& name, const std::string& stamp_desc,
                      const std::string& chain_desc, const Fields& functions) {
    const ImportModule& module = kModules[m];
    const auto& placed = f.layout.modules[m];
    // The function count follows from the list given, and dll_index from the position in kModules,
    // so a caller only supplies the texts and the functions.
    Fields fields = {F("dll_name", S(name)), F("dll_index", N(m + 1)), HD("descriptor_rva", placed.descriptor),
                     HD("descriptor_foa", f.Foa(placed.descriptor)), HD("timestamp", module.time_date_stamp),
                     F("timestamp_desc", S(stamp_desc)), HD("forwarder_chain", module.forwarder_chain),
                     F("forwarder_chain_desc", S(chain_desc)), HD("int_rva", placed.int_rva),
                     HD("int_foa", placed.int_rva ? f.Foa(placed.int_rva) : UINT64_MAX), HD("iat_rva", placed.iat_rva),
                     HD("iat_foa", f.Foa(placed.iat_rva)), F("function_count", N(functions.size()))};
    // This member exists only for a module without functions, and it must go in before
    // import_functions because the comparison depends on the order.
    if (functions.empty()) fields.push_back(F("function_reason", S("The module has no valid import function")));
    fields.push_back(F("import_functions", Arr(functions)));
    return Obj(fields);
}

// The texts differ from the other reports and cannot be reused. A chain of 0 counts as "Presence
// forwarding" here but as "Not set(0)" in ImportByDll, and ordinals appear as a bare number
// without "Ordinal: ". The descriptor whose name is in no section gets a placeholder name, and its
// functions are still walked.
TEST(ImportAll, WalksEveryModuleAndFunction) {
    const Fixture& f = MainFixture();
    OpenOnShared(f.path);
    const auto& m = f.layout.modules;
    // The status follows the descriptor, not the single function. A chain other than 0xFFFFFFFF
    // gives the forwarding text, and a descriptor without an INT gives the missing text, as
    // IATONLY.dll shows with its chain of 0xFFFFFFFF.
    const std::string forwarding = "Existing function forwarding", missing = "Int missing (IAT also acts as int)";
    // An ordinal import is stored as this flag combined with the number, so the raw value of
    // ordinal 5 is ord | 5. For a name import the raw value is the RVA of its hint/name record,
    // taken from hint_name.
    const uint64_t ord = kOrdinalThunkFlag;
    const std::string expected = Reply(
        true,
        Obj({F("message", S("Successfully traverse all import modules and functions")),
             F("import_all_info",
               Obj({F("import_table_global", Obj({HD("import_dir_rva", 0x2000), HD("import_dir_foa", 0x600),
                                                  HD("image_base", kBase)})),
                    F("import_module_count", N(6)),
                    F("import_modules",
                      Arr({AllModule(f, 0, "KERNEL32.dll", "Unbound", "Presence forwarding",
                                     {AllFunctionOf(f, 0, 0, "Name import", 0x86, "CloseHandle", forwarding,
                                                    m[0].hint_name[0]),
                                      AllFunctionOf(f, 0, 1, "Sn import", 0, "40000", forwarding, ord | 40000),
                                      AllFunctionOf(f, 0, 2, "Name import", 0x160, "ExitProcess", forwarding,
                                                    m[0].hint_name[2])}),
                           AllModule(f, 1, "USER32.dll", "Bound", "No forwarding (-1)",
                                     {AllFunctionOf(f, 1, 0, "Sn import", 0, "5", "normal", ord | 5),
                                      AllFunctionOf(f, 1, 1, "Name import", 0x285, "MessageBoxA", "normal",
                                                    m[1].hint_name[1])}),
                           AllModule(f, 2, "KERNEL32.dll", "Bound", "Presence forwarding",
                                     {AllFunctionOf(f, 2, 0, "Name import", 7, "CloseHandle", forwarding,
                                                    m[2].hint_name[0])}),
                           AllModule(f, 3, "IATONLY.dll", "Unbound", "No forwarding (-1)",
                                     {AllFunctionOf(f, 3, 0, "Sn import", 0, "5", missing, ord | 5),
                                      AllFunctionOf(f, 3, 1, "Name import", 1, "closehandle", missing,
                                                    m[3].hint_name[1])}),
                           AllModule(f, 4, "EMPTY.dll", "Unbound", "Presence forwarding", {}),
                           AllModule(f, 5, "Unknown DLL name", "Unbound", "Presence forwarding",
                                     {AllFunctionOf(f, 5, 0, "Name import", 3, "CloseHandle", forwarding,
                                                    m[5].hint_name[0]),
                                      AllFunctionOf(f, 5, 1, "Name import", 0, "unknown", forwarding, kNowhere)})}))}))}));
    EXPECT_EQ(Body("ImportAll"), expected);
}

// ---- Missing and empty tables ---------------------------------------------

TEST(ImportReports, MissingOrEmptyImportTable) {
    PeBuilder no_directory = TwoSections();
    PeBuilder outside = TwoSections();
    // The RVA is not zero, so the check for an empty directory entry passes and the failure comes
    // from turning the RVA into a position in the file.
    outside.SetDirectory(kDirImport, kNowhere, 40);
    PeBuilder empty = TwoSections();
    empty.SetDirectory(kDirImport, 0x2000, 20);  // the first descriptor is the terminator

    const std::string rva_zero =
        "The import table RVA is invalid (the import table entry in the data directory table is empty)";
    const std::string no_match_reason =
        "No matching function was found in the import table (check function name/sequence number or matching "
        "configuration)";
    struct Case {
        // A pointer, so that the rows for one kind of file share a builder. The builders are
        // locals declared above the table and outlive it.
        PeBuilder* pe;
        std::string interface;
        std::vector<std::string> params;
        std::string expected;
    } cases[] = {
        {&no_directory, "ImportByDll", {}, ErrorReply(rva_zero)},
        {&no_directory, "ImportByName", {"A.dll"}, ErrorReply(rva_zero)},
        {&no_directory, "ImportByFunction", {"A"}, ErrorReply(rva_zero)},
        {&no_directory, "ImportAll", {},
         Reply(true, Obj({F("import_all_info",
                            Obj({F("reason", S("Import table data not found (RVA of import table entry in data "
                                               "directory table is 0)")),
                                 F("import_module_count", N(0))})),
                          F("message", S("Import table data not found"))}))},
        {&outside, "ImportByDll", {}, ErrorReply("Import table pointer is null, unable to traverse import DLL")},
        {&outside, "ImportByName", {"A.dll"},
         ErrorReply("The import table pointer is null, unable to traverse the import function")},
        {&outside, "ImportByFunction", {"A"},
         ErrorReply("The import table pointer is null, unable to traverse the import function")},
        {&outside, "ImportAll", {},
         ErrorReply("Import table base pointer is null, unable to traverse the import module")},
        {&empty, "ImportByDll", {},
         Reply(true, Obj({F("import_by_dll_info",
                            Obj({F("import_dll_count", N(0)),
                                 F("import_dll_count_desc", S("Total number of DLLs imported from PE file")),
                                 F("import_dlls", "[]")})),
                          F("message", S("Import DLL list resolved successfully"))}))},
        {&empty, "ImportByName", {"A.dll"}, ByNameMissing("A.dll")},
        {&empty, "ImportByFunction", {"A"},
         Reply(true, Obj({F("message", S("No matching import function found")),
                          F("import_by_function_info",
                            Obj({F("target_function", S("A")), F("case_sensitive", B(false)),
                                 F("check_ordinal", B(true)), F("match_count", N(0)), F("matched_functions", "[]"),
                                 F("reason", S(no_match_reason))}))}))},
        {&empty, "ImportAll", {},
         Reply(true, Obj({F("message", S("No import modules found")),
                          F("import_all_info",
                            Obj({F("import_table_global", Obj({HD("import_dir_rva", 0x2000), HD("import_dir_foa", 0x600),
                                                               HD("image_base", kBase)})),
                                 F("import_module_count", N(0)),
                                 F("module_reason", S("No import module found (import table is empty)"))}))}))},
    };
    // The file is written and opened again for each row, so no row depends on what an earlier one
    // left open.
    for (const Case& c : cases) {
        OpenOnShared(WriteTempFile(c.pe->Build()));
        EXPECT_EQ(Body(c.interface, c.params), c.expected) << c.interface;
    }
    // This has to stay last, since the two checks after it need a server with no file open.
    EXPECT_EQ(Call("Close").status, 200);
    EXPECT_EQ(Body("ImportAll"), ErrorReply("PE file is not opened, please call open first"));
    // With a file open, the same call gives the parameter error. Getting this text shows that the
    // open file is checked before the parameters.
    EXPECT_EQ(Body("ImportByName", {}), ErrorReply("PE file is not opened, please call open first"));
}

// ---- Hostile files --------------------------------------------------------

// .idata's raw data ends the file at offset 0x800 (RVA 0x2200).
PeBuilder EndsAt0x800() {
    // Offsets here are the RVA minus 0x1A00, so RVA 0x2100 is at 0x700. The virtual size of 0x1000
    // is larger than the 0x200 raw bytes, so RVAs from 0x2200 on still belong to the section but
    // have no bytes in the file.
    PeBuilder pe;
    pe.AddSection(".idata", 0x2000, 0x1000, 0x600, 0x200, 0xC0000040);
    return pe;
}

std::string Truncated(const std::string& what, uint64_t offset, uint64_t length) {
    // The size is written out as 2048, which is 0x800, so this fits only files from EndsAt0x800
    // whose size was not changed.
    return ErrorReply("Truncated PE structure: " + what + " at file offset " + Hex(offset) + " needs " +
                      std::to_string(length) + " bytes, file size is 2048");
}

// Each file lacks one kind of terminator: for the descriptors, the thunks, the DLL name or the
// function name. The reply must name the structure and the offset where the bytes ran out, with no
// partial list.
TEST(ImportReports, WalksStopAtTheEndOfTheFile) {
    // Descriptors with non-zero names fill the file up to its end: no terminator.
    PeBuilder no_terminator = EndsAt0x800();
    no_terminator.PutStringAtRva(0x2000, "A.dll");
    // From 0x200C to 0x2200 there are 500 bytes, exactly 25 descriptors of 20 bytes, so the 26th
    // would start at offset 0x800, the end of the file. The name at 0x2000 stays clear of them.
    for (uint32_t rva = 0x200C; rva < 0x2200; rva += 20) no_terminator.PutU32AtRva(rva + 12, 0x2000);
    // The directory gives a size of one descriptor, but the expected error lies at the end of the
    // file. The walk looks for a terminator and does not go by this size.
    no_terminator.SetDirectory(kDirImport, 0x200C, 20);

    // An INT (also used as the IAT) of ordinal thunks running to the end of the file.
    PeBuilder endless_thunks = EndsAt0x800();
    // These are the INT, Name and IAT fields of one descriptor, at offsets 0, 12 and 16. The zero
    // descriptor after it takes 0x2014 to 0x2027, which is why the name starts no earlier than
    // 0x2030.
    endless_thunks.PutU32AtRva(0x2000, 0x2100).PutU32AtRva(0x200C, 0x2030).PutU32AtRva(0x2010, 0x2100);
    endless_thunks.PutStringAtRva(0x2030, "T.dll");
    // This writes 32 thunks, from offset 0x700 up to 0x800. The search for "7" matches them all
    // and must still end in the error, because the read for a 33rd goes past the end.
    for (uint32_t rva = 0x2100; rva < 0x2200; rva += 8) endless_thunks.PutU64AtRva(rva, kOrdinalThunkFlag | 7);
    endless_thunks.SetDirectory(kDirImport, 0x2000, 40);

    // A DLL name whose last byte is the last byte of the file.
    PeBuilder endless_dll_name = EndsAt0x800();
    // RVA 0x21FC is offset 0x7FC, and the four letters take the last four bytes. The expected
    // length of 5 is those letters plus the closing zero byte that has no room.
    endless_dll_name.PutU32AtRva(0x200C, 0x21FC).PutAtRva(0x21FC, {'A', 'B', 'C', 'D'});
    endless_dll_name.SetDirectory(kDirImport, 0x2000, 40);

    // A function name whose last byte is the last byte of the file.
    PeBuilder endless_function_name = EndsAt0x800();
    // PlaceImports provides a complete table first. The placeholder name is dropped from use when
    // both thunks are redirected below.
    ImportLayout layout = PlaceImports(endless_function_name, 0x2000, {{"F.dll", {ByName("placeholder")}}});
    endless_function_name.PutU64AtRva(layout.modules[0].int_rva, 0x21FA);
    endless_function_name.PutU64AtRva(layout.modules[0].iat_rva, 0x21FA);
    // The two-byte hint comes first (1, low byte first), so the record starts at offset 0x7FA and
    // the name at 0x7FC, the offset that the error has to give.
    endless_function_name.PutAtRva(0x21FA, {1, 0, 'A', 'B', 'C', 'D'});

    // ImportByDll has no row for the thunk and function name files, since its reply does not
    // include functions.
    struct Case {
        PeBuilder* pe;
        std::string interface;
        std::vector<std::string> params;
        std::string expected;
    } cases[] = {
        {&no_terminator, "ImportByDll", {}, Truncated("import descriptor", 0x800, 20)},
        {&no_terminator, "ImportByName", {"B.dll"}, Truncated("import descriptor", 0x800, 20)},
        {&no_terminator, "ImportByFunction", {"A"}, Truncated("import descriptor", 0x800, 20)},
        {&no_terminator, "ImportAll", {}, Truncated("import descriptor", 0x800, 20)},
        {&endless_thunks, "ImportByName", {"T.dll"}, Truncated("import name table", 0x800, 8)},
        {&endless_thunks, "ImportByFunction", {"7"}, Truncated("import name table", 0x800, 8)},
        {&endless_thunks, "ImportAll", {}, Truncated("import name table", 0x800, 8)},
        {&endless_dll_name, "ImportByDll", {}, Truncated("import DLL name", 0x7FC, 5)},
        {&endless_dll_name, "ImportByName", {"ABCD"}, Truncated("import DLL name", 0x7FC, 5)},
        {&endless_dll_name, "ImportAll", {}, Truncated("import DLL name", 0x7FC, 5)},
        {&endless_function_name, "ImportByName", {"F.dll"}, Truncated("import function name", 0x7FC, 5)},
        {&endless_function_name, "ImportByFunction", {"ABCD"}, Truncated("import function name", 0x7FC, 5)},
        {&endless_function_name, "ImportAll", {}, Truncated("import function name", 0x7FC, 5)},
    };
    for (const Case& c : cases) {
        OpenOnShared(WriteTempFile(c.pe->Build()));
        EXPECT_EQ(Body(c.interface, c.params), c.expected) << c.interface;
    }
    // Stopping early is not an error: the match is found before the end of the file.
    OpenOnShared(WriteTempFile(no_terminator.Build()));
    // These descriptors have only a Name, with INT and IAT left at 0. This error therefore shows
    // that the first descriptor was matched; reading on would have given the truncation error.
    EXPECT_EQ(Body("ImportByName", {"A.dll"}), ErrorReply("Invalid int or IAT pointer, unable to parse import function"));
}

// Only 16 of the terminator's 20 bytes are present. Demanding a full descriptor before looking at
// its Name would turn this table into a truncation error.
TEST(ImportReports, ATerminatorCutAfterItsNameFieldStillEndsTheTable) {
    PeBuilder pe = EndsAt0x800();
    pe.PutStringAtRva(0x2000, "A.dll");
    pe.PutU32AtRva(0x2010 + 12, 0x2000);  // one descriptor at 0x2010, the terminator at 0x2024
    pe.SetDirectory(kDirImport, 0x2010, 40);
    // The terminator starts at offset 0x624 and its Name field ends at 0x634, the new file size,
    // so its last field is cut off. The size has to be set before Build.
    pe.file_size = 0x600 + 0x24 + 16;  // the terminator's Name field is the last 4 bytes of the file
    OpenOnShared(WriteTempFile(pe.Build()));
    const std::string body = Body("ImportByDll");
    // The comma is part of the search text so that a count such as 10 or 12 cannot pass for 1.
    EXPECT_NE(body.find("\"import_dll_count\":1,"), std::string::npos) << body;
    EXPECT_NE(Body("ImportAll").find("\"import_module_count\":1,"), std::string::npos);
}

}  // namespace
