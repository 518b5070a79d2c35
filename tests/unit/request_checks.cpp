// The request parser's shape checks and the per-interface parameter checks.
#include <gtest/gtest.h>

#include "server/request.h"
#include "support/server_process.h"

using namespace tarnwick;

namespace {

// Returns the request only after its JSON tree is deleted, so the tests see nothing that still
// depends on cJSON's memory. Bodies must be valid JSON, because the tests here are about the shape
// of a request, not its syntax.
ParsedRequest Parse(const std::string& body) {
    cJSON* json = cJSON_Parse(body.c_str());
    // An ASSERT would not compile in a function that returns a value, so a body cJSON cannot read
    // is reported here and ParseRequest still runs, with null.
    EXPECT_NE(json, nullptr) << body;
    ParsedRequest request = ParseRequest(json);
    cJSON_Delete(json);
    return request;
}

// Builds the body text first and takes the same route through cJSON as the raw bodies, so
// parameter checks are tested behind the real parsing step.
ParsedRequest Parse(const std::string& interface, const std::vector<std::string>& params) {
    return Parse(test::JsonRequest(interface, params));
}

}  // namespace

TEST(RequestShape, RejectsWhatIsNotAPeRequest) {
    // Two entries are valid JSON but no objects. Each of the others differs in one place from
    // class "PE", interface "Close" and an empty params array, which shows that both names are
    // matched exactly, case and trailing space included, and that params must be present and an
    // array.
    const char* rejected[] = {
        R"([1,2])",
        R"(42)",
        R"({"class":"pe","interface":"Close","params":[]})",
        R"({"class":"PE ","interface":"Close","params":[]})",
        R"({"class":"PE","interface":"close","params":[]})",
        R"({"class":"PE","interface":"Close"})",
        R"({"class":"PE","interface":"Close","params":"x"})",
        R"({"class":"PE","interface":7,"params":[]})",
        R"({"class":"PE","interface":"Nope","params":[]})",
    };
    for (const char* body : rejected) EXPECT_EQ(Parse(body).type, kRejected) << body;
}

TEST(RequestShape, FirstDuplicateKeyCountsAndNonStringParamsAreSkipped) {
    // If the last duplicate counted, class "XX" would get this request rejected. Of the six params
    // only "0x10" and "32" are strings; the numbers, null, object and boolean are dropped without
    // failing the request.
    ParsedRequest r = Parse(R"({"class":"PE","class":"XX","interface":"HexASCII","interface":"Close",
                                "params":[1,"0x10",null,{"a":1},"32",true]})");
    EXPECT_EQ(r.type, FindInterface(std::string_view("HexASCII"))->number);
    // "0x10" arrives as "16" because HexASCII rewrites its range parameters in decimal.
    EXPECT_EQ(r.params, (std::vector<std::string>{"16", "32"}));
    // A number before a string: HexASCII then has one parameter and is rejected.
    r = Parse(R"({"class":"PE","interface":"HexASCII","params":[5,"100"]})");
    EXPECT_EQ(r.type, kRejected);
    // The single entry fits the rule that a rejected request carries one message in place of its
    // parameters.
    EXPECT_EQ(r.params.size(), 1u);
}

// Interfaces differ on purpose in what they accept, so a check cannot be shared without looking
// here. A bare "0x" fails for VAToFOA but passes for FOAToVA; "0" passes for VAToFOA but fails for
// RVAToFOA; VAToRVA takes a leading space but no trailing one. FixReloc knows "all" and "ALL", not
// "All".
TEST(ParameterChecks, AcceptAndRejectPerInterface) {
    // Limits are tested on both sides. DisassembleCode takes up to 1048576 and refuses 1048577.
    // Disassemble has the same limit when the unit is "bytes", but without a unit 100000 passes
    // and 100001 does not. DotNetTypes takes a count of 4294967294 and refuses 4294967295.
    struct Case {
        const char* interface;
        std::vector<std::string> params;
        bool accepted;
    } cases[] = {
        {"FixReloc", {"all"}, true},        {"FixReloc", {"ALL"}, true},       {"FixReloc", {"All"}, false},
        {"FixReloc", {"0x1000"}, true},     {"FixReloc", {"1000"}, true},      {"FixReloc", {"0x"}, false},
        {"FixReloc", {"1000h"}, false},     {"FixReloc", {""}, false},         {"FixReloc", {}, false},
        {"VAToFOA", {"0x"}, false},         {"VAToFOA", {"0"}, true},          {"VAToFOA", {"0x0"}, true},
        {"VAToFOA", {"00"}, false},         {"VAToFOA", {"0x0x10"}, true},     {"VAToFOA", {"12ab"}, false},
        {"RVAToFOA", {"0x"}, false},        {"RVAToFOA", {"0"}, false},        {"RVAToFOA", {"0x0x10"}, true},
        {"RVAToFOA", {"-5"}, true},         {"RVAToFOA", {"a", "b"}, false},
        {"FOAToVA", {"0x"}, true},          {"FOAToVA", {"0x0x10"}, true},     {"FOAToVA", {"-5"}, true},
        {"VAToRVA", {" 12"}, true},         {"VAToRVA", {"12 "}, false},       {"RVAToVA", {""}, false},
        {"HexASCII", {"0", "1"}, true},     {"HexASCII", {"-1", "1"}, false},  {"HexASCII", {"0", "0"}, false},
        {"HexASCII", {"0"}, false},         {"HexASCII", {"1e3", "1"}, false},
        {"SearchSignature", {"0", "16", "90 ??"}, true},
        {"SearchSignature", {"0", "16", ""}, false},
        {"SearchString", {"0", "16"}, false},
        {"GetProcessAddress", {"kernel32.dll", "GetProcAddress"}, true},
        {"GetProcessAddress", {"kernel32.dll", ""}, false},
        {"GetProcessAddress", {"kernel32.dll"}, false},
        {"DisassembleCode", {"0", "1048576"}, true},
        {"DisassembleCode", {"0", "1048577"}, false},
        {"DisassembleCode", {"0", "0"}, false},
        {"AddCalculator", {"0x", "1"}, false},
        {"AddCalculator", {"0X1f", "ff"}, true},
        {"SubCalculator", {"1", "-1"}, false},
        {"SubCalculator", {"1"}, false},
        {"Disassemble", {"va", "0x140001000", "100000"}, true},
        {"Disassemble", {"rva", "0x1000", "100001"}, false},
        {"Disassemble", {"foa", "0", "1048576", "bytes"}, true},
        {"Disassemble", {"foa", "0", "1048577", "bytes"}, false},
        {"Disassemble", {"rva", "0x1000", "1", "instructions"}, true},
        {"Disassemble", {"rva", "0x1000", "1", "words"}, false},
        {"Disassemble", {"RVA", "0x1000", "1"}, false},
        {"Disassemble", {"rva", "-1", "1"}, false},
        {"Disassemble", {"rva", "0x1000", "0"}, false},
        {"Disassemble", {"rva", "0x1000"}, false},
        {"DotNet", {}, true},
        {"DotNet", {"1"}, false},
        {"DotNetTypes", {}, true},
        {"DotNetTypes", {"0x10", "5"}, true},
        {"DotNetTypes", {"0", "4294967294"}, true},
        {"DotNetTypes", {"0", "4294967295"}, false},
        {"DotNetTypes", {"0", "0"}, false},
        {"DotNetTypes", {"-1", "5"}, false},
        {"DotNetTypes", {"5"}, false},
    };
    for (const Case& c : cases) {
        ParsedRequest r = Parse(c.interface, c.params);
        // Only acceptance is compared here, not the type number or the rewritten texts. The guard
        // on empty() is needed because some cases send no parameters, and params[0] would then
        // read past the end.
        EXPECT_EQ(r.type != kRejected, c.accepted) << c.interface << " " << (c.params.empty() ? "" : c.params[0]);
    }
}

TEST(ParameterChecks, RangeParametersAreRewrittenAsSignedDecimal) {
    // A leading zero does not mean octal: "010" becomes 10, not 8.
    EXPECT_EQ(Parse("DotNetTypes", {"0x10", "010"}).params, (std::vector<std::string>{"16", "10"}));
    // For HexASCII a bare "0x" counts as zero, unlike the address checks that refuse it.
    EXPECT_EQ(Parse("HexASCII", {"0x", "0x10"}).params, (std::vector<std::string>{"0", "16"}));
    EXPECT_EQ(Parse("HexASCII", {" 4096", "010"}).params, (std::vector<std::string>{"4096", "10"}));
    EXPECT_EQ(Parse("HexASCII", {" 0x1000", "1"}).type, kRejected);  // the prefix must come first
    // Only the two range parameters are rewritten. The search text keeps its spaces and its
    // "0x10", since changing it would change what is searched for.
    EXPECT_EQ(Parse("SearchString", {"0X10", "0x20", " 0x10 "}).params,
              (std::vector<std::string>{"16", "32", " 0x10 "}));
    EXPECT_EQ(Parse("DisassembleCode", {"0x400", "0x100000"}).params, (std::vector<std::string>{"1024", "1048576"}));
    // 0x140001000 is 5368713216, which does not fit in 32 bits, so the rewriting has to work in a
    // wider type. The mode and the unit pass through untouched.
    EXPECT_EQ(Parse("Disassemble", {"va", "0x140001000", "0x10", "bytes"}).params,
              (std::vector<std::string>{"va", "5368713216", "16", "bytes"}));
    // Checks without rewriting keep the texts as sent.
    EXPECT_EQ(Parse("RVAToFOA", {"0x0x10"}).params, (std::vector<std::string>{"0x0x10"}));
}

TEST(ParameterChecks, ARejectedRequestRecordsTheFirstFailingConditionsMessage) {
    // Some cases break two rules to pin the order of the checks: HexASCII with "-1" and "0"
    // reports the start address, not the length, and SubCalculator with "q" and "0xZ" reports X,
    // not Y.
    struct Case {
        const char* interface;
        std::vector<std::string> params;
        // Compared byte for byte, including the bytes above 0x7F in the SearchString text, so the
        // encoding of this source must not alter them.
        std::string message;
    } cases[] = {
        {"RVAToFOA", {"0"}, "Invalid parameter: RVA cannot be 0 (does not comply with PE specification)"},
        {"VAToFOA", {"00"},
         "Parameter format error: VA must be a valid decimal or hexadecimal value (such as \"100\" or \"0x64\")"},
        {"HexASCII", {"-1", "0"},
         "Parameter error: startaddr should be non negative decimal/hexadecimal (such as \"0\" or \"0x0\")"},
        {"SearchString", {"0"},
         "Parameter error: three parameters need to be passed in\xA3\xA8StartAddr, SearchLen, target_str\xA3\xA9"},
        {"AddCalculator", {"1", "0xZ"}, "Addition calculator parameter error: Y (0xZ) is not a legal hex"},
        {"SubCalculator", {"q", "0xZ"}, "Subtraction calculator parameter error: X (q) is not a legal hex"},
        {"GetProcessAddress", {"", "x"}, "Parameter error: DLL name or function name cannot be empty"},
    };
    for (const Case& c : cases) {
        ParsedRequest r = Parse(c.interface, c.params);
        EXPECT_EQ(r.type, kRejected);
        // Comparing the whole vector also proves that none of the sent parameters remain beside
        // the message.
        EXPECT_EQ(r.params, std::vector<std::string>{c.message}) << c.interface;
    }
}
