// Interface "Strings": every run of printable ASCII and of UTF-16LE printable
// characters in the opened file, at least the minimum length long (the one
// optional parameter, 3 to 1024, default 5), with its file offset, its RVA,
// VA and section when a section's raw data holds it, its encoding and text.
// The whole file is scanned in memory; the list is written as JSON text and
// bounded by the reply cap (a longer list fails as an allocation failure).
#include <algorithm>
#include <set>

#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "frame/handlers.h"
#include "tools/file_stretch.h"
#include "tools/json_array_text.h"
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

HandlerResult HandleStrings(const Params& params) {
    return FileReport(kTexts, [&](cJSON* result, const PeFileState& file) {
        const size_t min_length = params.empty() ? kDefaultMinLength : static_cast<size_t>(DecimalParam(params, 0));
        const std::string_view bytes = *file.reader().TryBytes(0, file.fileSize);
        const std::vector<FoundString> found = ScanStrings(bytes, min_length, kMaxArrayTextBytes / kMinElementTextBytes);
        const uint64_t image_base = file.headers.OptionalFields().ImageBase;
        const RawDataMap map(file);

        JsonArrayText list;
        uint64_t ascii_count = 0;
        for (const FoundString& s : found) {
            list.BeginObject();
            list.Key("foa_hex");
            list.Hex8(s.offset);
            list.Key("foa_dec");
            list.Number(JsonNumber(s.offset));
            const SectionHeader* section = map.Find(s.offset);
            if (section) {
                const uint64_t rva = s.offset - section->PointerToRawData + section->VirtualAddress;
                list.Key("rva_hex");
                list.Hex8(rva);
                list.Key("rva_dec");
                list.Number(JsonNumber(rva));
                list.Key("va_hex");
                list.Hex8(image_base + rva);
                list.Key("va_dec");
                list.Number(JsonNumber(image_base + rva));
            }
            list.Key("section_name");
            list.String(section ? SectionName(*section) : kNoSection);
            list.Key("encoding");
            list.String(EncodingText(s.encoding));
            list.Key("length");
            list.Number(JsonNumber(s.length));
            list.Key("text");
            list.String(StringText(bytes, s));
            list.EndObject();
            if (s.encoding == StringEncoding::kAscii) ++ascii_count;
        }
        JsonPtr info(NewObject());
        AddUnsigned(info.get(), "min_length", min_length);
        AddHexDec(info.get(), "scanned_size", bytes.size());
        AddUnsigned(info.get(), "string_count", found.size());
        AddUnsigned(info.get(), "ascii_count", ascii_count);
        AddUnsigned(info.get(), "utf16_count", found.size() - ascii_count);
        AddItem(info.get(), "strings", list.Finish());
        AddString(result, "message", found.empty() ? "String scan completed, no strings found"
                                                   : "String scan completed, strings found");
        AddItem(result, "strings_info", info.release());
    });
}

}  // namespace tarnwick
