/*
 * Checks the stored CP936 texts against a fresh conversion of their UTF-8 form, and pins the
 * conversion of unmappable UTF-16 units.
 */
#include <gtest/gtest.h>

#include "platform/codepage.h"
#include "text/cp936_texts.h"

using namespace tarnwick;

TEST(Cp936Texts, EveryFixedTextHasTheBytesOfItsCodePageConversion) {
    for (const auto& entry : cp936::kTexts) EXPECT_EQ(platform::Utf8ToCp936(entry.utf8), entry.bytes) << entry.name;
}

TEST(Cp936Texts, Utf16ConversionMarksUnmappableCharacters) {
    const uint16_t units[] = {u'A', 0x4E2D, 0x6587, 0x0E01 /* Thai: not in the code page */, 0xD800 /* lone */};
    // Five units give seven bytes: 1 + 2 + 2, then one question mark each.
    EXPECT_EQ(platform::Utf16ToCp936(units, 5), "A\xD6\xD0\xCE\xC4??");
}
