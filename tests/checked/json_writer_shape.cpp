// The reply writer's shape checks, compiled in for this program whatever the
// build (TARNWICK_JSON_CHECKS): each misuse is refused with JsonShapeError
// at the write that makes it, and well-formed writes pass untouched.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "frame/json_writer.h"

using namespace tarnwick;

namespace {

// With the checks compiled out the misuses below would not be refused, so the build stops here
// instead of letting the cases fail one by one.
static_assert(TARNWICK_JSON_CHECKS, "this program tests the checked writer");

// One refused write and the writes that lead up to it. Keeping them apart lets the test show that
// the exception comes from the fault and not from an earlier write.
struct Misuse {
    const char* what;
    std::function<void(JsonWriter&)> setup;  // well-formed so far
    std::function<void(JsonWriter&)> fault;  // the write that is refused
};

TEST(JsonWriterShape, EachMisuseIsRefusedAtTheWriteThatMakesIt) {
    const Misuse cases[] = {
        {"end of object inside an array", [](JsonWriter& w) { w.BeginArray(); },
         [](JsonWriter& w) { w.EndObject(); }},
        {"end of array inside an object", [](JsonWriter& w) { w.BeginObject(); },
         [](JsonWriter& w) { w.EndArray(); }},
        {"end with nothing open", [](JsonWriter& w) { w.String("done"); }, [](JsonWriter& w) { w.EndObject(); }},
        {"end one level too many",
         [](JsonWriter& w) {
             w.BeginObject();
             w.BeginArray("list");
             w.EndArray();
             w.EndObject();
         },
         [](JsonWriter& w) { w.EndArray(); }},
        {"end right after a key",
         [](JsonWriter& w) {
             // The key still waits for its value when the end comes, so closing the object would
             // leave a name without one.
             w.BeginObject();
             w.Key("dangling");
         },
         [](JsonWriter& w) { w.EndObject(); }},
        {"key inside an array", [](JsonWriter& w) { w.BeginArray(); }, [](JsonWriter& w) { w.Key("k"); }},
        {"member inside an array (key group)",
         [](JsonWriter& w) {
             // AddHexDec writes a group of keys, a _hex and a _dec member; inside the array the
             // group is already out of place.
             w.BeginObject();
             w.BeginArray("list");
         },
         [](JsonWriter& w) { w.AddHexDec("offset", 1); }},
        {"key outside any object", [](JsonWriter&) {}, [](JsonWriter& w) { w.AddString("k", "v"); }},
        {"key after a key",
         [](JsonWriter& w) {
             w.BeginObject();
             w.Key("first");
         },
         [](JsonWriter& w) { w.Key("second"); }},
        {"string without a key inside an object", [](JsonWriter& w) { w.BeginObject(); },
         [](JsonWriter& w) { w.String("v"); }},
        {"number without a key", [](JsonWriter& w) { w.BeginObject(); }, [](JsonWriter& w) { w.Number(0.5); }},
        {"large unsigned without a key", [](JsonWriter& w) { w.BeginObject(); },
         [](JsonWriter& w) { w.Unsigned(UINT64_MAX); }},
        {"null without a key", [](JsonWriter& w) { w.BeginObject(); }, [](JsonWriter& w) { w.Null(); }},
        {"byte cell without a key", [](JsonWriter& w) { w.BeginObject(); }, [](JsonWriter& w) { w.ByteCell(0); }},
        {"object without a key after a member",
         [](JsonWriter& w) {
             w.BeginObject();
             w.AddBool("b", true);
         },
         [](JsonWriter& w) { w.BeginObject(); }},
        {"finish with an object open", [](JsonWriter& w) { w.BeginObject(); }, [](JsonWriter& w) { w.Finish(); }},
        {"finish with levels open",
         [](JsonWriter& w) {
             // Just the inner object is closed again: the array and the outer object are still
             // open when Finish is called.
             w.BeginObject();
             w.BeginArray("a");
             w.BeginObject();
             w.EndObject();
         },
         [](JsonWriter& w) { w.Finish(); }},
    };
    for (const Misuse& c : cases) {
        // A new writer for each case, so that no open level carries over from the one before.
        JsonWriter writer;
        // A setup that throws ends the whole test, since the fault after it would prove nothing.
        ASSERT_NO_THROW(c.setup(writer)) << c.what;
        EXPECT_THROW(c.fault(writer), JsonShapeError) << c.what;
    }
}

TEST(JsonWriterShape, WellFormedWritesPassAndPrintAsBefore) {
    JsonWriter w;
    w.BeginObject();
    w.AddString("message", "m");
    w.BeginArray("list");
    w.BeginObject();
    // One call gives three members: v_hex, v_dec and v_desc.
    w.AddHexDecDesc("v", 1, "d");
    w.Key("optional");
    w.Null();
    w.EndObject();
    w.BeginArray();
    // A number this large prints as a double: 2^64 - 1 comes out as 1.8446744073709552e+19, not
    // with its exact digits.
    w.Unsigned(UINT64_MAX);
    w.ByteCell(0xAB);
    w.EndArray();
    w.EndArray();
    w.BeginObject("empty");
    w.EndObject();
    // Writes the table_info object and then a message member beside it. The object already has a
    // message from above, and the repeated name passes: it is not a shape error.
    w.AddTableNotFound("table_info", "none", "count", "not found");
    w.EndObject();
    EXPECT_EQ(std::string(w.Finish().view()),
              "{\"message\":\"m\",\"list\":[{\"v_hex\":\"0x00000001\",\"v_dec\":1,\"v_desc\":\"d\",\"optional\":null},"
              "[1.8446744073709552e+19,\"AB\"]],\"empty\":{},\"table_info\":{\"reason\":\"none\",\"count\":0},"
              "\"message\":\"not found\"}");
    // The writer starts afresh after Finish: a lone value is whole.
    w.String("again");
    EXPECT_EQ(std::string(w.Finish().view()), "\"again\"");
}

}  // namespace
