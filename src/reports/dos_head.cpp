// Interface "DosHead": every field of the 64-byte DOS header, each as
// {"hex": 16 upper-case digits, "dec": number}.
#include <cstdio>
#include <string_view>
#include <utility>

#include "frame/handler_frame.h"

namespace tarnwick {
namespace {

// Turns the DOS header of the opened file into a JSON object, running as a callback that
// FileReport receives together with the failure texts below. Each value passes through WriteValue,
// reached by AddValue for a keyed field and by AddValues for an array. The fields are written in
// header order, so the single values are split around the two reserved arrays.
constexpr ReportTexts kTexts{"PE file is not opened, please call open first",
                             "Memory allocation failed, unable to parse DOS header",
                             "Unknown error, unable to parse DOS header"};

// {"hex": "0x" and 16 upper-case digits, "dec": value}
void WriteValue(JsonWriter& out, uint64_t value) {
    char hex[24];
    // The width is fixed at 16 digits whatever the field's size: 0x5A4D is written as
    // "0x0000000000005A4D" with dec 23117. The text takes 19 bytes with its terminator, so it fits
    // in hex.
    std::snprintf(hex, sizeof hex, "0x%016llX", static_cast<unsigned long long>(value));
    out.BeginObject();
    out.AddString("hex", hex);
    out.AddUnsigned("dec", value);
    out.EndObject();
}

void AddValue(JsonWriter& out, std::string_view key, uint64_t value) {
    out.Key(key);
    WriteValue(out, value);
}

// N is deduced from the header's array, so e_res and e_res2 can differ in length without a count
// being passed.
template <size_t N>
void AddValues(JsonWriter& out, std::string_view key, const uint16_t (&values)[N]) {
    out.BeginArray(key);
    for (uint16_t value : values) WriteValue(out, value);
    out.EndArray();
}

}  // namespace

HandlerResult HandleDosHead(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& out, const PeFileState& file) {
        const DosHeader& dos = file.headers.Dos();
        out.BeginObject("dos_header");
        // Values here are 16 bits wide, so the signed e_lfanew has to stay out of this list and is
        // written separately at the end.
        const std::pair<const char*, uint16_t> leading[] = {
            {"e_magic", dos.e_magic},       {"e_cblp", dos.e_cblp},         {"e_cp", dos.e_cp},
            {"e_crlc", dos.e_crlc},         {"e_cparhdr", dos.e_cparhdr},   {"e_minalloc", dos.e_minalloc},
            {"e_maxalloc", dos.e_maxalloc}, {"e_ss", dos.e_ss},             {"e_sp", dos.e_sp},
            {"e_csum", dos.e_csum},         {"e_ip", dos.e_ip},             {"e_cs", dos.e_cs},
            {"e_lfarlc", dos.e_lfarlc},     {"e_ovno", dos.e_ovno},
        };
        for (const auto& [key, value] : leading) AddValue(out, key, value);
        AddValues(out, "e_res", dos.e_res);
        AddValue(out, "e_oemid", dos.e_oemid);
        AddValue(out, "e_oeminfo", dos.e_oeminfo);
        AddValues(out, "e_res2", dos.e_res2);
        // e_lfanew is signed: widened with its sign.
        AddValue(out, "e_lfanew", static_cast<uint64_t>(static_cast<int64_t>(dos.e_lfanew)));
        out.EndObject();
        out.AddString("message", "DOS header parsing succeeded");
    });
}

}  // namespace tarnwick
