// Interface "ResourceData": every resource leaf with its place, SHA-256,
// entropy, first bytes and the type its first bytes show; or the leaves one
// selection (type, name, language) names, optionally with a stretch of their
// bytes as hexadecimal text.
#include <algorithm>
#include <string_view>
#include <vector>

#include "frame/handler_frame.h"
#include "frame/json_out.h"
#include "platform/digest.h"
#include "text/numbers.h"
#include "triage/resource_data.h"
#include "triage/resource_leaves.h"
#include "triage/triage_common.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build resource data response",
    "Unknown error, failed to parse the resource data",
};

constexpr size_t kHeadBytes = 16;

struct Magic {
    std::string_view prefix;
    const char* type;
    const char* category;
};

using namespace std::string_view_literals;

// First match wins.
constexpr Magic kMagics[] = {
    {"MZ"sv, "PE/MZ executable", "executable"},
    {"PK\x03\x04"sv, "ZIP archive", "archive"},
    {"MSCF"sv, "CAB archive", "archive"},
    {"7z\xBC\xAF\x27\x1C"sv, "7z archive", "archive"},
    {"Rar!\x1A\x07"sv, "RAR archive", "archive"},
    {"\x1F\x8B"sv, "GZIP archive", "archive"},
    {"\x89PNG\r\n\x1A\n"sv, "PNG image", "image"},
    {"\0\0\1\0"sv, "ICO image", "image"},
    {"BM"sv, "BMP image", "image"},
    {"\xFF\xD8\xFF"sv, "JPEG image", "image"},
    {"GIF87a"sv, "GIF image", "image"},
    {"GIF89a"sv, "GIF image", "image"},
    {"%PDF"sv, "PDF document", "document"},
    {"{\\rtf"sv, "RTF document", "document"},
    {"<?xml"sv, "XML text", "text"},
    {"\xEF\xBB\xBF<?xml"sv, "XML text (UTF-8 byte order mark)", "text"},
    {"\xFF\xFE"sv, "UTF-16 text (byte order mark)", "text"},
};

const Magic* Detect(std::string_view bytes) {
    for (const Magic& magic : kMagics)
        if (bytes.substr(0, magic.prefix.size()) == magic.prefix) return &magic;
    return nullptr;
}

std::string HeadHex(std::string_view bytes) {
    const std::string_view head = bytes.substr(0, kHeadBytes);
    return platform::ToLowerHex(reinterpret_cast<const unsigned char*>(head.data()), head.size());
}

// A selection's level matches "*", a name, or an ID as a number.
bool Matches(const ResourceKey& key, const std::string& wanted) {
    if (wanted == kAnyResourceKey) return true;
    if (key.named) return key.name == wanted;
    int64_t id = 0;
    return ParseNumberParam(wanted, id) && id == key.id;
}

bool Selected(const ResourceLeaf& leaf, const Params& params) {
    return params.empty() ||
           (Matches(leaf.type, params[0]) && Matches(leaf.name, params[1]) && Matches(leaf.language, params[2]));
}

// The stretch [offset, offset + length) of the leaf's bytes, cut at their end.
void AddStretch(JsonWriter& out, std::string_view bytes, uint64_t data_foa, uint64_t offset, uint64_t length) {
    const std::string_view stretch = bytes.substr(std::min<uint64_t>(offset, bytes.size()), length);
    out.AddHexDec("stretch_offset", offset);
    out.AddHexDec("stretch_foa", data_foa + offset);
    out.AddHexDec("stretch_length", stretch.size());
    out.AddString("stretch_hex", platform::ToLowerHex(reinterpret_cast<const unsigned char*>(stretch.data()),
                                                      stretch.size()));
    if (stretch.size() < length) out.AddString("stretch_warning", "The stretch runs past the resource's end; cut there");
}

}  // namespace

HandlerResult HandleResourceData(RequestContext& context, const Params& params) {
    return FileTextReport(context, kTexts, [&params](JsonWriter& result, const PeFileState& file) {
        const auto all = ResourceLeaves(file);
        if (!all) return AddNoResourceTable(result, "resource_data_info", "resource_count");
        std::vector<ResourceLeaf> leaves;
        for (const ResourceLeaf& leaf : *all)
            if (Selected(leaf, params)) leaves.push_back(leaf);
        const bool stretch = params.size() == kResourceDataStretchParams;
        result.AddString("message", leaves.empty() ? "No resource matches the selection"
                                                   : "Resource data read successfully");
        result.BeginObject("resource_data_info");
        result.AddUnsigned("resource_count", leaves.size());
        result.BeginArray("resources");
        for (const ResourceLeaf& leaf : leaves) {
            result.BeginObject();
            AddLeafPlace(result, leaf);
            const auto bytes = LeafBytes(file, leaf);
            result.AddBool("inside_file", bytes.has_value());
            if (bytes) {
                result.AddString("sha256", platform::HexDigestOf(platform::DigestKind::kSha256, *bytes));
                result.AddNumber("entropy", ShannonEntropy(*bytes));
                const Magic* magic = Detect(*bytes);
                result.AddString("detected_type", magic ? magic->type : "Unknown");
                result.AddString("detected_category", magic ? magic->category : "unknown");
                result.AddString("head_hex", HeadHex(*bytes));
                if (stretch)
                    AddStretch(result, *bytes, *leaf.data_foa, std::stoull(params[3]), std::stoull(params[4]));
            } else {
                result.AddString("warning", "Resource data lies outside the file");
            }
            result.EndObject();
        }
        result.EndArray();
        result.EndObject();
    });
}

}  // namespace tarnwick
