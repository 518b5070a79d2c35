/*
 * Builds one array twice, as a cJSON tree and through JsonArrayText, and requires the same printed
 * text. The two are fed in step, so an element added to one side must be added to the other at the
 * same place. A second test checks the size budget.
 */
#include "tools/json_array_text.h"

#include <gtest/gtest.h>


#include "frame/json_out.h"
#include "pe/errors.h"
#include "text/numbers.h"

using namespace tarnwick;

namespace {

// The printed text is a heap buffer from cJSON, so it is copied and then freed with cJSON_free.
// The item stays with the caller.
std::string Printed(cJSON* item) {
    char* text = cJSON_PrintUnformatted(item);
    std::string out = text;
    cJSON_free(text);
    return out;
}

// The text written directly must be what cJSON prints for the same tree.
TEST(JsonArrayText, WritesWhatCJsonPrints) {
    // Includes both sides of the 32-bit integer limit, 2^53 + 1, which a double rounds to
    // 9007199254740992, and negative zero.
    const double numbers[] = {0, -1, 1, 2147483646, 2147483647, 2147483648.0, -2147483648.0, 4294967312.0,
                              9007199254740993.0, 1.8446744073709552e19, 1.5, -0.0};
    const std::string strings[] = {"", "plain", "quote \" backslash \\ slash /", "\b\f\n\r\t", std::string("\x01\x1f\x7f", 3),
                                   "\xA3\xBA high bytes"};
    JsonPtr expected(cJSON_CreateArray());
    JsonArrayText written;
    for (double n : numbers) {
        cJSON_AddItemToArray(expected.get(), cJSON_CreateNumber(n));
        written.Number(n);
    }
    cJSON* object = cJSON_CreateObject();
    // The array owns the object from here on; the raw pointer is still used to fill it.
    cJSON_AddItemToArray(expected.get(), object);
    written.BeginObject();
    for (const std::string& s : strings) {
        // Each string serves as key and value, so escaping is checked in both places.
        cJSON_AddItemToObject(object, ("k" + s).c_str(), cJSON_CreateString(s.c_str()));
        written.Key("k" + s);
        written.String(s);
    }
    cJSON* inner = cJSON_CreateArray();
    cJSON_AddItemToObject(object, "cells", inner);
    written.Key("cells");
    written.BeginArray();
    for (const char* cell : {"4D", ""}) {
        cJSON_AddItemToArray(inner, cJSON_CreateString(cell));
        written.String(cell);
    }
    written.EndArray();
    cJSON_AddItemToObject(object, "after", cJSON_CreateNumber(7));
    written.Key("after");
    written.Number(7);
    for (uint64_t v : {uint64_t{0}, uint64_t{0x5A4D}, uint64_t{0xFFFFFFFF}, uint64_t{0x100000000}, UINT64_MAX}) {
        // Adding under an existing name appends rather than replaces, so the repeated keys stay in
        // order on both sides.
        cJSON_AddItemToObject(object, "hex", cJSON_CreateString(FormatHex8(v).c_str()));
        written.Key("hex");
        written.Hex8(v);
    }
    for (const char* cell : {"00", "4D", "FF"}) {
        cJSON_AddItemToObject(object, "cell", cJSON_CreateString(cell));
        written.Key("cell");
        // "4D" is parsed as 77 and must be written as 4D again.
        written.ByteCell(static_cast<uint8_t>(std::stoul(cell, nullptr, 16)));
    }
    written.EndObject();
    cJSON_AddItemToArray(expected.get(), cJSON_CreateArray());
    written.BeginArray();
    written.EndArray();

    JsonPtr holder(cJSON_CreateObject());
    // The holder takes over the finished item, so it is printed as a member and the expected text
    // is wrapped to match.
    cJSON_AddItemToObject(holder.get(), "a", written.Finish());
    EXPECT_EQ(Printed(holder.get()), "{\"a\":" + Printed(expected.get()) + "}");
}

TEST(JsonArrayText, AnArrayPastItsBudgetFails) {
    JsonArrayText small(20);
    small.BeginObject();
    small.EndObject();
    small.BeginObject();
    // The key alone has 19 characters before its quotes. The exception is expected from EndObject;
    // one thrown here would fail the test.
    small.Key("long enough to pass");
    EXPECT_THROW(small.EndObject(), LimitExceeded);
}

}  // namespace
