// Interface "SimilarityHashes": the fuzzy digests of the whole file (ssdeep,
// TLSH) and, for the DOS, COFF and optional headers and each section's raw
// data, its place, MD5, SHA-1, SHA-256 and ssdeep, the pieces pehash -a
// hashes; and the digests of the file's icon: its first icon group in tree
// order (the one the shell shows) rebuilt as an .ico file, as Icons gives it.
// Hashes stays the quick report; this one costs a few passes.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "frame/handler_frame.h"
#include "platform/digest.h"
#include "platform/similarity_digest.h"
#include "triage/icon_group_walk.h"
#include "triage/resource_leaves.h"
#include "triage/triage_common.h"

namespace tarnwick {
namespace {

using platform::DigestKind;
using platform::HexDigestOf;
using platform::TlshMissing;

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build similarity hashes response",
    "Unknown error, failed to compute similarity hashes",
};

constexpr const char* kNoRawDataText = "The section has no raw data in the file";
constexpr const char* kPastEndText = "The range runs past the end of the file; not hashed";

const char* TlshMissingText(TlshMissing missing) {
    switch (missing) {
        case TlshMissing::kTooShort: return "TLSH needs at least 256 bytes";
        case TlshMissing::kTooUniform:
            return "TLSH gives no digest: too little variety in the bytes (at most half of its 128 buckets filled)";
        case TlshMissing::kNotAvailable: return "TLSH is not available in this build";
    }
    return "";
}

// Why the file has no icon digests.
constexpr const char* kNoResourceTableText = "The file has no resource table";
constexpr const char* kNoIconGroupText = "The file has no icon group resource";
constexpr const char* kIconNotRebuiltText = "The first icon group could not be rebuilt (see Icons)";
constexpr const char* kResourceTableMalformedText = "The resource table could not be read (see Resource)";

// The first icon group rebuilt as an .ico file, or why there is none.
struct MainIcon {
    std::optional<std::string> ico;
    const char* reason = "";
};

MainIcon ReadMainIcon(const PeFileState& file) {
    try {
        const auto leaves = ResourceLeaves(file);
        if (!leaves) return {std::nullopt, kNoResourceTableText};
        const std::vector<ResourceLeaf> groups = LeavesOfType(*leaves, kRtGroupIcon);
        if (groups.empty()) return {std::nullopt, kNoIconGroupText};
        const auto bytes = LeafBytes(file, groups.front());
        uint64_t budget = kIconBytesPerFile * file.reader().size();
        std::optional<std::string> ico =
            bytes ? RebuildIconGroup(file, IconIndex(*leaves), groups.front(), *bytes, budget).ico : std::nullopt;
        if (!ico) return {std::nullopt, kIconNotRebuiltText};
        return {std::move(ico), ""};
    } catch (const ReportError&) {
        return {std::nullopt, kResourceTableMalformedText};
    }
}

void AddIcon(JsonWriter& out, const PeFileState& file) {
    const MainIcon icon = ReadMainIcon(file);
    out.AddString("icon_md5", icon.ico ? HexDigestOf(DigestKind::kMd5, *icon.ico) : "");
    out.AddString("icon_sha256", icon.ico ? HexDigestOf(DigestKind::kSha256, *icon.ico) : "");
    if (!icon.ico) out.AddString("icon_reason", icon.reason);
}

// The digests of one piece of the file.
struct PieceDigests {
    std::string md5;
    std::string sha1;
    std::string sha256;
    std::string ssdeep;
};

PieceDigests DigestsOf(std::string_view bytes) {
    return {HexDigestOf(DigestKind::kMd5, bytes), HexDigestOf(DigestKind::kSha1, bytes),
            HexDigestOf(DigestKind::kSha256, bytes), platform::SsdeepOf(bytes)};
}

// The digests, or empty texts and "hash_reason" when there are none.
void AddDigests(JsonWriter& out, const std::optional<PieceDigests>& digests, const char* reason) {
    const PieceDigests shown = digests.value_or(PieceDigests{});
    out.AddString("md5", shown.md5);
    out.AddString("sha1", shown.sha1);
    out.AddString("sha256", shown.sha256);
    out.AddString("ssdeep", shown.ssdeep);
    if (!digests) out.AddString("hash_reason", reason);
}

// The headers as pehash hashes them: the DOS header, the COFF file header
// after the signature, and the optional header's fields before its
// directory slots (96 bytes in PE32, 112 in PE32+).
struct HeaderPiece {
    const char* name;
    uint64_t offset;
    uint64_t size;
};

void AddHeaders(JsonWriter& out, const PeFileState& file) {
    const PeHeaders& headers = file.headers;
    const std::array<HeaderPiece, 3> pieces = {{
        {"IMAGE_DOS_HEADER", 0, sizeof(DosHeader)},
        {"IMAGE_COFF_HEADER", headers.NtOffset() + sizeof(uint32_t), sizeof(FileHeader)},
        {"IMAGE_OPTIONAL_HEADER", headers.OptionalOffset(), headers.DirectoryTableOffset() - headers.OptionalOffset()},
    }};
    out.AddUnsigned("header_count", pieces.size());
    out.BeginArray("headers");
    for (const HeaderPiece& piece : pieces) {
        out.BeginObject();
        out.AddString("header_name", piece.name);
        out.AddHexDec("offset", piece.offset);
        out.AddHexDec("size", piece.size);
        const std::optional<std::string_view> bytes = file.reader().TryBytes(piece.offset, piece.size);
        AddDigests(out, bytes ? std::optional(DigestsOf(*bytes)) : std::nullopt, kPastEndText);
        out.EndObject();
    }
    out.EndArray();
}

// Each section's raw data when it lies whole inside the file (a section cut
// by the end of the file is not hashed, as pehash leaves it out), measured
// within the file's bound (BoundedRangeMeasure).
void AddSections(JsonWriter& out, const PeFileState& file, const std::atomic<bool>* cancelled) {
    const std::span<const SectionHeader> sections = file.headers.Sections();
    out.AddUnsigned("section_count", sections.size());
    if (!file.headers.SectionTableWhole())
        out.AddString("section_reason",
                      "The section table runs past the end of the file; only the section headers inside it are listed");
    out.BeginArray("sections");
    BoundedRangeMeasure<PieceDigests> measures(file, cancelled);
    uint64_t index = 0;
    for (const SectionHeader& s : sections) {
        out.BeginObject();
        out.AddUnsigned("section_index", ++index);
        out.AddString("section_name", SectionName(s));
        out.AddHexDec("raw_data_offset_foa", s.PointerToRawData);
        out.AddHexDec("raw_data_size", s.SizeOfRawData);
        if (s.SizeOfRawData == 0) {
            AddDigests(out, std::nullopt, kNoRawDataText);
        } else if (!file.reader().TryBytes(s.PointerToRawData, s.SizeOfRawData)) {
            AddDigests(out, std::nullopt, kPastEndText);
        } else {
            AddDigests(out, measures.Of(s, DigestsOf), kUnmeasuredRangeText);
        }
        out.EndObject();
    }
    out.EndArray();
}

}  // namespace

HandlerResult HandleSimilarityHashes(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [&context](JsonWriter& result, const PeFileState& file) {
        const std::string_view whole = *file.reader().TryBytes(0, file.fileSize);
        result.AddString("message", "Similarity hashes computed");
        result.BeginObject("similarity_info");
        result.AddHexDec("file_size", whole.size());
        result.AddString("ssdeep", platform::SsdeepOf(whole));
        const platform::TlshDigest tlsh = platform::TlshOf(whole);
        result.AddString("tlsh", tlsh.digest);
        if (tlsh.missing) result.AddString("tlsh_reason", TlshMissingText(*tlsh.missing));
        AddIcon(result, file);
        AddHeaders(result, file);
        AddSections(result, file, context.cancelled);
        result.EndObject();
    });
}

}  // namespace tarnwick
