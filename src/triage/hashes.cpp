// Interface "Hashes": digests of the whole file and of each section's raw
// data, the import and export hashes, the Rich header hash, the checksum as
// stored and as computed, the overlay and the sections' entropy.
#include <algorithm>
#include <string>
#include <vector>

#include "text/numbers.h"
#include "platform/digest.h"
#include "pe/import_walk.h"
#include "frame/handler_frame.h"
#include "triage/hash_pass.h"
#include "triage/ordinal_names.h"
#include "pe/checksum.h"
#include "pe/rich_walk.h"
#include "triage/triage_common.h"

namespace tarnwick {
namespace {

using platform::DigestKind;
using platform::HexDigestOf;

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build hashes response",
    "Unknown error, failed to compute hashes",
};

constexpr uint64_t kMaxExportNameBytes = 0x10000;  // an export name longer than this is cut

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

// The DLL name as the import hash writes it: lower case, without an
// extension of "dll", "ocx" or "sys".
std::string ImportHashLibrary(const std::string& dll_lower) {
    const size_t dot = dll_lower.rfind('.');
    if (dot == std::string::npos) return dll_lower;
    const std::string extension = dll_lower.substr(dot + 1);
    if (extension == "dll" || extension == "ocx" || extension == "sys") return dll_lower.substr(0, dot);
    return dll_lower;
}

// MD5 of "library.function" texts joined by commas, for every imported
// function in table order; ordinal imports are named by the ordinal tables
// or as "ord<N>". Empty when the file has no import modules. A table that
// runs past the end of the file throws OutsideFile.
std::string ImportHash(const PeFileState& file) {
    const LocatedDirectory directory = LocateDirectory(file, kDirImport);
    if (!directory.present || !directory.offset) return "";
    std::string joined;
    bool any_module = false;
    ThunkBudget budget(file);
    WalkImportDescriptors(file, *directory.offset, [&](uint64_t, uint64_t, const ImportDescriptor& d) {
        const std::optional<std::string> dll = ReadTextAtRva(file, d.Name, "import DLL name");
        if (!dll) return true;
        any_module = true;
        const std::string dll_lower = Lower(*dll);
        const std::string library = ImportHashLibrary(dll_lower);
        const std::optional<uint64_t> int_offset = TableOffset(file, d.OriginalFirstThunk);
        const std::optional<uint64_t> iat_offset = TableOffset(file, d.FirstThunk);
        WalkThunks(file, budget, int_offset, iat_offset, [&](uint64_t, uint64_t int_thunk, uint64_t iat_thunk) {
            const uint64_t thunk = int_offset ? int_thunk : iat_thunk;
            std::string function;
            if (file.headers.IsOrdinalThunk(thunk)) {
                const char* name = OrdinalImportName(dll_lower, ThunkOrdinal(thunk));
                function = name ? std::string(name) : "ord" + FormatDec32(ThunkOrdinal(thunk));
            } else if (const std::optional<HintName> record = ReadHintName(file, thunk)) {
                function = record->name;
            }
            if (function.empty()) return true;
            if (!joined.empty()) joined += ',';
            joined += library + "." + Lower(function);
            return true;
        });
        return true;
    });
    return any_module ? HexDigestOf(DigestKind::kMd5, joined) : "";
}

// SHA-256 of the exported names in the order of the export name table,
// lower case, joined by commas. Empty when nothing is exported by name.
std::string ExportHash(const PeFileState& file) {
    const LocatedDirectory directory = LocateDirectory(file, kDirExport);
    if (!directory.present || !directory.offset) return "";
    const ByteReader reader = file.reader();
    const auto exports = reader.Read<ExportDirectory>(*directory.offset, "export directory");
    const std::optional<uint64_t> names_at = file.headers.RvaToOffset(exports.AddressOfNames);
    if (exports.NumberOfNames == 0 || !names_at) return "";
    const auto names = reader.Array<uint32_t>(*names_at, exports.NumberOfNames, "export name table");
    std::string joined;
    bool any = false;
    for (uint64_t i = 0; i < names.size(); ++i) {
        const std::optional<uint64_t> name_offset = file.headers.RvaToOffset(names[i]);
        if (!name_offset) continue;
        if (any) joined += ',';
        joined += Lower(reader.CString(*name_offset, kMaxExportNameBytes, "export function name"));
        any = true;
    }
    return any ? HexDigestOf(DigestKind::kSha256, joined) : "";
}

// Adds `key` with the hash, or an empty text and "<key>_reason" when the
// table it is made from runs past the end of the file.
template <typename Compute>
void AddTableHash(JsonWriter& info, std::string_view key, Compute&& compute) {
    std::string hash;
    std::optional<std::string> reason;
    try {
        hash = compute();
    } catch (const OutsideFile& failure) {
        reason = OutsideFileText(failure);
    } catch (const ReportError& failure) {
        reason = failure.what();
    }
    info.AddString(key, hash);
    if (reason) info.AddString(std::string(key) + "_reason", *reason);
}

void AddOverlay(JsonWriter& info, const PeFileState& file, const HashPassResult& pass) {
    info.BeginObject("overlay");
    if (const std::optional<uint64_t> start = OverlayStart(file)) {
        info.AddHexDec("overlay_offset", *start);
        info.AddHexDec("overlay_size", file.fileSize - *start);
        info.AddNumber("overlay_entropy", pass.overlay_entropy);
    } else {
        info.AddString("reason", "No overlay (the file ends where its headers, sections and data directories end)");
    }
    info.EndObject();
}

// Which raw data range the pass measures for each section: its raw data as
// far as it lies inside the file, within the file's bound
// (BoundedRangeMeasure); nothing for a section left unmeasured.
std::vector<std::optional<size_t>> PlanSections(const PeFileState& file, std::string_view whole,
                                                std::vector<ByteRange>& ranges) {
    std::vector<std::optional<size_t>> planned;
    BoundedRangeMeasure<size_t> measures(file, nullptr);  // plans only: the pass itself observes the request's flag
    for (const SectionHeader& s : file.headers.Sections())
        planned.push_back(measures.Of(s, [&](std::string_view bytes) {
            ranges.push_back({static_cast<uint64_t>(bytes.data() - whole.data()), bytes.size()});
            return ranges.size() - 1;
        }));
    return planned;
}

// Per section: the measures of its planned range. Section headers past the
// end of the file are left out, with a reason.
void AddSections(JsonWriter& info, const PeFileState& file, const std::vector<std::optional<size_t>>& planned,
                 const HashPassPlan& plan, const HashPassResult& pass) {
    const std::span<const SectionHeader> sections = file.headers.Sections();
    info.AddUnsigned("section_count", sections.size());
    if (!file.headers.SectionTableWhole())
        info.AddString("section_reason",
                       "The section table runs past the end of the file; only the section headers inside it are listed");
    info.BeginArray("sections");
    for (size_t index = 0; index < sections.size(); ++index) {
        const SectionHeader& s = sections[index];
        info.BeginObject();
        info.AddUnsigned("section_index", index + 1);
        info.AddString("section_name", SectionName(s));
        info.AddHexDec("raw_data_offset_foa", s.PointerToRawData);
        info.AddHexDec("raw_data_size", s.SizeOfRawData);
        const std::optional<size_t> range = planned[index];
        const RangeMeasure shown = range ? pass.ranges[*range] : RangeMeasure{};
        info.AddHexDec("hashed_size", range ? plan.ranges[*range].length : 0);
        info.AddNumber("entropy", shown.entropy);
        info.AddString("md5", shown.md5);
        info.AddString("sha256", shown.sha256);
        if (!range) info.AddString("hash_reason", kUnmeasuredRangeText);
        info.EndObject();
    }
    info.EndArray();
}

}  // namespace

HandlerResult HandleHashes(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [&context](JsonWriter& result, const PeFileState& file) {
        const std::string_view whole = *file.reader().TryBytes(0, file.fileSize);
        const uint64_t checksum_offset = file.headers.OptionalOffset() + kCheckSumFieldOffset;
        const uint32_t stored = file.reader().U32(checksum_offset, "optional header");
        HashPassPlan plan{checksum_offset, OverlayStart(file).value_or(file.fileSize), {}, context.cancelled};
        const std::vector<std::optional<size_t>> planned = PlanSections(file, whole, plan.ranges);
        const HashPassResult pass = RunHashPass(whole, plan);

        result.AddString("message", "File and section hashes computed");
        result.BeginObject("hashes_info");
        result.AddHexDec("file_size", whole.size());
        result.AddString("file_md5", pass.md5);
        result.AddString("file_sha1", pass.sha1);
        result.AddString("file_sha256", pass.sha256);
        AddTableHash(result, "imphash", [&] { return ImportHash(file); });
        AddTableHash(result, "exphash", [&] { return ExportHash(file); });
        const std::optional<RichHeader> rich = FindRichHeader(file);
        result.AddString("rich_header_hash", rich ? HexDigestOf(DigestKind::kMd5, rich->clear_data) : "");
        result.AddHexDec("checksum_stored", stored);
        result.AddHexDec("checksum_computed", pass.checksum);
        result.AddBool("checksum_matches", stored == pass.checksum);
        AddOverlay(result, file, pass);
        AddSections(result, file, planned, plan, pass);
        result.EndObject();
    });
}

}  // namespace tarnwick
