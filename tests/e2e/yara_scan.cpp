// YaraScan: rule files written here and compiled by the server at start;
// matches with file offset, RVA, section, bytes, tags and meta on a byte-built
// fixture; the pe, hash and math modules; the start refused for a rule that
// does not compile; the time bound, the listed-match cap and the scanner's
// own limit of a million matches; rule text from a request (refused without
// --yara-client-rules, include refused); and the same rules as the `yara -s`
// command (Debian's yara, the same library) on real files: Wine's DLLs, the
// mingw-w64 programs and the MSVC-built modules from npm.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/file_tools.h"
#include "support/mingw_programs.h"
#include "support/npm_corpus.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

constexpr const char* kNoYaraOnWindows = "the Windows build carries no YARA library";

using Json = std::unique_ptr<cJSON, void (*)(cJSON*)>;

// A malformed or empty body gives a null tree, not an exception. FindPath then returns null and
// Text a "<missing ...>" string, so the failure shows as a readable mismatch in the expectations
// that follow.
Json Parse(const std::string& body) { return Json(cJSON_Parse(body.c_str()), cJSON_Delete); }

// Flattens a string, number or boolean to text, so that one form of EXPECT_EQ serves all three.
// Numbers pass through uint64_t, which drops a fraction and suits only values that are not
// negative. An object, an array or a JSON null at the path also reads as missing.
std::string Text(const cJSON* root, const std::string& path) {
    const cJSON* item = FindPath(root, path);
    if (cJSON_IsString(item)) return item->valuestring;
    if (cJSON_IsNumber(item)) return std::to_string(static_cast<uint64_t>(item->valuedouble));
    if (cJSON_IsBool(item)) return cJSON_IsTrue(item) ? "true" : "false";
    return "<missing " + path + ">";
}

// The fixture of the file content tools ("needle" in the headers, in .text
// and behind it) with 1,200,000 zero bytes and 3,000 'Q' bytes appended.
constexpr int kZeroRun = 1200000;
// Each 'Q' is followed by a byte 1, so the run takes 6,000 bytes and neighbouring matches lie two
// bytes apart.
constexpr int kQCount = 3000;
// The function-local static builds and writes the file on the first call; later calls, from other
// tests too, get the same path. The file comes to 1,792 + 1,200,000 + 6,000 = 1,207,792 bytes.
const std::string& BigFixture() {
    static const std::string path = [] {
        Bytes bytes = FileToolsFixture().Build();
        // The zero run alone is longer than the scanner's million matches of one string, so a
        // pattern of one zero byte is sure to reach that limit.
        bytes.resize(bytes.size() + kZeroRun, 0);
        for (int i = 0; i < kQCount; ++i) bytes.insert(bytes.end(), {'Q', 1});
        return WriteTempFile(bytes, "big_fixture.exe");
    }();
    return path;
}

const std::string& SmallFixture() {
    static const std::string path = WriteTempFile(FileToolsFixture().Build(), "fixture.exe");
    return path;
}

// Three rules with three outcomes. Needle matches: its $call pattern fits the bytes 90 E8 0A 00 00
// 00 at 0x420, with 0A under the wildcard. NotHere lacks its string. Quiet is true for every file
// but private, so it counts as loaded and stays out of the matches.
constexpr const char* kTaggedRule = R"(rule Needle : tagged demo
{
    meta:
        author = "tarnwick tests"
        score = 7
        active = true
    strings:
        $needle = "needle"
        $call = { 90 E8 ?? 00 00 00 }
    condition:
        $needle and $call
}
rule NotHere { strings: $x = "not in the fixture" condition: $x }
private rule Quiet { condition: true }
)";

// A server started with `args` after the rule files are written.
struct YaraServer {
    explicit YaraServer(std::vector<std::string> args) : server(std::move(args)) {}
    // Opens `path` first because YaraScan works on the file the server has open. The reply of Open
    // is dropped, so the tests judge only the scan's own reply. `last` keeps that reply raw for
    // checks of status and error text until the next Scan overwrites it; the returned tree belongs
    // to the caller.
    Json Scan(const std::string& path, const std::vector<std::string>& params = {}) {
        server.Call("Open", {path});
        last = server.Call("YaraScan", params);
        return Parse(last.body);
    }
    ServerProcess server;
    HttpResponse last;
};

TEST(YaraScan, MatchingRuleWithTagsMetaAndPlacedStrings) {
    ONLY_ON_SERVER_PLATFORM(kLinux, kNoYaraOnWindows);
    const std::string rules = WriteTempText(kTaggedRule, "tagged.yar");
    YaraServer s({"--yara-rules", rules});
    EXPECT_NE(s.server.Output().find("[yara] 3 rules loaded from " + rules), std::string::npos) << s.server.Output();
    const Json reply = s.Scan(SmallFixture());
    ASSERT_EQ(s.last.status, 200) << s.last.body;
    const cJSON* r = reply.get();
    const std::string info = "result.yara_scan_info.";
    EXPECT_EQ(Text(r, info + "rules_source"), "server");
    EXPECT_EQ(Text(r, info + "rule_count"), "3");
    EXPECT_EQ(Text(r, info + "match_count"), "1");  // NotHere does not match, Quiet is private
    const std::string m = info + "matches.0.";
    // The namespace is the name of the rule file without its extension: tagged.yar gives "tagged".
    EXPECT_EQ(Text(r, m + "namespace"), "tagged");
    EXPECT_EQ(Text(r, m + "rule"), "Needle");
    // Joining the two tags checks their values and their order in one comparison.
    EXPECT_EQ(Text(r, m + "tags.0") + " " + Text(r, m + "tags.1"), "tagged demo");
    // In the order the rule declares them. Text flattens the JSON value, so the number 7 and the
    // string "7" would compare equal here; the type column is what tells them apart.
    const std::vector<std::vector<std::string>> meta = {
        {"author", "string", "tarnwick tests"}, {"score", "integer", "7"}, {"active", "boolean", "true"}};
    for (size_t i = 0; i < meta.size(); ++i) {
        const std::string at = m + "meta." + std::to_string(i) + ".";
        EXPECT_EQ(Text(r, at + "identifier"), meta[i][0]);
        EXPECT_EQ(Text(r, at + "type"), meta[i][1]);
        EXPECT_EQ(Text(r, at + "value"), meta[i][2]);
    }
    // "needle" in the headers (no section), in .text (RVA 0x1080) and behind .text.
    const std::string needle = m + "strings.0.";
    EXPECT_EQ(Text(r, needle + "identifier"), "$needle");
    EXPECT_EQ(Text(r, needle + "match_count"), "3");
    EXPECT_EQ(Text(r, needle + "listed_count"), "3");
    // The member is absent when every match is listed; MatchCapsKeepTheCountsExact covers the
    // replies that carry it.
    EXPECT_EQ(FindPath(r, needle + "limit_reason"), nullptr);
    struct Place {
        const char* foa;
        const char* rva;
        const char* va;
        const char* section;
    };
    // The raw data of .text covers 0x400 up to 0x600, so only the second place has addresses:
    // 0x480 - 0x400 + 0x1000 = RVA 0x1080, and with the image base 0x140000000 the VA is
    // 0x140001080. A null pointer marks a place without addresses.
    const Place places[] = {{"0x00000300", nullptr, nullptr, "Not in any section"},
                            {"0x00000480", "0x00001080", "0x140001080", ".text"},
                            {"0x00000680", nullptr, nullptr, "Not in any section"}};
    // Relies on the matches being listed by ascending file offset, the order of `places`.
    for (size_t i = 0; i < 3; ++i) {
        const std::string at = needle + "matches." + std::to_string(i) + ".";
        EXPECT_EQ(Text(r, at + "foa_hex"), places[i].foa);
        if (places[i].rva) {
            EXPECT_EQ(Text(r, at + "rva_hex"), places[i].rva);
            EXPECT_EQ(Text(r, at + "va_hex"), places[i].va);
        } else {
            // Outside the sections the member is left out of the reply, not sent as zero or as an
            // empty string.
            EXPECT_EQ(FindPath(r, at + "rva_hex"), nullptr);
        }
        EXPECT_EQ(Text(r, at + "section_name"), places[i].section);
        EXPECT_EQ(Text(r, at + "length"), "6");
        // Two hexadecimal digits for each byte, without separators: 6e 65 65 64 6c 65 is "needle".
        EXPECT_EQ(Text(r, at + "bytes_hex"), "6e6565646c65");
        EXPECT_EQ(Text(r, at + "bytes_truncated"), "false");
    }
    const std::string call = m + "strings.1.";
    EXPECT_EQ(Text(r, call + "identifier"), "$call");
    // The bytes shown are those of the file, so the wildcard position holds the real 0a.
    EXPECT_EQ(Text(r, call + "matches.0.foa_hex"), "0x00000420");
    EXPECT_EQ(Text(r, call + "matches.0.bytes_hex"), "90e80a000000");
}

TEST(YaraScan, ModulesPeHashAndMath) {
    ONLY_ON_SERVER_PLATFORM(kLinux, kNoYaraOnWindows);
    // The expected digest comes from md5sum, a separate implementation, over the same 64 bytes
    // that hash.md5(0, 64) reads. cut keeps the 32 hexadecimal digits and drops the name column
    // behind them.
    const CommandResult md5 = RunCommand("head -c 64 '" + SmallFixture() + "' | md5sum | cut -c1-32");
    ASSERT_EQ(md5.status, 0);
    const std::string digest = Lines(md5.output).at(0);
    // The terms of Modules are joined by `and`, so one module giving an unexpected value takes the
    // rule out of the result. Entropy is in bits per byte and reaches 8.0 only when all 256 byte
    // values are equally frequent, which this mostly zero file is far from. WrongDigest shows that
    // the digest is really compared: it has to stay out, leaving a match count of 1.
    const std::string rules = WriteTempText(
        "import \"pe\"\nimport \"hash\"\nimport \"math\"\nimport \"dotnet\"\n"
        "rule Modules { condition: pe.number_of_sections == 1 and pe.sections[0].name == \".text\" and\n"
        "  pe.entry_point >= 0 and hash.md5(0, 64) == \"" + digest + "\" and math.entropy(0, filesize) < 8.0\n"
        "  and not dotnet.is_dotnet }\n"
        "rule WrongDigest { condition: hash.md5(0, 64) == \"00000000000000000000000000000000\" }\n",
        "modules.yar");
    YaraServer s({"--yara-rules", rules});
    const Json reply = s.Scan(SmallFixture());
    ASSERT_EQ(s.last.status, 200) << s.last.body;
    EXPECT_EQ(Text(reply.get(), "result.yara_scan_info.match_count"), "1");
    EXPECT_EQ(Text(reply.get(), "result.yara_scan_info.matches.0.rule"), "Modules");
}

TEST(YaraScan, RuleThatDoesNotCompileStopsTheStart) {
    ONLY_ON_SERVER_PLATFORM(kLinux, kNoYaraOnWindows);
    const std::string folder = TempDir() + "/broken_rules";
    // The folder has to exist before the rule files are written into it.
    RunCommand("mkdir -p '" + folder + "'");
    // A valid file next to the broken one: the start has to fail although part of the folder
    // compiles.
    WriteTempText(kTaggedRule, "broken_rules/a_good.yar");
    // $b is used but never defined, and it stands on the sixth line of this text, which is the (6)
    // in the expected message.
    WriteTempText("rule Broken\n{\n  strings:\n    $a = \"x\"\n  condition:\n    $b }\n", "broken_rules/b_broken.yara");
    WriteTempText("not a rule file", "broken_rules/notes.txt");  // not read: neither .yar nor .yara
    ServerProcess server({"--yara-rules", folder}, "http://127.0.0.1:0", false);
    // The process has to end by itself with status 2. The output is read only after this wait,
    // when the message has been printed.
    EXPECT_EQ(server.Wait(10000), 2);
    EXPECT_NE(server.Output().find("--yara-rules: " + folder + "/b_broken.yara(6): undefined string \"$b\""),
              std::string::npos)
        << server.Output();

    // A path that does not exist ends with the same status as a compile error; only the message
    // tells the two apart.
    ServerProcess missing({"--yara-rules", TempDir() + "/no_such.yar"}, "http://127.0.0.1:0", false);
    EXPECT_EQ(missing.Wait(10000), 2);
    EXPECT_NE(missing.Output().find("no_such.yar: cannot be read"), std::string::npos) << missing.Output();
}

TEST(YaraScan, FolderOfRuleFilesOneNamespaceEach) {
    ONLY_ON_SERVER_PLATFORM(kLinux, kNoYaraOnWindows);
    const std::string folder = TempDir() + "/rule_folder";
    RunCommand("mkdir -p '" + folder + "'");
    // The same rule name in two files: each file is its own namespace.
    WriteTempText("rule Same { strings: $a = \"needle\" condition: $a }", "rule_folder/first.yar");
    // "aaaa" stands only at 0x4A0 in the fixture, so the offset checked at the end proves that the
    // second match ran this file's rule and not its namesake in first.yar.
    WriteTempText("rule Same { strings: $a = \"aaaa\" condition: $a }", "rule_folder/second.yara");
    YaraServer s({"--yara-rules", folder});
    const Json reply = s.Scan(SmallFixture());
    ASSERT_EQ(s.last.status, 200) << s.last.body;
    EXPECT_EQ(Text(reply.get(), "result.yara_scan_info.match_count"), "2");
    EXPECT_EQ(Text(reply.get(), "result.yara_scan_info.matches.0.namespace"), "first");
    EXPECT_EQ(Text(reply.get(), "result.yara_scan_info.matches.1.namespace"), "second");
    EXPECT_EQ(Text(reply.get(), "result.yara_scan_info.matches.1.strings.0.matches.0.foa_hex"), "0x000004a0");
}

TEST(YaraScan, SlowRuleAnswersTheTimeout) {
    ONLY_ON_SERVER_PLATFORM(kLinux, kNoYaraOnWindows);
    // Built so that it cannot finish early: uint8 gives at most 0xFF, so the comparison with 0x100
    // holds in each round and `for all` has to go on. With a file of 1,207,792 bytes that is about
    // 1.2 billion rounds, far more than one second allows.
    const std::string rules = WriteTempText(
        "rule Slow { condition: for all i in (0..filesize * 1000) : (uint8(i % filesize) != 0x100) }", "slow.yar");
    YaraServer s({"--yara-rules", rules, "--yara-timeout", "1"});
    s.Scan(BigFixture());
    EXPECT_EQ(s.last.status, 400);
    EXPECT_EQ(WithoutTimestamp(s.last.body),
              ErrorBody("YARA scan stopped: it ran longer than the --yara-timeout of 1 seconds"));
    // The server keeps serving.
    EXPECT_EQ(s.server.Call("Section").status, 200);
}

TEST(YaraScan, MatchCapsKeepTheCountsExact) {
    ONLY_ON_SERVER_PLATFORM(kLinux, kNoYaraOnWindows);
    // One string on each side of the scanner's limit: $zero has more than a million places in the
    // big fixture, $q has 3,000. Both exceed the listing cap of 5 set below.
    const std::string rules = WriteTempText("rule Many { strings: $zero = { 00 } $q = \"Q\" condition: $zero and $q }",
                                            "many.yar");
    YaraServer s({"--yara-rules", rules, "--yara-max-matches", "5"});
    const Json reply = s.Scan(BigFixture());
    // The body is cut in the failure message to keep the test log readable.
    ASSERT_EQ(s.last.status, 200) << s.last.body.substr(0, 500);
    const std::string zero = "result.yara_scan_info.matches.0.strings.0.";
    // The run holds 1,200,000 zero bytes, but counting stops at the scanner's limit, which is why
    // the reason below calls the number a lower bound.
    EXPECT_EQ(Text(reply.get(), zero + "match_count"), "1000000");
    EXPECT_EQ(Text(reply.get(), zero + "listed_count"), "5");
    EXPECT_EQ(Text(reply.get(), zero + "limit_reason"),
              "The scanner keeps at most 1000000 matches of one string: the count is a lower bound");
    const std::string q = "result.yara_scan_info.matches.0.strings.1.";
    // The listing cap does not touch the count: all 3,000 matches are counted although 5 are
    // listed.
    EXPECT_EQ(Text(reply.get(), q + "match_count"), std::to_string(kQCount));
    EXPECT_EQ(Text(reply.get(), q + "listed_count"), "5");
    EXPECT_EQ(Text(reply.get(), q + "limit_reason"), "Only the first matches are listed (--yara-max-matches)");
    // The Q run starts behind the small fixture and the zeros: 1,792 + 1,200,000 = 1,201,792. The
    // fifth listed match lies four pairs of two bytes further on, hence the + 8.
    const uint64_t first_q = static_cast<uint64_t>(kFixtureSize) + kZeroRun;
    EXPECT_EQ(Text(reply.get(), q + "matches.0.foa_dec"), std::to_string(first_q));
    EXPECT_EQ(Text(reply.get(), q + "matches.4.foa_dec"), std::to_string(first_q + 8));
}

TEST(YaraScan, LongMatchShowsItsFirstBytes) {
    ONLY_ON_SERVER_PLATFORM(kLinux, kNoYaraOnWindows);
    // "needle" and 90 zero bytes: in the headers at 0x300 and behind .text at 0x680.
    const std::string rules = WriteTempText("rule Run { strings: $z = /needle\\x00{90}/ condition: $z }", "run.yar");
    YaraServer s({"--yara-rules", rules, "--yara-max-matches", "1"});
    const Json reply = s.Scan(SmallFixture());
    ASSERT_EQ(s.last.status, 200) << s.last.body.substr(0, 500);
    const std::string string = "result.yara_scan_info.matches.0.strings.0.";
    EXPECT_EQ(Text(reply.get(), string + "match_count"), "2");
    EXPECT_EQ(Text(reply.get(), string + "listed_count"), "1");
    const std::string m = string + "matches.0.";
    EXPECT_EQ(Text(reply.get(), m + "foa_hex"), "0x00000300");
    // The length is that of the whole match, 6 + 90 bytes, although fewer bytes are shown.
    EXPECT_EQ(Text(reply.get(), m + "length"), "96");
    // Six bytes of "needle" and 58 zero bytes (116 digits) make 64, the most that is shown of one
    // match. bytes_truncated tells the reader that the match goes on.
    EXPECT_EQ(Text(reply.get(), m + "bytes_hex"), "6e6565646c65" + std::string(116, '0'));
    EXPECT_EQ(Text(reply.get(), m + "bytes_truncated"), "true");
}

TEST(YaraScan, ClientRuleText) {
    ONLY_ON_SERVER_PLATFORM(kLinux, kNoYaraOnWindows);
    // #a is the number of matches of $a. The fixture holds "needle" three times, so the rule
    // matches only if the entire file is scanned, headers and trailing data included.
    const std::string rule = "rule FromRequest : agent { strings: $a = \"needle\" condition: #a == 3 }";
    {
        // The server without options lives in its own block and is gone before the next one
        // starts. It gives two different errors: one when there are no rules at all, one when the
        // request brings text that is not allowed.
        YaraServer plain({});
        plain.Scan(SmallFixture());
        EXPECT_EQ(WithoutTimestamp(plain.last.body),
                  ErrorBody("No YARA rules: start the server with --yara-rules PATH, or with --yara-client-rules and "
                            "send rule text as the parameter"));
        plain.Scan(SmallFixture(), {rule});
        EXPECT_EQ(WithoutTimestamp(plain.last.body),
                  ErrorBody("Rule text in a request is refused: the server was started without --yara-client-rules"));
    }
    const std::string server_rules = WriteTempText(kTaggedRule, "server_side.yar");
    // With both options set, text in a request replaces the server's rules for that one scan: the
    // reply counts 1 rule, not 4. Such text has no file name, so its namespace is "default".
    YaraServer s({"--yara-client-rules", "--yara-rules", server_rules});
    EXPECT_NE(s.server.Output().find("[yara] YaraScan accepts rule text from requests"), std::string::npos);
    Json reply = s.Scan(SmallFixture(), {rule});
    ASSERT_EQ(s.last.status, 200) << s.last.body;
    EXPECT_EQ(Text(reply.get(), "result.yara_scan_info.rules_source"), "request");
    EXPECT_EQ(Text(reply.get(), "result.yara_scan_info.rule_count"), "1");
    EXPECT_EQ(Text(reply.get(), "result.yara_scan_info.matches.0.namespace"), "default");
    EXPECT_EQ(Text(reply.get(), "result.yara_scan_info.matches.0.rule"), "FromRequest");
    // Without text the server's rules run.
    reply = s.Scan(SmallFixture());
    EXPECT_EQ(Text(reply.get(), "result.yara_scan_info.matches.0.rule"), "Needle");

    // The included file exists, so the first error can only come from the ban on includes. The
    // line numbers count within the sent text: $b is on the third line. The last text is a valid
    // rule with a long comment, 29 + 65,536 bytes, so its size alone is the reason for the
    // refusal.
    const struct {
        std::string text;
        std::string error;
    } refused[] = {
        {"include \"" + server_rules + "\"\nrule X { condition: true }",
         "YARA rule text does not compile: line 1: includes are disabled"},
        {"rule X {\n strings: $a = \"a\"\n condition: $b }", "YARA rule text does not compile: line 3: undefined string \"$b\""},
        {"import \"no_such_module\" rule X { condition: true }",
         "YARA rule text does not compile: line 1: unknown module \"no_such_module\""},
        {"rule X { condition: true } //" + std::string(65536, 'x'), "Rule text exceeds the limit of 65536 bytes"},
    };
    for (const auto& [text, error] : refused) {
        s.Scan(SmallFixture(), {text});
        EXPECT_EQ(s.last.status, 400);
        // Only the start of the text is printed on failure; the last case is over 64 KB long.
        EXPECT_EQ(WithoutTimestamp(s.last.body), ErrorBody(error)) << text.substr(0, 80);
    }
    // A second parameter or an empty one is turned down with a bare error body. It is compared
    // whole, without WithoutTimestamp. These calls go past Scan and use the file that the loop
    // left open.
    EXPECT_EQ(s.server.Call("YaraScan", {rule, rule}).body, "{\"status\":\"error\",\"error\":\"Invalid parameters\"}");
    EXPECT_EQ(s.server.Call("YaraScan", {""}).body, "{\"status\":\"error\",\"error\":\"Invalid parameters\"}");
}

TEST(YaraScan, WindowsBuildRefusesTheOptions) {
    ONLY_ON_SERVER_PLATFORM(kWindows, "the Linux build has the YARA library");
    const std::string rules = WriteTempText(kTaggedRule, "windows.yar");
    ServerProcess server({"--yara-rules", ServerPath(rules)}, "http://127.0.0.1:0", false);
    EXPECT_EQ(server.Wait(30000), 2);
    EXPECT_NE(server.Output().find("--yara-rules: YARA scanning is not available in this build"), std::string::npos)
        << server.Output();
    // The shared server runs without YARA options, so this covers the other way in: the request
    // itself has to be refused too.
    OpenOnShared(SmallFixture());
    EXPECT_EQ(WithoutTimestamp(Call("YaraScan").body), ErrorBody("YARA scanning is not available in this build"));
}

// ---- the same rules as the yara command on real files -----------------------

// Rules that hit real programs in many places: texts (ASCII, wide, nocase),
// hexadecimal patterns with wildcards and jumps, a regular expression, and
// conditions over the pe module.
constexpr const char* kCorpusRules = R"(import "pe"
rule Texts : text
{
    strings:
        $dll = ".dll" nocase
        $kernel = "kernel32" nocase ascii wide
        $gcc = "GCC: ("
        $rsds = "RSDS"
    condition:
        any of them
}
rule Code
{
    strings:
        $prologue = { 48 89 5C 24 ?? 48 89 }
        $call_rip = { FF 15 ?? ?? ?? ?? }
        $jumps = { 55 [0-3] 8B EC }
        $push_ret = { 6A ?? E8 }
    condition:
        any of them
}
rule Words
{
    strings:
        $word = /[A-Z][a-z]{5,12}(Ex)?[AW]\x00/
    condition:
        $word
}
rule Imports { condition: pe.imports("KERNEL32.dll") or pe.imports("kernel32.dll") }
rule Exe32 { condition: pe.machine == pe.MACHINE_I386 and pe.number_of_sections > 2 }
)";

// rule -> string identifier -> offsets.
using Found = std::map<std::string, std::map<std::string, std::set<uint64_t>>>;

// Reads the output of `yara -s`: a line "RULE FILE" opens a rule, and the lines that follow, such
// as "0x480:$dll: 2E 64 6C 6C", are its strings. From that line the text between the two colons
// gives "$dll" and the part before them the offset 0x480. An offset line belongs to the rule line
// read last, so the order of the lines matters.
Found FromYaraCommand(const std::string& rules, const std::string& file) {
    const CommandResult run = RunCommand("yara -s '" + rules + "' '" + file + "' 2>&1");
    Found found;
    std::string rule;
    for (const std::string& line : Lines(run.output)) {
        if (line.rfind("0x", 0) == 0) {
            const size_t colon = line.find(':');
            const size_t second = line.find(':', colon + 1);
            found[rule][line.substr(colon + 1, second - colon - 1)].insert(std::stoull(line.substr(0, colon), nullptr, 16));
        } else if (line.size() > file.size() && line.compare(line.size() - file.size() - 1, std::string::npos,
                                                              " " + file) == 0) {
            rule = line.substr(0, line.find(' '));  // "RULE FILE"; warnings are not rules
            // Makes an entry even if no offsets follow. Imports and Exe32 have no strings, and
            // without this they would be missing from the map while FromYaraScan has them.
            found[rule];
        }
    }
    return found;
}

// Builds the same map from the server's reply, so that the two can be compared with ==. A rule
// without strings gets an empty entry here as well. A string listed without matches would leave an
// empty set that the command's side lacks, and the comparison would fail.
Found FromYaraScan(const cJSON* reply) {
    Found found;
    const cJSON* matches = FindPath(reply, "result.yara_scan_info.matches");
    const cJSON* rule = nullptr;
    cJSON_ArrayForEach(rule, matches) {
        auto& strings = found[cJSON_GetObjectItem(rule, "rule")->valuestring];
        const cJSON* string = nullptr;
        cJSON_ArrayForEach(string, cJSON_GetObjectItem(rule, "strings")) {
            auto& offsets = strings[cJSON_GetObjectItem(string, "identifier")->valuestring];
            const cJSON* match = nullptr;
            cJSON_ArrayForEach(match, cJSON_GetObjectItem(string, "matches"))
                offsets.insert(static_cast<uint64_t>(cJSON_GetObjectItem(match, "foa_dec")->valuedouble));
            // Holds only if no offset is listed twice and the list was not cut, so the server has
            // to run with a listing cap high enough for these files.
            EXPECT_EQ(offsets.size(), static_cast<size_t>(cJSON_GetObjectItem(string, "match_count")->valuedouble));
        }
    }
    return found;
}

// Collects Wine's DLLs, the mingw-w64 programs and the npm modules. A module that cannot be
// fetched does not fail the test; its label and problem are appended to `skipped`, and the caller
// prints them.
std::vector<std::string> CorpusFiles(std::string& skipped) {
    std::vector<std::string> files;
    for (const char* dll : {"kernel32.dll", "user32.dll", "ntdll.dll", "comctl32.dll", "msvcrt.dll"})
        files.push_back(SystemDllDirectory() + "/" + dll);
    // The static keeps the programs to one build per process. The folder is created first because
    // the build writes into it.
    static const mingw::BuildResult built = [] {
        RunCommand("mkdir -p '" + TempDir() + "/mingw'");
        return mingw::BuildAll(TempDir() + "/mingw");
    }();
    EXPECT_TRUE(built.ok) << built.log;
    for (const std::string& name : built.files) files.push_back(TempDir() + "/mingw/" + name);
    for (const npm::CorpusFile& module : npm::kIa32Modules) {
        const npm::Fetched fetched = npm::Fetch(module);
        if (fetched.path) files.push_back(*fetched.path);
        else skipped += std::string(module.label) + ": " + fetched.problem + "\n";
    }
    return files;
}

TEST(YaraScan, SameMatchesAsTheYaraCommandOnRealFiles) {
    ONLY_ON_SERVER_PLATFORM(kLinux, kNoYaraOnWindows);
    // Checked before anything else: without the command, FromYaraCommand would parse the shell's
    // error message into an empty map and each file would look like a mismatch.
    ASSERT_EQ(RunCommand("yara --version").status, 0) << "the yara command is missing (install-deps.sh installs it)";
    const std::string rules = WriteTempText(kCorpusRules, "corpus.yar");
    // The listing cap equals the scanner's own limit, so the server lists each match it counts and
    // the offset sets can be compared in full.
    YaraServer s({"--yara-rules", rules, "--yara-max-matches", "1000000", "--pe32", "--yara-timeout", "120"});
    std::string skipped;
    const std::vector<std::string> files = CorpusFiles(skipped);
    std::set<std::string> rules_seen;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const Json reply = s.Scan(file);
        // A failed scan ends the test at this file, since there is no result to compare. A
        // difference in the matches below is only recorded, and the loop goes on with the next
        // file.
        ASSERT_EQ(s.last.status, 200) << s.last.body.substr(0, 300);
        const Found ours = FromYaraScan(reply.get());
        EXPECT_EQ(ours, FromYaraCommand(rules, file));
        for (const auto& [rule, strings] : ours) rules_seen.insert(rule);
    }
    // Every rule matched somewhere: the comparison covered each kind of string.
    EXPECT_EQ(rules_seen, (std::set<std::string>{"Code", "Exe32", "Imports", "Texts", "Words"}));
    if (!skipped.empty()) std::printf("npm modules not compared:\n%s", skipped.c_str());
}

}  // namespace
