/*
 * Pins down which characters the trimming and blank checks of TextUtils treat as blank. The four
 * blank sets agree on empty text, on ordinary ASCII whitespace and on text with a visible
 * character, so the table concentrates on control characters and Unicode spaces, where they part.
 * Trimming works with the widest ASCII set, and the properties check judges single characters by a
 * narrower one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/TextUtils.hpp"

using orv::core::TextUtils;

// Which texts each blank set counts as blank; the sets differ only at their edges.
TEST(TextUtils, BlankSets) {
    struct Case {
        std::string text;
        bool control, unicode, ascii, space;
    };
    // The row with the zero byte needs an explicit length, since the literal alone would end at
    // that byte.
    const Case cases[] = {
        {"", true, true, true, true},
        {" \t\n\r", true, true, true, true},
        {"\v\f", true, true, true, true},
        {"\x1c\x1f", true, true, true, false},
        {std::string("\0\x01", 2), true, false, false, false},
        {"\x7f", false, false, false, false},
        {"\xe2\x80\x83", false, true, false, false},  // U+2003 EM SPACE
        {"\xe3\x80\x80", false, true, false, false},  // U+3000 IDEOGRAPHIC SPACE
        {"\xc2\xa0", false, false, false, false},  // U+00A0 NO-BREAK SPACE
        {"\xe2\x80\xaf", false, false, false, false},  // U+202F NARROW NO-BREAK SPACE
        {"\xc2\x85", false, false, false, false},  // U+0085 NEXT LINE
        {"\xe2", false, false, false, false},  // cut-off UTF-8
        {" a ", false, false, false, false},
    };
    for (const auto& c : cases) {
        // PrintToString escapes control and invalid bytes, which keeps the trace readable.
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(TextUtils::trim(c.text).empty(), c.control);
        EXPECT_EQ(TextUtils::isBlank(std::optional<std::string>(c.text)), c.control);
        EXPECT_EQ(TextUtils::isUnicodeBlank(c.text), c.unicode);
        EXPECT_EQ(TextUtils::isAsciiBlank(c.text), c.ascii);
        EXPECT_EQ(TextUtils::isSpaceBlank(c.text), c.space);
    }
    EXPECT_TRUE(TextUtils::isBlank(std::nullopt));
}

TEST(TextUtils, TrimAndPropertiesBlanks) {
    // The view spans all seven bytes: the control characters at both ends go, while the space
    // between a and b stays.
    EXPECT_EQ(TextUtils::trim(std::string_view("\x01 a b\x1f\n", 7)), "a b");
    EXPECT_EQ(TextUtils::trim("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");
    for (char c : {' ', '\t', '\f'}) EXPECT_TRUE(TextUtils::isPropertiesBlank(c)) << int(c);
    for (char c : {'\n', '\r', '\v', 'a'}) EXPECT_FALSE(TextUtils::isPropertiesBlank(c)) << int(c);
}
