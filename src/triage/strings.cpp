// Interface "Strings": every run of printable ASCII and of UTF-16LE printable
// characters in the opened file, at least the minimum length long (the one
// optional parameter, 3 to 1024, default 5), with its file offset, its RVA,
// VA and section when a section's raw data holds it, its encoding and text.
// The whole file is scanned in memory; the list is written as JSON text and
// bounded by the reply cap (a longer list answers the reply-limit text).
#include <algorithm>
#include <set>

#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "tools/file_stretch.h"
#include "triage/string_scan.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build strings response",
    "Unknown error, failed to scan the file for strings",
};

constexpr size_t kDefaultMinLength = 5;
// The shortest text one element can have (keys and punctuation alone).
constexpr size_t kMinElementTextBytes = 80;
constexpr char kNoSection[] = "Not in any section";

constexpr const char* EncodingText(StringEncoding encoding) {
    return encoding == StringEncoding::kAscii ? "ascii" : "utf16";
}

// Which section's raw data holds a file offset: the first section in table
// order with PointerToRawData <= offset < PointerToRawData + SizeOfRawData
// (sum in 32 bits), as the other file offset lookups decide. The raw ranges
// are cut into pieces that each have one owner, so a lookup is a binary
// search whatever the number of sections.
class RawDataMap {
public:
    explicit RawDataMap(const PeFileState& file) {
        sections_.assign(file.headers.Sections().begin(), file.headers.Sections().end());  // those inside the file
        struct Edge {
            uint64_t at;
            bool opens;
            uint32_t index;
        };
        std::vector<Edge> edges;
        for (uint32_t i = 0; i < sections_.size(); ++i) {
            const uint32_t begin = sections_[i].PointerToRawData;
            const uint32_t end = begin + sections_[i].SizeOfRawData;  // wraps modulo 2^32
            if (begin >= end) continue;
            edges.push_back({begin, true, i});
            edges.push_back({end, false, i});
        }
        std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.at < b.at; });
        std::set<uint32_t> open;
        for (size_t k = 0; k < edges.size();) {
            const uint64_t at = edges[k].at;
            for (; k < edges.size() && edges[k].at == at; ++k) {
                if (edges[k].opens) open.insert(edges[k].index);
                else open.erase(edges[k].index);
            }
            pieces_.push_back({at, open.empty() ? kNone : *open.begin()});
        }
    }

    // The section holding `offset`, or null.
    const SectionHeader* Find(uint64_t offset) const {
        auto after = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                                      [](uint64_t value, const Piece& p) { return value < p.start; });
        if (after == pieces_.begin()) return nullptr;
        const uint32_t owner = std::prev(after)->owner;
        return owner == kNone ? nullptr : &sections_[owner];
    }

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Piece {
        uint64_t start;  // up to the next piece's start
        uint32_t owner;
    };
    std::vector<SectionHeader> sections_;
    std::vector<Piece> pieces_;
};

}  // namespace

HandlerResult HandleStrings(RequestContext& context, const Params& params) {
    return FileReport(context, kTexts, [&](JsonWriter& result, const PeFileState& file) {
        const size_t min_length = params.empty() ? kDefaultMinLength : static_cast<size_t>(DecimalParam(params, 0));
        const std::string_view bytes = *file.reader().TryBytes(0, file.fileSize);
        const std::vector<FoundString> found = ScanStrings(bytes, min_length, kMaxReplyTextBytes / kMinElementTextBytes);
        context.StopIfCancelled();
        const uint64_t image_base = file.headers.OptionalFields().ImageBase;
        const RawDataMap map(file);
        const auto ascii_count = static_cast<uint64_t>(std::count_if(
            found.begin(), found.end(), [](const FoundString& s) { return s.encoding == StringEncoding::kAscii; }));

        result.AddString("message", found.empty() ? "String scan completed, no strings found"
                                                  : "String scan completed, strings found");
        result.BeginObject("strings_info");
        result.AddUnsigned("min_length", min_length);
        result.AddHexDec("scanned_size", bytes.size());
        result.AddUnsigned("string_count", found.size());
        result.AddUnsigned("ascii_count", ascii_count);
        result.AddUnsigned("utf16_count", found.size() - ascii_count);
        result.BeginArray("strings");
        for (const FoundString& s : found) {
            context.StopIfCancelled();
            result.BeginObject();
            result.AddHexDec("foa", s.offset);
            const SectionHeader* section = map.Find(s.offset);
            if (section) {
                const uint64_t rva = s.offset - section->PointerToRawData + section->VirtualAddress;
                result.AddHexDec("rva", rva);
                result.AddHexDec("va", image_base + rva);
            }
            result.AddString("section_name", section ? SectionName(*section) : kNoSection);
            result.AddString("encoding", EncodingText(s.encoding));
            result.AddUnsigned("length", s.length);
            result.AddString("text", StringText(bytes, s));
            result.EndObject();
        }
        result.EndArray();
        result.EndObject();
    });
}

}  // namespace tarnwick
