/*
 * Pins down the edge behaviour of three small helpers that work without the service fixture: text
 * handling for credentials, IPv4 block matching and a stepwise token bucket. Each is called
 * directly with literal inputs. The bucket takes the time as an argument instead of reading a
 * clock, so its refill moments can be hit exactly.
 */
#include <gtest/gtest.h>

#include "security/AuthTextUtils.hpp"
#include "security/Ipv4CidrBlock.hpp"
#include "security/TokenBucket.hpp"

using orv::security::AuthTextUtils;
using orv::security::Ipv4CidrBlock;
using orv::security::TokenBucket;

TEST(AuthTextUtils, Base64TableFollowsTheStandardAlphabet) {
    // nullopt stands for refused input, while an empty string is a valid result; comparing the
    // optionals keeps the two apart.
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"YWxpY2U6cHc=", std::string("alice:pw")},
        {"YWxpY2U6cHc", std::string("alice:pw")},  // padding left out
        {"YWxpY2U6cHc==", std::nullopt},  // too much padding
        {"YWxpY2U6cH=", std::nullopt},  // padding that does not complete the group
        {"YQ", std::string("a")},
        {"YQ==", std::string("a")},
        {"Y", std::nullopt},  // a lone final character
        {"", std::string()},
        {"YW Fi", std::nullopt},  // blank inside
        {"YWFi!", std::nullopt},
        {"YWFi\n", std::nullopt},
        {"-_8", std::nullopt},  // URL-safe alphabet
        {"+/8=", std::string("\xfb\xff")},
    };
    // A last group of three characters takes one '=' or none, and a group of two takes two or
    // none. A single character holds only six bits, less than a byte, and is refused. In "+/8="
    // the values 62, 63 and 60 give the bytes FB FF, with two spare zero bits.
    for (const auto& c : cases) EXPECT_EQ(AuthTextUtils::decodeBase64(c.in), c.out) << c.in;
}

TEST(AuthTextUtils, BlankFollowsJavaWhitespace) {
    EXPECT_TRUE(AuthTextUtils::isBlank(""));
    // 1C to 1F are control characters that Java counts as whitespace, though C's isspace does not.
    EXPECT_TRUE(AuthTextUtils::isBlank(" \t\r\n\x1c\x1f"));
    EXPECT_TRUE(AuthTextUtils::isBlank("\u2028\u2029\u3000\u2003"));
    EXPECT_FALSE(AuthTextUtils::isBlank("\u00a0"));  // no-break spaces are not blank
    EXPECT_FALSE(AuthTextUtils::isBlank("\u2007"));
    EXPECT_FALSE(AuthTextUtils::isBlank("\u202f"));
    EXPECT_FALSE(AuthTextUtils::isBlank(" a "));
    // A byte that is not valid UTF-8 must count as content and must not raise.
    EXPECT_FALSE(AuthTextUtils::isBlank("\xff"));
}

TEST(AuthTextUtils, TrimLowerAndNames) {
    // Trimming removes characters up to and including the space from both ends. DEL lies above
    // that range, so it stays and also shields the tab and space before it.
    EXPECT_EQ(AuthTextUtils::trimControl("\x01 bob\t \x7f"), "bob\t \x7f");
    EXPECT_EQ(AuthTextUtils::trimControl(" \u00a0x\u00a0 "), "\u00a0x\u00a0");
    EXPECT_EQ(AuthTextUtils::toLowerUnicode("ALICE"), "alice");
    EXPECT_EQ(AuthTextUtils::toLowerUnicode("\u00c4RGER"), "\u00e4rger");
    // Full, locale-independent mapping: dotted capital I becomes i plus a combining dot.
    EXPECT_EQ(AuthTextUtils::toLowerUnicode("\u0130"), "i\u0307");
    EXPECT_EQ(AuthTextUtils::toLowerUnicode("I"), "i");
    // One invalid byte becomes one replacement character, and its neighbours are kept.
    EXPECT_EQ(AuthTextUtils::sanitizeUtf8("a\xffz"), "a\ufffdz");

    EXPECT_TRUE(AuthTextUtils::isValidUsername("a"));
    EXPECT_TRUE(AuthTextUtils::isValidUsername("Admin_01-x"));
    // 32 is the last length accepted. Allowed are ASCII letters, digits, underscore and hyphen, so
    // a letter with an umlaut fails although it is a letter.
    EXPECT_TRUE(AuthTextUtils::isValidUsername(std::string(32, 'x')));
    EXPECT_FALSE(AuthTextUtils::isValidUsername(std::string(33, 'x')));
    EXPECT_FALSE(AuthTextUtils::isValidUsername(""));
    EXPECT_FALSE(AuthTextUtils::isValidUsername("bo b"));
    EXPECT_FALSE(AuthTextUtils::isValidUsername("j\u00f6rg"));
    EXPECT_FALSE(AuthTextUtils::isValidUsername("a.b"));
}

TEST(Ipv4CidrBlock, ParsesAndMatchesInclusively) {
    std::string error;
    auto b = Ipv4CidrBlock::parse("10.0.0.0/8", error);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->contains(*Ipv4CidrBlock::parseAddress("10.0.0.1", error)));
    EXPECT_TRUE(b->contains(*Ipv4CidrBlock::parseAddress("10.255.255.255", error)));
    EXPECT_FALSE(b->contains(*Ipv4CidrBlock::parseAddress("11.0.0.0", error)));
    // A prefix of zero is a case of its own: shifting a 32-bit value by 32 to build its mask would
    // be undefined in C++.
    auto all = Ipv4CidrBlock::parse("0.0.0.0/0", error);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->contains(*Ipv4CidrBlock::parseAddress("255.255.255.255", error)));
    EXPECT_FALSE(all->contains(0));  // 0.0.0.0 never matches
    // Leading zeros are read as decimal: 020 means 20, not octal 16.
    auto host = Ipv4CidrBlock::parse("192.168.001.020/32", error);
    ASSERT_TRUE(host);
    EXPECT_TRUE(host->contains(*Ipv4CidrBlock::parseAddress("192.168.1.20", error)));

    for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "10.0.0.256/8", "10.0.0.0/8x", "1000.0.0.0/8",
                            "10.0.0.0/008", "a.b.c.d/8"}) {
        // Cleared on each pass, so that a message found afterwards must come from this call and
        // not from the previous input.
        error.clear();
        EXPECT_FALSE(Ipv4CidrBlock::parse(bad, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
    EXPECT_FALSE(Ipv4CidrBlock::parseAddress("::1", error));
    EXPECT_FALSE(Ipv4CidrBlock::parseAddress("10.0.0.1 ", error));
}

TEST(TokenBucket, RefillsInStepsAlignedToCreation) {
    // Times go in as milliseconds, while the wait comes back in nanoseconds.
    const std::int64_t t0 = 1'000'000;
    TokenBucket b(3, 2, 10, t0);  // 3 tokens, +2 every 10 s after creation
    EXPECT_TRUE(b.tryConsume(t0 + 1).consumed);
    EXPECT_TRUE(b.tryConsume(t0 + 2).consumed);
    EXPECT_TRUE(b.tryConsume(t0 + 3).consumed);
    // The refill is due 10 s after creation, not 10 s after the first use: 10,000 - 4,000 ms
    // leaves 6 s.
    auto refused = b.tryConsume(t0 + 4'000);
    EXPECT_FALSE(refused.consumed);
    EXPECT_EQ(refused.waitNanos, 6'000'000'000LL);  // until creation + 10 s
    EXPECT_EQ(b.availableTokens(t0 + 9'999), 0);
    EXPECT_EQ(b.availableTokens(t0 + 10'000), 2);
    EXPECT_TRUE(b.tryConsume(t0 + 10'000).consumed);
    // Two tokens were added at 10 s and one was taken. The refills at 20, 30 and 40 s then lead to
    // 3, where the capacity holds the count.
    EXPECT_EQ(b.availableTokens(t0 + 10'001), 1);
    // Three refill moments later the bucket is full, never beyond capacity.
    EXPECT_EQ(b.availableTokens(t0 + 45'000), 3);
    EXPECT_EQ(b.capacity(), 3);
}
