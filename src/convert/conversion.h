// What the five address conversions share: reading the target address, the
// image values they report, the section scan list, the range summaries and
// the explained calculation steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "frame/handler_frame.h"
#include "frame/json_out.h"
#include "frame/json_writer.h"
#include "pe/pe_file_state.h"
#include "text/numbers.h"

namespace tarnwick::convert {

// The target address: base 16 after "0x"/"0X", else base 10, read as an
// unsigned value of `bits` bits (32 for RVAs and file offsets, 64 for VAs).
// The request parser has already made sure there is exactly one.
inline uint64_t AddressParam(const Params& params, unsigned bits) {
    return params.empty() ? 0 : ParseUnsignedByPrefix(params[0], bits).value;
}

struct ImageValues {
    uint64_t image_base;
    uint32_t size_of_image;
    uint16_t section_count;
};

// Reads only the fields the conversions report, each through the bounded
// reader; a field outside the file is named "optional header".
inline ImageValues ReadImageValues(const PeFileState& file) {
    ImageValues values;
    values.image_base = TARNWICK_OPTIONAL_FIELD_AS(file.headers, ImageBase, "optional header");
    values.size_of_image = TARNWICK_OPTIONAL_FIELD_AS(file.headers, SizeOfImage, "optional header");
    values.section_count = file.headers.File().NumberOfSections;
    return values;
}

// The part of a section that is both loaded and backed by file bytes.
inline uint64_t EffectiveSize(const SectionHeader& s) {
    return s.VirtualSize < s.SizeOfRawData ? s.VirtualSize : s.SizeOfRawData;
}
// Last RVA of a section's effective range (inclusive), without wrapping.
inline uint64_t EffectiveEnd(const SectionHeader& s) { return uint64_t{s.VirtualAddress} + EffectiveSize(s); }
// Last file offset of a section's raw data (one below the start when it has none).
inline uint64_t RawLast(const SectionHeader& s) { return uint64_t{s.PointerToRawData} + s.SizeOfRawData - 1; }

// The position of the first section, in table order, that `holds` accepts.
template <typename Holds>
std::optional<size_t> FirstHolding(std::span<const SectionHeader> sections, Holds&& holds) {
    for (size_t i = 0; i < sections.size(); ++i)
        if (holds(sections[i])) return i;
    return std::nullopt;
}

// The scan list under `key`: one entry per section in table order up to
// and including `match` (every section when there is none): its index (from
// 1) and name, the fields `describe` writes, and `flag_key` telling whether
// it is the match.
template <typename Describe>
void AddScanList(JsonWriter& out, const char* key, std::span<const SectionHeader> sections,
                 std::optional<size_t> match, const char* flag_key, Describe&& describe) {
    const size_t visited = match ? *match + 1 : sections.size();
    out.BeginArray(key);
    for (size_t i = 0; i < visited; ++i) {
        out.BeginObject();
        out.AddUnsigned("section_index", i + 1);
        out.AddString("section_name", SectionName(sections[i]));
        describe(out, sections[i]);
        out.AddBool(flag_key, match == i);
        out.EndObject();
    }
    out.EndArray();
}

// "<head>：[name: first-last], [name: first-last]" with the last two bytes of
// the whole text dropped: the trailing ", ", or the colon when the table is empty.
template <typename Range>
std::string RangeSummary(const char* head_with_colon, std::span<const SectionHeader> sections, Range&& range) {
    std::string text = head_with_colon;
    for (const SectionHeader& s : sections) {
        const std::pair<uint64_t, uint64_t> r = range(s);
        text += '[';
        text += SectionName(s);
        text += ": ";
        text += FormatHex8(r.first);
        text += '-';
        text += FormatHex8(r.second);
        text += "], ";
    }
    text.resize(text.size() - 2);
    return text;
}

// One element of the open step array.
inline void AppendStep(JsonWriter& steps, unsigned number, const char* description, const char* formula,
                       const std::string& calculation) {
    steps.BeginObject();
    steps.AddUnsigned("step", number);
    steps.AddString("description", description);
    steps.AddString("formula", formula);
    steps.AddString("calculation", calculation);
    steps.EndObject();
}

// The conversion's object under `key`, written by `body`, and the "message"
// text: before the object, or after it for a failure found before the
// section table was looked at.
enum class MessageOrder { kFirst, kLast };
template <typename Body>
void Finish(JsonWriter& result, MessageOrder order, const char* message, const char* key, Body&& body) {
    if (order == MessageOrder::kFirst) result.AddString("message", message);
    result.BeginObject(key);
    body();
    result.EndObject();
    if (order == MessageOrder::kLast) result.AddString("message", message);
}

}  // namespace tarnwick::convert
