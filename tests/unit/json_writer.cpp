// The reply writer against cJSON's own printer: the same values, the same
// bytes.
#include "frame/json_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "pe/errors.h"
#include "server/request.h"
#include "text/numbers.h"

using namespace tarnwick;

namespace {

std::string Printed(const cJSON* item) {
    char* text = cJSON_PrintUnformatted(item);
    std::string out = text;
    cJSON_free(text);
    return out;
}

std::string Written(JsonWriter& writer) { return std::string(writer.Finish().view()); }

// The same members as a cJSON tree, for cJSON's printer to print: the key
// groups spelled out as the reports show them.
void AddString(cJSON* object, const std::string& key, const std::string& text) {
    cJSON_AddItemToObject(object, key.c_str(), cJSON_CreateString(text.c_str()));
}
void AddNumber(cJSON* object, const std::string& key, double value) {
    cJSON_AddItemToObject(object, key.c_str(), cJSON_CreateNumber(value));
}
void AddUnsigned(cJSON* object, const std::string& key, uint64_t value) {
    AddNumber(object, key, static_cast<double>(value));
}
void AddHex(cJSON* object, const std::string& key, uint64_t value) { AddString(object, key, FormatHex8(value)); }
void AddHexDec(cJSON* object, const std::string& stem, uint64_t value) {
    AddHex(object, stem + "_hex", value);
    AddUnsigned(object, stem + "_dec", value);
}
void AddHexDecDesc(cJSON* object, const std::string& stem, uint64_t value, const std::string& desc) {
    AddHexDec(object, stem, value);
    AddString(object, stem + "_desc", desc);
}
void AddDecHex(cJSON* object, const std::string& stem, uint64_t value) {
    AddUnsigned(object, stem + "_dec", value);
    AddHex(object, stem + "_hex", value);
}

const std::string kStrings[] = {
    "",
    "plain",
    "quote \" backslash \\ slash /",
    "\b\f\n\r\t",
    std::string("\x01\x02\x1e\x1f\x7f", 5),
    "\xA3\xBA\x80\xFF high bytes",
    std::string("cut\0after the zero", 18),  // cJSON takes C strings: the text ends at the zero
};

const std::vector<std::string> kOneByteAtEachPlace = [] {
    std::vector<std::string> texts;
    for (const char c : {'"', '\\', '\n', '\x01', '\x1f', ' ', '!', '\x7f', '\x80', '\xff', '\0'})
        for (size_t size = 1; size <= 19; ++size)
            for (size_t at = 0; at < size; ++at) {
                std::string text(size, 'a');
                text[at] = c;
                texts.push_back(text);
            }
    return texts;
}();

const uint64_t kUnsigned[] = {0,
                              1,
                              0x7FFFFFFF,  // 2^31 - 1
                              0x80000000,
                              0xFFFFFFFF,
                              uint64_t{1} << 32,
                              999'999'999'999'999,
                              1'000'000'000'000'000,
                              uint64_t{1} << 53,
                              (uint64_t{1} << 53) + 1,
                              uint64_t{1} << 63,
                              0x140000000ULL + 0x1000,
                              0xABCDEF09,
                              0x9ABCDEF012,
                              0x0123456789ABCDEF,
                              0xFEDCBA9876543210,
                              UINT64_MAX};

const double kDoubles[] = {0,    -0.0, 1,    -1,   2147483646,      2147483647,  2147483648.0, -2147483648.0,
                           -2147483649.0, 4294967296.0, 9007199254740992.0, 9007199254740993.0, 1e15,  1e16,
                           1.8446744073709552e19, 0.5, 1.5, -1.5, 0.1, 1.0 / 3, 123456.789, 1e-7, -2.5e-300,
                           1e300, NAN, INFINITY};

TEST(JsonWriter, ValuesPrintAsCJsonPrintsThem) {
    JsonPtr expected(cJSON_CreateArray());
    JsonWriter written;
    written.BeginArray();
    for (const std::string& s : kStrings) {
        cJSON_AddItemToArray(expected.get(), cJSON_CreateString(s.c_str()));
        written.String(s);
    }
    // Each byte class at each place of texts from 1 byte to past two words
    // (the writer copies and checks whole words, overlapping at the ends).
    for (const std::string& text : kOneByteAtEachPlace) {
        cJSON_AddItemToArray(expected.get(), cJSON_CreateString(text.c_str()));
        written.String(text);
    }
    for (const uint64_t v : kUnsigned) {
        cJSON_AddItemToArray(expected.get(), cJSON_CreateNumber(static_cast<double>(v)));
        written.Unsigned(v);
    }
    // Each count of decimal digits and each bit width at both its ends.
    std::vector<uint64_t> edges;
    for (uint64_t power = 1; power <= 1'000'000'000'000'000; power *= 10) edges.insert(edges.end(), {power - 1, power});
    for (int bits = 0; bits < 64; ++bits) edges.insert(edges.end(), {(uint64_t{1} << bits) - 1, uint64_t{1} << bits});
    for (const uint64_t v : edges) {
        cJSON_AddItemToArray(expected.get(), cJSON_CreateNumber(static_cast<double>(v)));
        written.Unsigned(v);
    }
    for (const double v : kDoubles) {
        cJSON_AddItemToArray(expected.get(), cJSON_CreateNumber(v));
        written.Number(v);
    }
    for (const bool v : {true, false}) {
        cJSON_AddItemToArray(expected.get(), cJSON_CreateBool(v));
        written.Bool(v);
    }
    for (const uint8_t cell : {0x00, 0x4D, 0xFF}) {
        char text[3];
        std::snprintf(text, sizeof text, "%02X", cell);
        cJSON_AddItemToArray(expected.get(), cJSON_CreateString(text));
        written.ByteCell(cell);
    }
    cJSON_AddItemToArray(expected.get(), cJSON_CreateArray());
    written.BeginArray();
    written.EndArray();
    cJSON_AddItemToArray(expected.get(), cJSON_CreateObject());
    written.BeginObject();
    written.EndObject();
    written.EndArray();
    EXPECT_EQ(Written(written), Printed(expected.get()));
}

// Members, nested containers and the key groups, against the same tree
// printed by cJSON; keys carry escapes too.
TEST(JsonWriter, MembersAndKeyGroupsPrintAsTheTreeHelpers) {
    JsonPtr expected(cJSON_CreateObject());
    JsonWriter written;
    written.BeginObject();
    for (const std::string& s : kStrings) {
        AddString(expected.get(), "k" + s, s);
        written.AddString("k" + s, s);
    }
    for (const std::string& s : kOneByteAtEachPlace) {
        AddString(expected.get(), s, "v");
        written.AddString(s, "v");
        AddHexDec(expected.get(), s.c_str(), 1);  // the key group of the text up to its zero byte
        written.AddHexDec(s, 1);
    }
    for (const uint64_t v : kUnsigned) {
        AddHexDec(expected.get(), "hex_dec", v);
        written.AddHexDec("hex_dec", v);
        AddHexDecDesc(expected.get(), "with \"desc\"", v, "a\ttext");
        written.AddHexDecDesc("with \"desc\"", v, "a\ttext");
        AddDecHex(expected.get(), "dec_hex", v);
        written.AddDecHex("dec_hex", v);
        AddHex(expected.get(), "hex", v);
        written.AddHex("hex", v);
        AddUnsigned(expected.get(), "unsigned", v);
        written.AddUnsigned("unsigned", v);
    }
    for (const double v : kDoubles) {
        AddNumber(expected.get(), "number", v);
        written.AddNumber("number", v);
    }
    cJSON_AddBoolToObject(expected.get(), "bool", true);
    written.AddBool("bool", true);
    cJSON_AddNullToObject(expected.get(), "null");
    written.Key("null");
    written.Null();
    cJSON* list = cJSON_AddArrayToObject(expected.get(), "list");
    written.BeginArray("list");
    for (int i = 0; i < 3; ++i) {
        cJSON* item = cJSON_CreateObject();
        AddNumber(item, "i", i);
        cJSON_AddItemToArray(list, item);
        written.BeginObject();
        written.AddNumber("i", i);
        written.EndObject();
    }
    written.EndArray();
    cJSON_AddObjectToObject(expected.get(), "empty");
    written.BeginObject("empty");
    written.EndObject();
    cJSON* table = cJSON_AddObjectToObject(expected.get(), "table_info");
    AddString(table, "reason", "no table");
    AddUnsigned(table, "table_count", 0);
    AddString(expected.get(), "message", "Table not found");
    written.AddTableNotFound("table_info", "no table", "table_count", "Table not found");
    written.EndObject();
    EXPECT_EQ(Written(written), Printed(expected.get()));
}

TEST(JsonWriter, TheBudgetCapsTheWholeText) {
    EXPECT_THROW(  // ["12345"] is 9 bytes
        {
            JsonWriter small(8);
            small.BeginArray();
            small.String("12345");
            small.EndArray();
        },
        LimitExceeded);
    JsonWriter fits(9);
    fits.BeginArray();
    fits.String("12345");
    fits.EndArray();
    EXPECT_EQ(Written(fits), "[\"12345\"]");

    // Each kind of member fits a budget of exactly its text and fails one
    // byte below it (the object left open: the member's last byte is the
    // text's last).
    const std::function<void(JsonWriter&)> members[] = {
        [](JsonWriter& w) { w.AddString("key", "text"); },
        [](JsonWriter& w) { w.AddString("k\"ey", "te\nxt"); },
        [](JsonWriter& w) { w.AddHexDec("stem", 0x1234); },
        [](JsonWriter& w) { w.AddHexDec("stem", 0x123456789AB); },
        [](JsonWriter& w) { w.AddUnsigned("n", 999'999'999'999'999); },
        [](JsonWriter& w) { w.AddUnsigned("n", uint64_t{1} << 60); },
        [](JsonWriter& w) { w.AddNumber("x", 0.1); },
        [](JsonWriter& w) { w.AddBool("b", false); },
    };
    for (const auto& member : members) {
        JsonWriter unbounded;
        unbounded.BeginObject();
        member(unbounded);
        member(unbounded);  // the second with its comma
        const size_t size = unbounded.size();
        for (const size_t budget : {size - 1, size}) {
            JsonWriter bounded(budget);
            const auto write = [&] {
                bounded.BeginObject();
                member(bounded);
                member(bounded);
            };
            if (budget < size)
                EXPECT_THROW(write(), LimitExceeded) << Written(unbounded);
            else
                EXPECT_NO_THROW(write()) << Written(unbounded);
        }
    }
    try {
        JsonWriter large(kMaxReplyTextBytes);
        large.Reserve(SIZE_MAX);  // capped by the budget, not taken as asked
        SUCCEED();
    } catch (const std::bad_alloc&) {
        SUCCEED();  // 256 MiB may not be there to take; nothing else may fail
    }
}

// Texts past the large-block size move between blocks (a fresh one, or the
// one the previous large text left behind, shared or not): every byte
// arrives, and a budget that is not a whole number of pages still holds to
// the byte.
TEST(JsonWriter, LargeTextsKeepEveryByteAndTheBudget) {
    for (const size_t count : {size_t{700'000}, size_t{1'500'000}, size_t{900'000}, size_t{1'500'000}}) {
        SCOPED_TRACE(count);
        JsonWriter writer;
        std::string expected = "[";
        writer.BeginArray();
        for (size_t i = 0; i < count; ++i) {
            const std::string item = "s" + std::to_string(i * 7919 % 1'000'003);
            writer.String(item);
            expected += (i ? ",\"" : "\"") + item + "\"";
        }
        writer.EndArray();
        expected += "]";
        JsonText text = writer.Finish();
        ASSERT_EQ(text.view().size(), expected.size());
        EXPECT_TRUE(text.view() == expected);
        if (count == 900'000) {
            const size_t length = text.view().size();
            const std::shared_ptr<const char> shared = text.Share();
            EXPECT_TRUE(std::string_view(shared.get(), length) == expected);
        }
    }
    const size_t budget = (size_t{12} << 20) + 5;
    JsonWriter bounded(budget);
    const std::string chunk(1000, 'x');
    bounded.BeginArray();
    EXPECT_THROW({ for (;;) bounded.String(chunk); }, LimitExceeded);
    EXPECT_LE(bounded.size(), budget);
    EXPECT_GT(bounded.size(), budget - chunk.size() - 3);
}

// A budget that counts what writers take and remembers the most they held.
class CountingBudget final : public ReplyBudget {
public:
    explicit CountingBudget(uint64_t limit) : limit_(limit) {}
    bool Take(uint64_t bytes) override {
        if (held_ + bytes > limit_) return false;
        held_ += bytes;
        peak_ = std::max(peak_, held_);
        return true;
    }
    void Give(uint64_t bytes) override {
        EXPECT_LE(bytes, held_);
        held_ -= bytes;
    }
    uint64_t held() const { return held_; }
    uint64_t peak() const { return peak_; }

private:
    uint64_t limit_, held_ = 0, peak_ = 0;
};

// A charged writer takes its buffer from the budget before it grows, stops
// with ReplyOverBudget (the request's charge marked) when the budget
// refuses, and holds no more than the budget at any time, through small
// and large blocks; the finished text keeps its charge until its last
// owner lets go.
TEST(JsonWriter, AChargedWriterHoldsNoMoreThanTheBudget) {
    const std::string chunk(1000, 'x');
    for (const uint64_t limit : {uint64_t{10000}, uint64_t{1} << 20, uint64_t{40} << 20}) {
        SCOPED_TRACE(limit);
        CountingBudget budget(limit);
        ReplyCharge charge{&budget};
        {
            JsonWriter writer(kMaxReplyTextBytes, &charge);
            writer.BeginArray();
            EXPECT_THROW({ for (;;) writer.String(chunk); }, ReplyOverBudget);
            EXPECT_TRUE(charge.refused);
            EXPECT_LE(budget.peak(), limit);
            EXPECT_GE(writer.size(), limit / 4);  // not refused early
        }
        EXPECT_EQ(budget.held(), 0u);
    }

    // A budget too small for the first block refuses the first write.
    CountingBudget none(100);
    ReplyCharge refused{&none};
    JsonWriter empty(kMaxReplyTextBytes, &refused);
    EXPECT_THROW(empty.BeginObject(), ReplyOverBudget);
    EXPECT_TRUE(refused.refused);

    // A reply that fits: charged while it lives, in its shared block too.
    CountingBudget budget(uint64_t{64} << 20);
    ReplyCharge charge{&budget};
    JsonWriter writer(kMaxReplyTextBytes, &charge);
    writer.Reserve(uint64_t{1} << 30);  // a hint the budget refuses: no refusal
    writer.BeginArray();
    for (int i = 0; i < 20'000; ++i) writer.String(chunk);
    writer.EndArray();
    EXPECT_FALSE(charge.refused);
    JsonText text = writer.Finish();
    EXPECT_GE(text.charged(), text.view().size());
    EXPECT_EQ(budget.held(), text.charged());
    text.Wrap("{\"result\":", "}");
    std::shared_ptr<const char> shared = text.Share();
    EXPECT_EQ(text.charged(), 0u);
    EXPECT_GT(budget.held(), 20'000'000u);
    shared.reset();
    EXPECT_EQ(budget.held(), 0u);
}

// The envelope goes around the text in the room kept in front of it.
TEST(JsonWriter, FinishedTextIsWrappedInPlace) {
    JsonWriter writer;
    writer.BeginObject();
    writer.AddString("message", "ok");
    writer.EndObject();
    JsonText text = writer.Finish();
    const char* first = text.view().data();
    text.Wrap("{\"status\":\"success\",\"result\":", ",\"timestamp\":1}");
    EXPECT_EQ(text.view(), "{\"status\":\"success\",\"result\":{\"message\":\"ok\"},\"timestamp\":1}");
    EXPECT_EQ(text.view().data() + 29, first);  // not moved
    const size_t length = text.view().size();
    const std::shared_ptr<const char> shared = text.Share();
    EXPECT_EQ(std::string(shared.get(), length), "{\"status\":\"success\",\"result\":{\"message\":\"ok\"},\"timestamp\":1}");

    JsonText copied = JsonText::Copy("[1]");
    copied.Wrap(std::string(40, ' '), "");  // more than the room in front: the text moves
    EXPECT_EQ(copied.view(), std::string(40, ' ') + "[1]");
}

}  // namespace
