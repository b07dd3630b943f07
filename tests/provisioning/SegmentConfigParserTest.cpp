/*
 * Pins how a segment text is turned into shelf, LED and segment figures. An optional corner stands
 * before a semicolon, slashes part the shelves and dots part the segments within a shelf. The
 * table covers the counting rules and saturation, and the later tests cover absent text, numbers
 * too large for 32 bits and the splitting rule beneath it all.
 */
#include <gtest/gtest.h>

#include "provisioning/SegmentConfigParser.hpp"

namespace orv::provisioning {
namespace {

using V = std::vector<std::int32_t>;
using Result = SegmentConfigParser::Result;

struct Row {
    std::string text;
    std::optional<Result> expected;
};

// Arguments follow the field order of Result; leds and segs hold the distinct per-shelf values in
// ascending order. For "BL;xx.10.20.x/xxx.30" the shelves have 2+10+20+1 = 33 and 3+30 = 33 LEDs,
// so leds is {33}, segs {1, 2}, the total 66, and the six x marks are the ignored LEDs.
Result r(std::int32_t shelves, V leds, V segs, std::int32_t total, std::int32_t ignored, std::int32_t segsTotal,
         std::optional<std::string> corner = std::nullopt) {
    return Result{shelves, std::move(leds), std::move(segs), total, ignored, segsTotal, std::move(corner)};
}

TEST(SegmentConfigParserTest, LayoutTable) {
    const std::vector<Row> rows = {
        {"", std::nullopt},
        {"   \t ", std::nullopt},
        {"10.20/30", r(2, {30}, {1, 2}, 60, 0, 3)},
        {"BL;xx.10.20.x/xxx.30", r(2, {33}, {1, 2}, 66, 6, 3, "BL")},
        {"TR;10//20", r(3, {0, 10, 20}, {0, 1}, 30, 0, 2, "TR")},
        {"TL;", r(1, {0}, {0}, 0, 0, 0, "TL")},
        {";10", r(1, {10}, {1}, 10, 0, 1, "")},
        {"10/20/", r(2, {10, 20}, {1}, 30, 0, 2)},
        {"10/20//", r(2, {10, 20}, {1}, 30, 0, 2)},
        {"/", r(0, {}, {}, 0, 0, 0)},
        {"10/ /20", r(3, {0, 10, 20}, {0, 1}, 30, 0, 2)},
        {"10/ /", r(2, {0, 10}, {0, 1}, 10, 0, 1)},
        {"0.5", r(1, {5}, {2}, 5, 0, 2)},
        {" TL ; 12 . X ", r(1, {13}, {1}, 13, 1, 1, "TL ")},
        {"a;b;10", r(1, {0}, {0}, 0, 0, 0, "a")},
        {"10x.5", r(1, {5}, {1}, 5, 0, 1)},
        {"+5.5", r(1, {5}, {1}, 5, 0, 1)},
        {"-3.5", r(1, {5}, {1}, 5, 0, 1)},
        {"1e3.5", r(1, {5}, {1}, 5, 0, 1)},
        {"007", r(1, {7}, {1}, 7, 0, 1)},
        {"xX.5", r(1, {7}, {1}, 7, 2, 1)},
        // Arabic-Indic digits (U+0661 U+0662) are not ASCII digits.
        {"\xD9\xA1\xD9\xA2.5", r(1, {5}, {1}, 5, 0, 1)},
        {"2147483647", r(1, {2147483647}, {1}, 2147483647, 0, 1)},
        // Sums beyond 32 bits saturate instead of wrapping.
        {"2147483647.2147483647/5", r(2, {5, 2147483647}, {1, 2}, 2147483647, 0, 3)},
    };
    for (const auto& row : rows) EXPECT_EQ(SegmentConfigParser::parse(row.text), row.expected) << "'" << row.text << "'";
}

TEST(SegmentConfigParserTest, AbsentTextGivesNoResult) { EXPECT_EQ(SegmentConfigParser::parse(std::nullopt), std::nullopt); }

TEST(SegmentConfigParserTest, SegmentAboveInt32IsANumberFormatErrorNamingNoText) {
    try {
        // One above the int32 maximum: a single segment that does not fit is an error, whereas
        // sums that do not fit saturate.
        SegmentConfigParser::parse("10.2147483648");
        FAIL() << "no error";
    } catch (const SegmentConfigParser::NumberFormatException& e) {
        EXPECT_EQ(std::string(e.what()).find("2147483648"), std::string::npos);
    }
    // Too large even for 64 bits, and catchable as std::invalid_argument.
    EXPECT_THROW(SegmentConfigParser::parse("99999999999999999999"), std::invalid_argument);
}

TEST(SegmentConfigParserTest, SplitRule) {
    using P = std::vector<std::string_view>;
    // Trailing empty parts are dropped but leading and inner ones stay, so "//" gives nothing
    // while an empty input still gives one empty part.
    EXPECT_EQ(SegmentConfigParser::split("", '/'), P{""});
    EXPECT_EQ(SegmentConfigParser::split("//", '/'), P{});
    EXPECT_EQ(SegmentConfigParser::split("a//b/", '/'), (P{"a", "", "b"}));
    EXPECT_EQ(SegmentConfigParser::split("/a", '/'), (P{"", "a"}));
}

}  // namespace
}  // namespace orv::provisioning
