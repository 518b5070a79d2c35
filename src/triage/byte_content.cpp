/*
 * Recognizes an embedded blob by comparing its first bytes with a fixed table of prefixes, and
 * writes what it finds into a JSON reply. DetectMagic scans the table and returns a pointer to the
 * matching entry, which AddDetectedType turns into two keys with the help of CategoryText. HeadHex
 * and AddStretch don't depend on that match: they cut a piece out of the bytes and render it as
 * hex. The tables are constants, so a returned entry stays valid for the whole run.
 */
#include "triage/byte_content.h"

#include <algorithm>
#include <iterator>

#include "platform/digest.h"

namespace tarnwick {
namespace {

constexpr size_t kHeadBytes = 16;

using namespace std::string_view_literals;
using enum ContentCategory;

// Indexed by the enumerator's value, so the texts must stand in the order of ContentCategory. The
// assertion below catches a missing text, but not two swapped ones.
constexpr const char* kCategoryTexts[] = {"executable", "archive", "image", "document", "text", "resources"};
static_assert(std::size(kCategoryTexts) == static_cast<size_t>(kResources) + 1);

// First match wins.
constexpr Magic kMagics[] = {
    {"MZ"sv, "PE/MZ executable", kExecutable},
    {"PK\x03\x04"sv, "ZIP archive", kArchive},
    {"MSCF"sv, "CAB archive", kArchive},
    {"7z\xBC\xAF\x27\x1C"sv, "7z archive", kArchive},
    {"Rar!\x1A\x07"sv, "RAR archive", kArchive},
    {"\x1F\x8B"sv, "GZIP archive", kArchive},
    {"\x89PNG\r\n\x1A\n"sv, "PNG image", kImage},
    {"\0\0\1\0"sv, "ICO image", kImage},
    {"BM"sv, "BMP image", kImage},
    {"\xFF\xD8\xFF"sv, "JPEG image", kImage},
    {"GIF87a"sv, "GIF image", kImage},
    {"GIF89a"sv, "GIF image", kImage},
    {"%PDF"sv, "PDF document", kDocument},
    {"{\\rtf"sv, "RTF document", kDocument},
    {"<?xml"sv, "XML text", kText},
    {"\xEF\xBB\xBF<?xml"sv, "XML text (UTF-8 byte order mark)", kText},
    {"\xFF\xFE"sv, "UTF-16 text (byte order mark)", kText},
    {"\xCE\xCA\xEF\xBE"sv, ".NET resources (ResourceManager)", kResources},
};

}  // namespace

const char* CategoryText(ContentCategory category) { return kCategoryTexts[static_cast<size_t>(category)]; }

const Magic* DetectMagic(std::string_view bytes) {
    // substr shortens the piece to what is there, so a blob shorter than a prefix compares unequal
    // instead of being read past its end. An empty blob matches nothing.
    for (const Magic& magic : kMagics)
        if (bytes.substr(0, magic.prefix.size()) == magic.prefix) return &magic;
    return nullptr;
}

void AddDetectedType(JsonWriter& out, std::string_view bytes) {
    const Magic* magic = DetectMagic(bytes);
    out.AddString("detected_type", magic ? magic->type : "Unknown");
    out.AddString("detected_category", magic ? CategoryText(magic->category) : "unknown");
}

std::string HeadHex(std::string_view bytes) {
    const std::string_view head = bytes.substr(0, kHeadBytes);
    return platform::ToLowerHex(reinterpret_cast<const unsigned char*>(head.data()), head.size());
}

void AddStretch(JsonWriter& out, std::string_view bytes, uint64_t data_foa, uint64_t offset, uint64_t length) {
    // substr throws when its start lies beyond the end, hence the clamp; a start exactly at the
    // end gives an empty stretch. With 100 bytes, offset 90 and length 32, the stretch is the last
    // 10 bytes and the warning below is added.
    const std::string_view stretch = bytes.substr(std::min<uint64_t>(offset, bytes.size()), length);
    out.AddHexDec("stretch_offset", offset);
    // Both positions use the offset as requested, not the clamped one, while the length is that of
    // the bytes really taken.
    out.AddHexDec("stretch_foa", data_foa + offset);
    out.AddHexDec("stretch_length", stretch.size());
    out.AddString("stretch_hex", platform::ToLowerHex(reinterpret_cast<const unsigned char*>(stretch.data()),
                                                      stretch.size()));
    if (stretch.size() < length) out.AddString("stretch_warning", "The stretch runs past the resource's end; cut there");
}

}  // namespace tarnwick
