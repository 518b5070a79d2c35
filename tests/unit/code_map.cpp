// The string literals that Disassemble names as targets, read from bytes in
// memory: where a literal ends, how it is cut, and what is no literal.
#include <gtest/gtest.h>

#include <string>

#include "pe/code_map.h"

using namespace tarnwick;

namespace {

TEST(StringLiteralAt, EndsCutsAndRefuses) {
    using namespace std::string_literals;
    const struct {
        std::string bytes;
        bool literal;
        bool utf16;
        std::string text;
        bool cut;
    } cases[] = {
        {"hello\0"s, true, false, "hello", false},
        {"line\r\n\0"s, true, false, "line\r\n", false},
        {"h\0e\0l\0l\0o\0\0\0"s, true, true, "hello", false},
        {"abcdefghij"s, true, false, "abcdefgh", true},  // cut at 8 characters
        {"tail"s, true, false, "tail", false},            // ended by the end of the bytes
        {"abc\0"s, false, false, "", false},              // shorter than 4 characters
        {"code\x8B\0"s, false, false, "", false},         // not ended by a zero: bytes, not text
        {"\x48\x8B\x05\0"s, false, false, "", false},
        {""s, false, false, "", false},
    };
    for (const auto& c : cases) {
        const ByteReader reader(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        const auto found = StringLiteralAt(reader, 0, 8);
        ASSERT_EQ(found.has_value(), c.literal) << c.bytes;
        if (!found) continue;
        EXPECT_EQ(found->utf16, c.utf16) << c.bytes;
        EXPECT_EQ(found->text, c.text) << c.bytes;
        EXPECT_EQ(found->cut, c.cut) << c.bytes;
    }
}

}  // namespace
