/*
 * Checks strict version parsing, precedence and the completion of detected firmware versions,
 * mostly through tables of texts and expected results. Malformed text makes the parser and the
 * comparisons throw std::invalid_argument, with a message built from a label, a shared middle part
 * and the reason. isValidStrict answers the same question without throwing, so the parsing tables
 * check both side by side. Normalizing a detected version is the lenient path: text it cannot turn
 * into a strict version gives an empty result instead of an error.
 */
#include "core/SemverUtils.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using orv::core::SemanticVersion;
using orv::core::SemverUtils;

namespace {

// The part shared by the expected messages. The label goes before it and the reason after it, so a
// change of wording in the parser needs a change here.
const std::string kShape = " must be strict SemVer (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD])";

// Turns the outcome of a parse into text that a table can compare. Another exception type is not
// caught and fails the test, and a parse that succeeds gives a marker that equals no expected
// message.
std::string messageOf(std::optional<std::string_view> value, std::string_view label) {
    try {
        SemverUtils::parseStrict(value, label);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(SemverUtils, ParsesStrictVersions) {
    struct Case {
        const char* text;
        int major, minor, patch;
        std::vector<std::string> pre, build;
    };
    // The rows sit on the edges of the grammar: 2147483647 is the largest number accepted in each
    // position, a pre-release identifier such as 0a may start with zero because it is not purely
    // numeric, and build identifiers may have leading zeros, as in 001.
    const Case cases[] = {
        {"1.2.3", 1, 2, 3, {}, {}},
        {"0.0.0", 0, 0, 0, {}, {}},
        {"1.0.0-rc.1+build.5", 1, 0, 0, {"rc", "1"}, {"build", "5"}},
        {"2147483647.0.0", 2147483647, 0, 0, {}, {}},
        {"0.2147483647.2147483647", 0, 2147483647, 2147483647, {}, {}},
        {"1.0.0-0a.--.x-y", 1, 0, 0, {"0a", "--", "x-y"}, {}},
        {"1.0.0+001.exp-sha", 1, 0, 0, {}, {"001", "exp-sha"}},
        {"1.0.0-0", 1, 0, 0, {"0"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const SemanticVersion v = SemverUtils::parseStrict(std::string_view(c.text), "fw");
        EXPECT_EQ(v.major(), c.major);
        EXPECT_EQ(v.minor(), c.minor);
        EXPECT_EQ(v.patch(), c.patch);
        EXPECT_EQ(v.preRelease(), c.pre);
        EXPECT_EQ(v.build(), c.build);
        // The original text is kept whole, build part included.
        EXPECT_EQ(v.text(), c.text);
        EXPECT_TRUE(SemverUtils::isValidStrict(c.text));
    }
}

TEST(SemverUtils, RejectsMalformedWithValueMessage) {
    // Each number is refused from 2147483648 on, and the twenty-digit row must not wrap into
    // range. Whitespace inside the text, as in "1.0.0 -rc", gets the general message and not the
    // one about surrounding whitespace. Digits are ASCII only.
    const char* cases[] = {
        "2147483648.0.0",
        "0.2147483648.0",
        "0.0.99999999999999999999",
        "01.2.3",
        "1.2",
        "1.2.3.4",
        "v1.2.3",
        "1.0.0-01",
        "1.0.0-",
        "1.0.0+",
        "1.0.0-rc..1",
        "1.0.0+a..b",
        "1.0.0-rc.1+",
        "1.0.0-r$c",
        "1.0.0 -rc",
        "a.b.c",
        "1..0",
        "1.0.0+a+b",
        "\xd9\xa1.0.0" /* Arabic-Indic digit one */,
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(messageOf(std::string_view(text), "lastFirmwareVersion"), "lastFirmwareVersion" + kShape + ": " + text);
        EXPECT_FALSE(SemverUtils::isValidStrict(text));
    }
}

TEST(SemverUtils, BlankNullAndSurroundingWhitespaceMessages) {
    struct Case {
        std::optional<std::string_view> value;
        std::string expected;
    };
    // Null, blank and padded texts have their own reasons, and the padded text is echoed
    // unchanged. A control character such as 0x01 counts as whitespace here. Its literal is split
    // because a hex escape would otherwise swallow the digit 1 that follows.
    const Case cases[] = {
        {std::nullopt, "fw" + kShape + " but was null"},
        {"", "fw" + kShape + " but was blank"},
        {"   ", "fw" + kShape + " but was blank"},
        {"\t\n", "fw" + kShape + " but was blank"},
        {" 1.2.3", "fw" + kShape + " without surrounding whitespace:  1.2.3"},
        {"1.2.3\n", "fw" + kShape + " without surrounding whitespace: 1.2.3\n"},
        {std::string_view("\x01"
                          "1.2.3"),
         "fw" + kShape +
             " without surrounding whitespace: \x01"
             "1.2.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(messageOf(c.value, "fw"), c.expected);
        if (c.value) {
            EXPECT_FALSE(SemverUtils::isValidStrict(*c.value));
        }
    }
}

TEST(SemverUtils, BlankLabelFallsBackToVersion) {
    // A label of spaces counts as missing, just like an empty one.
    for (std::string_view label : {std::string_view(""), std::string_view("  ")}) {
        EXPECT_EQ(messageOf(std::nullopt, label), "version" + kShape + " but was null");
        EXPECT_EQ(messageOf(std::string_view("1.2"), label), "version" + kShape + ": 1.2");
    }
}

TEST(SemverUtils, ComparesByPrecedence) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Numeric identifiers compare as numbers, so rc.2 is below rc.10, and they rank below
    // alphanumeric ones. The twenty-digit row exceeds 64 bits, so converting to an integer would
    // not do; comparing as plain text would put 999... above 1000.... Build parts do not count,
    // hence the 0 for +a against +b.
    const Case cases[] = {
        {"1.0.0-alpha", "1.0.0", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-rc.2", "1.0.0-rc.10", -1},
        {"2.0.0", "10.0.0", -1},
        {"1.0.0+a", "1.0.0+b", 0},
        {"1.2.3", "1.2.3", 0},
        {"1.0.0", "1.0.0-alpha", 1},
        {"1.10.0", "1.9.9", 1},
        {"1.0.10", "1.0.9", 1},
        {"1.0.0-beta", "1.0.0-alpha.2", 1},
        {"1.0.0-alpha", "1.0.0-alpha-1", -1},
        {"1.0.0-1", "1.0.0-a", -1},
        {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000", -1},
        {"2147483647.0.0", "2147483646.9.9", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(SemverUtils::compare(c.a, c.b), c.expected);
        // Swapping the sides must flip the sign exactly, so each row also covers its reverse. The
        // result is -1, 0 or 1 and not just some negative or positive number.
        EXPECT_EQ(SemverUtils::compare(c.b, c.a), -c.expected);
        EXPECT_EQ(SemverUtils::isNewer(c.a, c.b), c.expected > 0);
    }
}

TEST(SemverUtils, CompareRaisesWithSideLabel) {
    try {
        SemverUtils::compare("1.2", "1.0.0");
        // FAIL returns from the test, so if no exception comes here the second side is not
        // checked.
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "version a" + kShape + ": 1.2");
    }
    try {
        SemverUtils::compare("1.0.0", "x");
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "version b" + kShape + ": x");
    }
    EXPECT_THROW(SemverUtils::isNewer("1.0.0", ""), std::invalid_argument);
    EXPECT_THROW(SemverUtils::sameMajor("1", "1.0.0"), std::invalid_argument);
}

TEST(SemverUtils, IsAtLeastAndSameMajor) {
    // An absent version meets no minimum and raises nothing, unlike malformed text, which throws.
    EXPECT_FALSE(SemverUtils::isAtLeast(std::nullopt, "2.0.0"));
    EXPECT_TRUE(SemverUtils::isAtLeast(std::string_view("2.0.0"), "2.0.0"));
    // A pre-release ranks below its release, so 2.0.0-rc.1 does not satisfy a minimum of 2.0.0.
    EXPECT_FALSE(SemverUtils::isAtLeast(std::string_view("2.0.0-rc.1"), "2.0.0"));
    EXPECT_TRUE(SemverUtils::isAtLeast(std::string_view("1.5.1"), "1.5.0"));
    EXPECT_FALSE(SemverUtils::isAtLeast(std::string_view("1.4.9"), "1.5.0"));
    EXPECT_THROW(SemverUtils::isAtLeast(std::string_view("1.5"), "1.5.0"), std::invalid_argument);
    // The firmware gates of the fan-out.
    EXPECT_TRUE(SemverUtils::isAtLeast(std::string_view("2.1.0"), "2.0.0"));
    EXPECT_FALSE(SemverUtils::isAtLeast(std::string_view("1.5.0"), "2.0.0"));
    EXPECT_THROW(SemverUtils::isAtLeast(std::string_view("1.5"), "2.0.0"), std::invalid_argument);

    EXPECT_TRUE(SemverUtils::sameMajor("2.0.0", "2.9.1-rc.1"));
    EXPECT_FALSE(SemverUtils::sameMajor("1.9.9", "2.0.0"));
}

TEST(SemverUtils, NormalizesDetectedFirmwareVersion) {
    struct Case {
        std::optional<std::string_view> in;
        std::optional<std::string> out;
    };
    // Surrounding whitespace is removed and a plain two-part version gets a zero patch: " 1.4 "
    // becomes 1.4.0. One part alone, or two parts with a suffix as in 1.4-beta, are not completed.
    // The result still has to pass the strict rules, so 01.4 is dropped.
    const Case cases[] = {
        {std::string_view(" 1.4 "), "1.4.0"},
        {std::string_view("1.4.2"), "1.4.2"},
        {std::string_view("\t2.0.0-rc.1+b7\r\n"), "2.0.0-rc.1+b7"},
        {std::string_view("1.4-beta"), std::nullopt},
        {std::string_view("abc"), std::nullopt},
        {std::string_view(""), std::nullopt},
        {std::string_view("   "), std::nullopt},
        {std::nullopt, std::nullopt},
        {std::string_view("01.4"), std::nullopt},
        {std::string_view("1"), std::nullopt},
        // A completed two-part text must still be storable as strict.
        {std::string_view("2147483648.1"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in ? std::string(*c.in) : std::string("<absent>"));
        EXPECT_EQ(SemverUtils::normalizeDetectedFirmwareVersion(c.in), c.out);
    }
}
