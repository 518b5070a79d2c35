// Interface "DotNetResources": the ManifestResource rows (name, visibility,
// where the bytes lie) with the SHA-256, entropy and detected type of the
// bytes embedded in this file; or one resource with a stretch of its bytes
// as hexadecimal text.
#include <string>

#include "clr/clr_resources.h"
#include "dotnet/dotnet_common.h"
#include "dotnet/dotnet_params.h"
#include "frame/handler_frame.h"
#include "frame/json_out.h"
#include "platform/digest.h"
#include "text/flag_texts.h"
#include "triage/byte_content.h"
#include "triage/resource_data.h"
#include "triage/triage_common.h"

namespace tarnwick {
namespace {

using namespace clr;

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build .NET resources response",
    "Unknown error, failed to parse the .NET resources",
};

// Visibility is a value under a mask, not a set of independent bits, so both entries compare
// against the same mask.
constexpr FlagText kVisibility[] = {
    {kResourceVisibilityMask, kResourcePublic, "Public; "},
    {kResourceVisibilityMask, kResourcePrivate, "Private; "},
};

// An embedded resource starts with a 4-byte length, and its data follows directly.
constexpr uint64_t kLengthBytes = 4;

// Writes the part of a resource entry that depends on its bytes. Without bytes it stops after the
// warning, so the hash, entropy, type and head members are absent from that entry, not empty.
void AddEmbedded(JsonWriter& out, const EmbeddedResource& embedded, const Params& params) {
    out.AddHexDec("length_foa", ShownOffset(embedded.length_offset));
    out.AddHexDec("size", embedded.size);
    out.AddBool("inside_file", embedded.bytes.has_value());
    if (!embedded.bytes) {
        out.AddString("warning", "Resource data lies outside the file");
        return;
    }
    const std::string_view bytes = *embedded.bytes;
    // Relies on the length offset being set whenever bytes are present. A length field at 0x2050
    // puts the data at 0x2054.
    const uint64_t data_foa = *embedded.length_offset + kLengthBytes;
    out.AddHexDec("data_foa", data_foa);
    out.AddString("sha256", platform::HexDigestOf(platform::DigestKind::kSha256, bytes));
    out.AddNumber("entropy", ShannonEntropy(bytes));
    AddDetectedType(out, bytes);
    out.AddString("head_hex", HeadHex(bytes));
    // Only a request for one resource has three parameters, so a full listing carries no stretch.
    // The second is the offset and the third the length; text that std::stoull rejects throws, and
    // FileReport answers with the unknown-error text.
    if (params.size() == kDotNetResourcesStretchParams)
        AddStretch(out, bytes, data_foa, std::stoull(params[1]), std::stoull(params[2]));
}

}  // namespace

HandlerResult HandleDotNetResources(RequestContext& context, const Params& params) {
    return FileReport(context, kTexts, [&params](JsonWriter& result, const PeFileState& file) {
        const std::optional<Metadata> md = Metadata::Read(file.headers);
        if (!md) return AddNoClrHeader(result, "dotnet_resources");
        // All rows are read even when one is wanted: the index counts positions in this list, and
        // resource_count reports its full size either way.
        const std::vector<ManifestResourceRecord> all = ReadManifestResources(file.headers, *md);
        const bool one = params.size() == kDotNetResourcesStretchParams;
        const uint64_t index = one ? std::stoull(params[0]) : 0;
        result.BeginObject("dotnet_resources");
        result.AddUnsigned("resource_count", all.size());
        result.BeginArray("resources");
        // With one resource wanted, the loop starts at its index and the i == index test ends it
        // after a single pass. Index 7 among 5 resources fails the size test at once and leaves an
        // empty array.
        for (size_t i = one ? index : 0; i < all.size() && (!one || i == index); ++i) {
            const ManifestResourceRecord& r = all[i];
            result.BeginObject();
            result.AddUnsigned("index", i);
            result.AddHexDec("token", Token(kManifestResource, r.row));
            result.AddString("name", r.name);
            result.AddHexDecDesc("flags", r.flags, JoinFlagTexts(r.flags, kVisibility, "None"));
            result.AddHexDec("offset", r.offset);
            // A null implementation reference means the bytes lie in this file; otherwise it names
            // the row that says where they are. As with other null references, the token is then
            // shown as 0.
            const bool here = r.implementation.row == 0;
            result.AddHexDec("implementation_token", here ? 0 : Token(r.implementation.table, r.implementation.row));
            result.AddString("implementation", here ? "this file" : TableName(r.implementation.table));
            result.AddString("implementation_name", r.implementation_name);
            if (r.embedded) AddEmbedded(result, *r.embedded, params);
            result.EndObject();
        }
        result.EndArray();
        result.EndObject();
        // An index past the end is still a successful reply; only this message and the empty list
        // tell it apart.
        result.AddString("message", one && index >= all.size() ? "No .NET resource has that index"
                                                               : ".NET resources listed successfully");
    });
}

}  // namespace tarnwick
