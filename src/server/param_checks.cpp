/*
 * Validates a request's string parameters before its handler sees them. ParseRequest calls the
 * check named in the interface's row with the mutable list: an empty optional accepts it, a text
 * is the message of the first fault. Checks of the same shape are thin wrappers that hand their
 * own messages, and for ranges their limits, to a common helper in the unnamed namespace. Where
 * numbers are rewritten as decimal, this happens after the last test has passed, so a refused list
 * is unchanged; the single-address checks leave the text as the client wrote it.
 */
#include "server/param_checks.h"

#include <cstdint>

#include "text/cp936_texts.h"
#include "text/numbers.h"
#include "tools/disassemble.h"
#include "triage/resource_data.h"

namespace tarnwick {
namespace {

// The size is tested first, so p[0] is not read when the list is empty; a list of two or more
// fails as well.
bool OneNonEmpty(const Params& p) { return p.size() == 1 && !p[0].empty(); }

// C4: one number, consumed; the messages depend on the interface.
template <const char* CountText, const char* FormatText>
std::optional<std::string> CheckOneAddress(Params& p) {
    // CountText answers a missing, empty or surplus parameter, FormatText one from which no number
    // was read. The texts are template arguments, so each interface gets its own instance; that
    // needs arrays with static storage, as the constants at namespace scope below are.
    if (!OneNonEmpty(p)) return CountText;
    // The parsed value is dropped, 0 included, and p[0] keeps its prefix, so the handler receives
    // the text as sent.
    if (!ParseUnsignedByPrefix(p[0], 32).consumed) return FormatText;
    return std::nullopt;
}

constexpr char kFoaCount[] =
    "Parameter error: A target FOA (decimal, such as 1024, or hexadecimal, such as 0x400) is required to be inputted";
constexpr char kFoaFormat[] =
    "Parameter format error: FOA should be legal decimal or hexadecimal (such as \"1024\" or \"0x400\")";
constexpr char kVaCount[] =
    "Parameter error: 1 target VA needs to be passed in (decimal such as \"4198404\" or hexadecimal such as "
    "\"0x401004\")";
constexpr char kVaFormat[] =
    "Parameter format error: VA must be legal decimal or hexadecimal (such as \"4198404\" or \"0x401004\")";
constexpr char kRvaCount[] =
    "Parameter error: 1 target RVA needs to be passed in (decimal such as \"4100\" or hexadecimal such as \"0x1004\")";
constexpr char kRvaFormat[] =
    "Parameter format error: RVA should be legal decimal or hexadecimal (such as \"4100\" or \"0x1004\")";

// C5, C6, C8: a start (>= 0), a length (within [min, max]) and, for C6, a
// non-empty third text. The first two are rewritten as signed decimal.
struct RangeCheckTexts {
    // CheckRange compares the list size with this before it indexes, so it has to be 3 whenever
    // third_text is set and at least 2 otherwise.
    size_t count;
    // Largest length accepted, inclusive; INT64_MAX leaves the length bounded by its type alone.
    int64_t max_length;
    const char* count_text;
    const char* start_text;
    const char* length_text;
    const char* third_text;  // null when there are two parameters
};

// The tests run in the order count, start, length, third text, and the first failure decides the
// message. With the limits of CheckDisassembleCode, "0x400" and "0x100000" pass, since 0x100000 is
// exactly 1048576, and become "1024" and "1048576"; a length of "1048577" gets length_text.
std::optional<std::string> CheckRange(Params& p, const RangeCheckTexts& t) {
    if (p.size() != t.count) return t.count_text;
    int64_t start = 0, length = 0;
    if (!ParseNumberParam(p[0], start) || start < 0) return t.start_text;
    if (!ParseNumberParam(p[1], length) || length < 1 || length > t.max_length) return t.length_text;
    if (t.third_text && p[2].empty()) return t.third_text;
    // Reached only when nothing failed, so a list is never left half rewritten. A third text is
    // passed on as it came.
    p[0] = FormatDec64(start);
    p[1] = FormatDec64(length);
    return std::nullopt;
}

constexpr char kStartAddrText[] =
    "Parameter error: startaddr should be non negative decimal/hexadecimal (such as \"0\" or \"0x0\")";

template <const char* Prefix>
std::optional<std::string> CheckCalculator(Params& p) {
    if (p.size() != 2) return std::string(Prefix) + " parameter error: two hexadecimal parameters need to be passed in";
    // X is tested before Y, so when both are bad the message names X. With "10" and "zz" the
    // addition check answers "Addition calculator parameter error: Y (zz) is not a legal hex".
    for (size_t i = 0; i < 2; ++i)
        if (!IsHexString(p[i]))
            return std::string(Prefix) + " parameter error: " + (i == 0 ? "X (" : "Y (") + p[i] + ") is not a legal hex";
    return std::nullopt;
}

constexpr char kAddition[] = "Addition calculator";
constexpr char kSubtraction[] = "Subtraction calculator";

}  // namespace

std::optional<std::string> CheckFixReloc(Params& p) {
    // Both spellings of the keyword are compared before a number is tried. The base is fixed at
    // 16, unlike in the address checks that go by the prefix, so "1000" is read as 0x1000 here and
    // not as decimal 1000.
    if (OneNonEmpty(p) && (p[0] == "all" || p[0] == "ALL" || ParseUnsigned(p[0], 16, 32).consumed))
        return std::nullopt;
    return "Parameter error: 1 parameter needs to be passed in ( all or hexadecimal RVA, such as  0x1000)";
}

std::optional<std::string> CheckVAToFOA(Params& p) {
    if (!OneNonEmpty(p))
        return "Parameter error: A target VA (decimal value such as 100 or hexadecimal value such as 0x64) is required "
               "to be inputted";
    const UnsignedParse va = ParseUnsignedByPrefix(p[0], 32);
    // A value of 0 counts only when the text is exactly "0" or "0x0". Other spellings of zero,
    // such as "00" or "0x00", get the format message.
    if (!va.consumed || (va.value == 0 && p[0] != "0" && p[0] != "0x0"))
        return "Parameter format error: VA must be a valid decimal or hexadecimal value (such as \"100\" or \"0x64\")";
    return std::nullopt;
}

std::optional<std::string> CheckRVAToFOA(Params& p) {
    if (!OneNonEmpty(p))
        return "Parameter error: One target RVA (decimal, such as 4096, or hexadecimal, such as 0x1000) is required to "
               "be inputted";
    const UnsignedParse rva = ParseUnsignedByPrefix(p[0], 32);
    if (!rva.consumed)
        return "Parameter format error: RVA should be a valid decimal or hexadecimal value (such as \"4096\" or "
               "\"0x1000\")";
    // Tested after consumed, so text that holds no number gets the format message and a real zero
    // gets this one.
    if (rva.value == 0) return "Invalid parameter: RVA cannot be 0 (does not comply with PE specification)";
    return std::nullopt;
}

std::optional<std::string> CheckFOAToVA(Params& p) { return CheckOneAddress<kFoaCount, kFoaFormat>(p); }
std::optional<std::string> CheckVAToRVA(Params& p) { return CheckOneAddress<kVaCount, kVaFormat>(p); }
std::optional<std::string> CheckRVAToVA(Params& p) { return CheckOneAddress<kRvaCount, kRvaFormat>(p); }

std::optional<std::string> CheckHexASCII(Params& p) {
    // Built on the first call and only read afterwards. The null third_text goes with the count of
    // 2: it keeps CheckRange from reading p[2], which does not exist here.
    static const RangeCheckTexts texts{
        2, INT64_MAX,
        "Parameter error: two parameters need to be passed in (startaddr and addrlen, such as [\"0x0\", \"100\"])",
        kStartAddrText, "Parameter error: addrlen should be positive decimal/hexadecimal (such as \"100\" or \"0x64\")",
        nullptr};
    return CheckRange(p, texts);
}

std::optional<std::string> CheckSearchSignature(Params& p) {
    // The third text is tested for emptiness alone; how the signature is written is not looked at
    // here.
    static const RangeCheckTexts texts{
        3, INT64_MAX, "Parameter error: three parameters need to be passed in (startaddr, searchlen, Sigu STR)",
        kStartAddrText,
        "Parameter error: searchlen needs to be positive decimal/hexadecimal (such as \"1000\" or \"0x3e8\")",
        "Parameter error: signature string cannot be empty"};
    return CheckRange(p, texts);
}

std::optional<std::string> CheckSearchString(Params& p) {
    // CP936_LPAREN and CP936_RPAREN have to be string literals, because the compiler joins them
    // with the literals beside them into one message.
    static const RangeCheckTexts texts{
        3, INT64_MAX,
        "Parameter error: three parameters need to be passed in" CP936_LPAREN "StartAddr, SearchLen, target_str" CP936_RPAREN,
        "Parameter error: startaddr (FOA) must be non negative decimal/hexadecimal",
        "Parameter error: searchlen needs to be positive decimal/hexadecimal",
        "Parameter error: the target string (target_str) cannot be empty (only ASCII is supported)"};
    return CheckRange(p, texts);
}

std::optional<std::string> CheckDisassembleCode(Params& p) {
    // The limit stands here twice, as the number CheckRange compares and inside the message, so
    // both have to change together.
    static const RangeCheckTexts texts{2, 1048576,
                                       "Parameter error: two parameters need to be passed in (startfoa, disasmlen)",
                                       "Parameter error: startfoa must be non negative decimal/hexadecimal",
                                       "Parameter error: disasmlen should be 1~1048576 (1MB) decimal/hexadecimal",
                                       nullptr};
    return CheckRange(p, texts);
}

std::optional<std::string> CheckGetProcessAddress(Params& p) {
    if (p.size() != 2) return "Parameter error: two parameters need to be passed in (dllname, function";
    if (p[0].empty() || p[1].empty()) return "Parameter error: DLL name or function name cannot be empty";
    return std::nullopt;
}

std::optional<std::string> CheckAddCalculator(Params& p) { return CheckCalculator<kAddition>(p); }
std::optional<std::string> CheckSubCalculator(Params& p) { return CheckCalculator<kSubtraction>(p); }

// The triage interfaces take no parameters.
std::optional<std::string> CheckNoParameters(Params& p) {
    // An empty string still counts as a parameter, so a list holding one is refused.
    if (!p.empty()) return "Parameter error: this interface takes no parameters";
    return std::nullopt;
}

// Strings: nothing, or one minimum length from 3 to 1024 (decimal or "0x"
// hexadecimal), rewritten as decimal.
std::optional<std::string> CheckStrings(Params& p) {
    constexpr int64_t kMinLength = 3;
    constexpr int64_t kMaxLength = 1024;
    // No default is filled in: the handler sees the empty list.
    if (p.empty()) return std::nullopt;
    int64_t length = 0;
    // The size test comes first, so p[0] exists for the parse. Both bounds are inclusive: "0x10"
    // passes and is stored as "16", while "2" and "1025" fail.
    if (p.size() != 1 || !ParseNumberParam(p[0], length) || length < kMinLength || length > kMaxLength)
        return "Parameter error: at most one parameter, the minimum string length (3 to 1024)";
    p[0] = FormatDec64(length);
    return std::nullopt;
}

std::optional<std::string> CheckFileCheck(Params& p) {
    // Only presence is tested; whether the path names a file is not looked at here.
    if (!OneNonEmpty(p)) return "Parameter error: one parameter, the path to check";
    return std::nullopt;
}

// Disassemble: where ("foa", "rva" or "va"), the address, the count, and
// optionally its unit ("instructions", the default, or "bytes"); the address
// and count are rewritten as decimal.
std::optional<std::string> CheckDisassemble(Params& p) {
    if (p.size() != 3 && p.size() != 4)
        return "Parameter error: three or four parameters need to be passed in (foa/rva/va, address, count, "
               "instructions/bytes)";
    if (p[0] != "foa" && p[0] != "rva" && p[0] != "va")
        return "Parameter error: the first parameter names the address: foa, rva or va";
    int64_t address = 0, count = 0;
    if (!ParseNumberParam(p[1], address) || address < 0)
        return "Parameter error: the address must be non negative decimal/hexadecimal";
    // The unit is settled before the count because it picks the limit below. Without a fourth
    // parameter this stays false and the count is in instructions. The comparison is exact, so
    // "Bytes" is refused.
    const bool bytes = p.size() == 4 && p[3] == "bytes";
    if (p.size() == 4 && !bytes && p[3] != "instructions")
        return "Parameter error: the count is in instructions or bytes";
    // The messages below spell the limits out as numbers, so they have to be kept in step with
    // these two constants.
    const int64_t max = bytes ? kMaxDisassembleBytes : kMaxDisassembleInstructions;
    if (!ParseNumberParam(p[2], count) || count < 1 || count > max)
        return bytes ? "Parameter error: the count of bytes should be 1~1048576 decimal/hexadecimal"
                     : "Parameter error: the count of instructions should be 1~100000 decimal/hexadecimal";
    p[1] = FormatDec64(address);
    p[2] = FormatDec64(count);
    return std::nullopt;
}

// The paged .NET lists: nothing (the whole list), or a start index (0 or
// more) and a count (1 or more), both rewritten as decimal.
std::optional<std::string> CheckPage(Params& p) {
    // The value is 4294967294, so start and count each fit an unsigned 32-bit integer, but their
    // sum can reach 8589934588 and has to be formed in 64 bits.
    constexpr int64_t kMaxIndex = UINT32_MAX - 1;
    if (p.empty()) return std::nullopt;
    int64_t start = 0, count = 0;
    if (p.size() != 2 || !ParseNumberParam(p[0], start) || start < 0 || start > kMaxIndex ||
        !ParseNumberParam(p[1], count) || count < 1 || count > kMaxIndex)
        return "Parameter error: no parameters (the whole list), or two: the start index (0 or more) and the count "
               "(1 or more)";
    p[0] = FormatDec64(start);
    p[1] = FormatDec64(count);
    return std::nullopt;
}

// YaraScan: nothing (the server's rules), or one non-empty rule text.
std::optional<std::string> CheckYaraScan(Params& p) {
    // One empty text is an error and not a request for the server's rules, which is made by
    // sending no parameter. The rule text is not compiled here.
    if (p.size() > 1 || (p.size() == 1 && p[0].empty()))
        return "Parameter error: at most one parameter, YARA rule text to run instead of the server's rules";
    return std::nullopt;
}

// ResourceData: nothing (every leaf); type, name, language (each an ID, a
// name or "*"); or those and a stretch: offset (>= 0) and length (1 to
// 65536) within each selected resource, rewritten as decimal.
std::optional<std::string> CheckResourceData(Params& p) {
    if (p.empty()) return std::nullopt;
    // An offset without a length matches neither size and is refused. The fixed indices 3 and 4
    // below rely on the selection taking the first three places.
    if (p.size() != kResourceDataSelectParams && p.size() != kResourceDataStretchParams)
        return "Parameter error: no parameters, or type, name and language (an ID, a name or *), optionally "
               "followed by offset and length";
    for (size_t i = 0; i < kResourceDataSelectParams; ++i)
        if (p[i].empty()) return "Parameter error: type, name and language cannot be empty (* matches any)";
    if (p.size() == kResourceDataStretchParams) {
        int64_t offset = 0, length = 0;
        if (!ParseNumberParam(p[3], offset) || offset < 0)
            return "Parameter error: offset must be non negative decimal/hexadecimal";
        if (!ParseNumberParam(p[4], length) || length < 1 || length > kMaxResourceStretch)
            return "Parameter error: length should be 1~65536 decimal/hexadecimal";
        p[3] = FormatDec64(offset);
        p[4] = FormatDec64(length);
    }
    return std::nullopt;
}

}  // namespace tarnwick
