/*
 * Turns the textual page parameters of a .NET report into numbers and writes the matching paging
 * members, or the answer given when there is no CLR header.
 */
#include "dotnet/dotnet_common.h"

#include <charconv>
#include <string>

namespace tarnwick {
namespace {

// Text without leading digits leaves 0. The cap keeps start + 1 in first_row() from wrapping to
// row 0: 5000000000 becomes 4294967294.
uint32_t Number(const std::string& text) {
    uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value > UINT32_MAX - 1 ? UINT32_MAX - 1 : static_cast<uint32_t>(value);
}

}  // namespace

void AddNoClrHeader(JsonWriter& result, std::string_view key) {
    result.AddTableNotFound(key, "The file has no CLR header (data directory 14 is empty)", "", "Not a .NET assembly");
}

Page PageOf(const Params& params) {
    Page page;
    if (params.size() == 2) {
        page.start = Number(params[0]);
        page.count = Number(params[1]);
    }
    return page;
}

void AddPage(JsonWriter& result, std::string_view total_key, uint64_t total, const Page& page, uint64_t returned) {
    result.AddUnsigned(total_key, total);
    result.AddUnsigned("start", page.start);
    result.AddUnsigned("returned", returned);
}

}  // namespace tarnwick
