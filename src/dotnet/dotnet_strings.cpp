// Interface "DotNetStrings": the user strings of "#US" with their heap
// offset, ldstr token and the methods that load them, or on request the
// identifiers of "#Strings"; paged.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "clr/clr_strings.h"
#include "dotnet/dotnet_common.h"
#include "dotnet/dotnet_params.h"
#include "frame/handler_frame.h"
#include "platform/codepage.h"
#include "text/numbers.h"

namespace tarnwick {
namespace {

using namespace clr;

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build .NET strings response",
    "Unknown error, failed to parse the .NET strings",
};

// Not a metadata table: ldstr tokens carry 0x70 in the top byte and the "#US" heap offset, not a
// row, below it. Offset 0x1F gives 0x7000001F.
constexpr uint8_t kUserStringTable = 0x70;

// The stretch of `records` a page asks for.
template <typename Record>
std::span<const Record> PageSpan(const std::vector<Record>& records, const Page& page) {
    // Clamping the start first keeps the subtraction below from wrapping and subspan within range.
    // With 10 records, start 8 and count 5 give the last 2, and start 20 gives an empty span. The
    // span only borrows, so the vector must outlive it.
    const size_t first = std::min<size_t>(page.start, records.size());
    return std::span<const Record>(records).subspan(first, std::min<size_t>(page.count, records.size() - first));
}

void AddUserStrings(JsonWriter& out, const PeFileState& file, const Metadata& md, const Page& page) {
    const std::vector<UserString> strings = ReadUserStrings(md);
    // Maps a heap offset to the rows of the methods that load it. It is built once per request and
    // then looked up for each string shown.
    const auto loads = UserStringLoads(file.headers, md);
    const std::span<const UserString> shown = PageSpan(strings, page);
    // Tells a file without the heap from one whose heap holds no strings, since both have a count
    // of 0.
    out.AddBool("heap_present", md.UserStrings().bytes.has_value());
    AddPage(out, "string_count", strings.size(), page, shown.size());
    out.BeginArray("strings");
    for (const UserString& s : shown) {
        out.BeginObject();
        out.AddHexDec("offset", s.offset);
        out.AddHexDec("token", Token(kUserStringTable, s.offset));
        out.AddUnsigned("size", s.size);
        // Counts UTF-16 code units, so a character outside the basic plane counts as 2. The text
        // below is converted to code page 936, and its byte length can differ from this.
        out.AddUnsigned("length", s.units.size());
        out.AddString("text", platform::Utf16ToCp936(s.units.data(), s.units.size()));
        out.BeginArray("loaded_by");
        // A string that no method is found to load keeps an empty "loaded_by" array. The map holds
        // bare rows, which become MethodDef tokens here.
        if (const auto found = loads.find(s.offset); found != loads.end())
            for (const uint32_t method : found->second) out.String(FormatHex8(Token(kMethodDef, method)));
        out.EndArray();
        out.EndObject();
    }
    out.EndArray();
}

// Identifiers have neither an ldstr token nor loading methods, so an entry is just offset and
// text, and the text is passed on without a code page conversion.
void AddHeapStrings(JsonWriter& out, const Metadata& md, const Page& page) {
    const std::vector<HeapString> strings = ReadHeapStrings(md);
    const std::span<const HeapString> shown = PageSpan(strings, page);
    out.AddBool("heap_present", md.Strings().bytes.has_value());
    AddPage(out, "string_count", strings.size(), page, shown.size());
    out.BeginArray("strings");
    for (const HeapString& s : shown) {
        out.BeginObject();
        out.AddHexDec("offset", s.offset);
        out.AddString("text", s.text);
        out.EndObject();
    }
    out.EndArray();
}

}  // namespace

HandlerResult HandleDotNetStrings(RequestContext& context, const Params& params) {
    return FileReport(context, kTexts, [&params](JsonWriter& result, const PeFileState& file) {
        const std::optional<Metadata> md = Metadata::Read(file.headers);
        if (!md) return AddNoClrHeader(result, "dotnet_strings");
        // Any first parameter other than "#Strings", or none at all, selects the user strings.
        const bool identifiers = !params.empty() && params[0] == kDotNetStringsIdentifierHeap;
        // PageOf recognises a page only by exactly two parameters, so the heap name is taken off
        // first: "#US", "100", "50" becomes start 100 and count 50, while "#US" alone leaves an
        // empty list and thus the whole heap.
        const Page page = PageOf(params.size() > 1 ? Params(params.begin() + 1, params.end()) : Params{});
        result.BeginObject("dotnet_strings");
        result.AddString("heap", identifiers ? kDotNetStringsIdentifierHeap : kDotNetStringsUserHeap);
        if (identifiers) AddHeapStrings(result, *md, page);
        else AddUserStrings(result, file, *md, page);
        result.EndObject();
        result.AddString("message", ".NET strings listed successfully");
    });
}

}  // namespace tarnwick
