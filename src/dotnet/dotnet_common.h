// What the .NET metadata reports share: the answer for a file without a CLR
// header, metadata tokens, and the page of a paged list.
#pragma once

#include <cstdint>
#include <string_view>

#include "frame/handler_result.h"
#include "frame/json_writer.h"

namespace tarnwick {

// {"<key>": {"reason": ...}, "message": "Not a .NET assembly"}.
void AddNoClrHeader(JsonWriter& result, std::string_view key);

// A metadata token: the table in the top byte, the row below it.
constexpr uint32_t Token(uint8_t table, uint32_t row) { return uint32_t{table} << 24 | row; }

// The stretch of a paged list a request asks for: [start, count] as
// checked by the request parser (decimal), or the whole list.
struct Page {
    uint32_t start = 0;        // 0-based
    uint32_t count = UINT32_MAX;
    uint32_t first_row() const { return start + 1; }
};
Page PageOf(const Params& params);

// "<total_key>", "start" and "returned" of a paged list.
void AddPage(JsonWriter& result, std::string_view total_key, uint64_t total, const Page& page, uint64_t returned);

}  // namespace tarnwick
