// Small helpers for writing expected reply bodies of the import and export
// reports key by key:
//   Obj({F("dll_index", N(1)), HD("int_rva", 0x2068)})
//   -> {"dll_index":1,"int_rva_hex":"0x00002068","int_rva_dec":8296}
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/server_process.h"

namespace tarnwick::test::expect {

using Fields = std::vector<std::string>;

inline std::string Join(const Fields& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
    return out;
}
inline std::string Obj(const Fields& fields) { return "{" + Join(fields) + "}"; }
inline std::string Arr(const Fields& items) { return "[" + Join(items) + "]"; }
inline std::string S(const std::string& text) { return JsonQuote(text); }
inline std::string B(bool value) { return value ? "true" : "false"; }
// A JSON number as the JSON printer writes an unsigned value: exact integers
// up to 2^53, shortest round-trip exponent form above (all ones is
// 1.8446744073709552e+19).
inline std::string N(uint64_t value) {
    if (value <= (uint64_t{1} << 53)) return std::to_string(value);
    const double number = static_cast<double>(value);
    char text[64];
    std::snprintf(text, sizeof text, "%1.15g", number);
    if (std::strtod(text, nullptr) != number) std::snprintf(text, sizeof text, "%1.17g", number);
    return text;
}
inline std::string F(const std::string& key, const std::string& json) { return JsonQuote(key) + ":" + json; }
inline std::string Hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08" PRIx64, value);
    return text;
}
// "<stem>_hex" and "<stem>_dec".
inline std::string HD(const std::string& stem, uint64_t value) {
    return F(stem + "_hex", S(Hex(value))) + "," + F(stem + "_dec", N(value));
}
inline std::string Reply(bool ok, const std::string& result) {
    return "{\"status\":\"" + std::string(ok ? "success" : "error") + "\",\"result\":" + result + "}";
}
inline std::string ErrorReply(const std::string& text) { return Reply(false, Obj({F("error", S(text))})); }

}  // namespace tarnwick::test::expect
