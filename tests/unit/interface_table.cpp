// The interface table: each row agrees with itself (its example passes its
// own parameter check, its parameters are documented in known formats) and
// with the lookups and the listing that the generator reads.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "server/interface_table.h"
#include "server/request.h"
#include "support/server_process.h"

using namespace tarnwick;

namespace {

// The formats docs/generate_api.py describes.
const std::set<std::string_view> kFormats = {"path", "text", "number", "hex", "page", "place", "unit", "switch",
                                              "group_kind"};

// Replaces the first occurrence of each placeholder, so "{entry_foa}" becomes "1024". Text without
// a placeholder comes back unchanged.
std::string Substituted(std::string text) {
    for (const auto& [placeholder, value] : {std::pair<std::string, std::string>{"{entry_foa}", "1024"},
                                             {"{exe}", "/samples/sample.exe"}, {"{dll}", "/samples/sample.dll"}})
        if (const size_t at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
    return text;
}

// The type ParseRequest gives a request of `row`'s interface with `params`.
int32_t ParsedRequestType(const std::vector<std::string>& params, const InterfaceRow& row) {
    // Owns the parsed tree until the return value has been copied out.
    const JsonPtr body(cJSON_Parse(test::JsonRequest(row.name, params).c_str()));
    return ParseRequest(body.get()).type;
}

}  // namespace

TEST(InterfaceTable, EveryRowIsWholeAndItsExamplePassesItsOwnCheck) {
    std::set<std::string_view> names;
    for (const InterfaceRow& row : InterfaceTable()) {
        SCOPED_TRACE(row.name);
        // insert reports false in `second` when the name is already in the set.
        EXPECT_TRUE(names.insert(row.name).second) << "named twice";
        // Compares addresses, not contents: both lookups must return this very row, so two rows
        // sharing a number would fail for at least one of them.
        EXPECT_EQ(FindInterface(row.number), &row);
        EXPECT_EQ(FindInterface(std::string_view(row.name)), &row);
        // Looks at the first character of each text, so an empty string fails. The pointers
        // themselves must not be null.
        EXPECT_TRUE(*row.what && *row.notes && *row.use && *row.line);
        EXPECT_NE(row.handler, nullptr);
        size_t required = 0, given = 0, documented = 0;
        bool optional_seen = false;
        for (const InterfaceParam& param : row.params) {
            // A null name ends the used part of the parameter list; later slots are not looked at.
            if (!param.name) break;
            ++documented;
            EXPECT_TRUE(kFormats.count(param.format)) << param.name << ": unknown format " << param.format;
            EXPECT_TRUE(param.text && *param.text) << param.name;
            // Required, optional, required fails at the third parameter, because one optional
            // parameter obliges all later ones to be optional.
            EXPECT_FALSE(optional_seen && !param.optional) << param.name << ": required after an optional one";
            optional_seen = optional_seen || param.optional;
            if (!param.optional) ++required;
        }
        std::vector<std::string> example;
        // Null slots are unused and neither passed on nor counted.
        for (const char* text : row.example)
            if (text) {
                example.push_back(Substituted(text));
                ++given;
            }
        EXPECT_GE(given, required);
        EXPECT_LE(given, documented);
        // Getting the row's own number back shows that ParseRequest recognised the name and
        // accepted the example parameters.
        EXPECT_EQ(ParsedRequestType(example, row), row.number) << "the example fails the row's own check";
    }
    // Valid numbers run from 1 to the table size, so this line and the next probe just outside
    // both ends.
    EXPECT_EQ(FindInterface(0), nullptr);
    EXPECT_EQ(FindInterface(static_cast<int32_t>(InterfaceTable().size()) + 1), nullptr);
    EXPECT_EQ(FindInterface(std::string_view("close")), nullptr);  // names compare byte for byte
}

TEST(InterfaceTable, TheListingHoldsEveryRowInNumberOrder) {
    const JsonPtr listing(cJSON_Parse(InterfaceTableJson().c_str()));
    ASSERT_NE(listing, nullptr);
    const cJSON* rows = cJSON_GetObjectItemCaseSensitive(listing.get(), "interfaces");
    // Must stop the test on a mismatch, since the loop below indexes the table once per listed
    // row. A missing member counts as size 0.
    ASSERT_EQ(static_cast<size_t>(cJSON_GetArraySize(rows)), InterfaceTable().size());
    int32_t number = 0;
    for (const cJSON* row = rows->child; row; row = row->next) {
        // Here `number` is still the zero-based index. The next check increments it to the
        // one-based number, so the first row uses index 0 and expects 1; swapping the two would
        // shift the comparison by a row.
        const InterfaceRow& expected = InterfaceTable()[static_cast<size_t>(number)];
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(row, "number")->valuedouble, ++number);
        EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(row, "name")->valuestring, expected.name);
        const char* file = cJSON_GetObjectItemCaseSensitive(row, "file")->valuestring;
        EXPECT_STREQ(file, expected.file == FileUse::kNone    ? "none"
                           : expected.file == FileUse::kOpens ? "opens"
                                                              : "reads");
    }
}
