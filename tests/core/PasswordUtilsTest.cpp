/*
 * Checks password hashing, verification against two stored text forms, and the password policy.
 * Most stored texts are put together from a prefix, a salt and a tag, so one hash can be recast
 * into many valid and broken variants. Malformed text is treated differently by form: the legacy
 * form yields false, while the current form throws, except for an empty text. libsodium supplies
 * the Base64 conversion and an independent Argon2id result to compare with.
 */
#include "core/PasswordUtils.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <stdexcept>
#include <string>
#include <vector>

using orv::core::PasswordUtils;
using Failure = PasswordUtils::PolicyFailure;

namespace {

// Up to and including the dollar sign before the salt, so that prefix, salt, a dollar sign and the
// tag make a full stored text.
constexpr std::string_view kPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";
// Same parameters as above, but fields are separated by colons and there is no leading separator.
constexpr std::string_view kLegacyPrefix = "argon2id:v=19:m=19456,t=2,p=1:";

// The buffer is as long as the input, which is always enough since decoding shrinks text, and is
// then cut to the real length. No end pointer is passed, so libsodium reports trailing characters
// it could not parse as an error.
std::vector<unsigned char> decodeNoPad(std::string_view b64) {
    std::vector<unsigned char> out(b64.size());
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
        throw std::runtime_error("bad base64 in test");
    }
    out.resize(len);
    return out;
}

// The length macro counts a terminating NUL, which the final resize removes: 32 bytes need 45
// characters of buffer and leave 44 of text.
std::string encodePadded(const std::vector<unsigned char>& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// Hashing is costly (about 19 MiB and tens of milliseconds), so the suite hashes twice and
// derives the other stored texts from those.
class PasswordHashing : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the results live in static members. Tests
    // must copy them before editing, as the others read the same strings.
    static void SetUpTestSuite() {
        first_ = PasswordUtils::hashPassword(std::string_view(kPassword));
        second_ = PasswordUtils::hashPassword(std::string_view(kPassword));
    }
    // Expects text that starts with kPrefix; the salt then runs up to the next dollar sign.
    static std::string saltOf(const std::string& phc) {
        const auto rest = phc.substr(kPrefix.size());
        return rest.substr(0, rest.find('$'));
    }
    static std::string tagOf(const std::string& phc) { return phc.substr(phc.rfind('$') + 1); }

    static constexpr const char* kPassword = "Corr3ct-Horse!";
    static inline std::string first_;
    static inline std::string second_;
};

}  // namespace

TEST_F(PasswordHashing, HashesHaveCurrentFormAndFreshSalts) {
    for (const auto& h : {first_, second_}) {
        // 31 characters of prefix, 86 of salt, one separator and 43 of tag. A 64-byte salt and a
        // 32-byte tag take 86 and 43 Base64 characters without padding.
        EXPECT_EQ(h.size(), 161u);
        EXPECT_EQ(h.substr(0, kPrefix.size()), kPrefix);
        EXPECT_EQ(saltOf(h).size(), 86u);
        EXPECT_EQ(tagOf(h).size(), 43u);
        // The search starts after the prefix because the parameters contain equals signs of their
        // own.
        EXPECT_EQ(h.find('=', kPrefix.size()), std::string::npos);  // unpadded
    }
    // Same password both times, so the difference has to come from the salt.
    EXPECT_NE(first_, second_);
    EXPECT_TRUE(PasswordUtils::verifyPassword(kPassword, first_));
    EXPECT_TRUE(PasswordUtils::verifyPassword(kPassword, second_));
    EXPECT_FALSE(PasswordUtils::verifyPassword("Corr3ct-Horse?", first_));
}

// Each edit leaves the text well formed but at odds with its tag. The expected result is therefore
// false, not the exception that malformed text causes.
TEST_F(PasswordHashing, OtherParametersOrVariantNeverMatch) {
    std::string otherMemory = first_;
    otherMemory.replace(otherMemory.find("m=19456"), 7, "m=65536");
    EXPECT_FALSE(PasswordUtils::verifyPassword(kPassword, otherMemory));

    std::string otherVariant = first_;
    // Position 1 skips the leading dollar sign, and eight characters cover argon2id.
    otherVariant.replace(1, 8, "argon2i");
    EXPECT_FALSE(PasswordUtils::verifyPassword(kPassword, otherVariant));
}

// Both forms name the same parameters, so the salt and tag of an existing hash give a valid legacy
// text without hashing again.
TEST_F(PasswordHashing, LegacyFormWithSameSaltAndTag) {
    const auto salt = decodeNoPad(saltOf(first_));
    auto tag = decodeNoPad(tagOf(first_));
    ASSERT_EQ(salt.size(), 64u);
    ASSERT_EQ(tag.size(), 32u);

    // Unpadded and padded Base64 are both accepted.
    EXPECT_TRUE(PasswordUtils::verifyPassword(kPassword, std::string(kLegacyPrefix) + saltOf(first_) + ":" + tagOf(first_)));
    const std::string padded = std::string(kLegacyPrefix) + encodePadded(salt) + ":" + encodePadded(tag);
    EXPECT_TRUE(PasswordUtils::verifyPassword(kPassword, padded));
    EXPECT_FALSE(PasswordUtils::verifyPassword("wrong password", padded));

    // Still valid Base64, but 31 bytes long: a tag that agrees only as far as it goes must not
    // match.
    auto shorter = tag;
    shorter.pop_back();
    EXPECT_FALSE(PasswordUtils::verifyPassword(
        kPassword, std::string(kLegacyPrefix) + encodePadded(salt) + ":" + encodePadded(shorter)));
}

TEST(PasswordUtils, MalformedLegacyTextsAreFalse) {
    const std::string salt(86, 'A');
    const std::string tag(43, 'A');
    // The first two swap in a character of the URL-safe alphabet. In the last one AAAA decodes to
    // 3 bytes, below the 8 that Argon2 requires of a salt.
    const std::string cases[] = {
        std::string(kLegacyPrefix) + "-" + salt.substr(1) + ":" + tag,  // URL-safe alphabet
        std::string(kLegacyPrefix) + salt + ":" + tag.substr(1) + "_",
        std::string(kLegacyPrefix) + salt + tag,  // no ':' after the prefix
        std::string(kLegacyPrefix),
        std::string(kLegacyPrefix) + salt + ":" + tag + ":",
        std::string(kLegacyPrefix) + salt + ":A",  // one leftover character
        std::string(kLegacyPrefix) + salt + ":AA=",  // broken padding
        std::string(kLegacyPrefix) + salt + ":" + "AAAA\nAAAA",  // line break
        std::string(kLegacyPrefix) + "AAAA:" + tag,  // salt too short for Argon2
    };
    for (const auto& stored : cases) {
        SCOPED_TRACE(stored);
        // Starts as true so that a call which throws before assigning cannot pass the second
        // check.
        bool result = true;
        EXPECT_NO_THROW(result = PasswordUtils::verifyPassword("whatever", stored));
        EXPECT_FALSE(result);
    }
}

TEST(PasswordUtils, MalformedCurrentFormTexts) {
    // The one text in this test that is answered with false instead of an exception.
    EXPECT_FALSE(PasswordUtils::verifyPassword("whatever", ""));

    const std::string salt(86, 'A');
    const std::string tag(43, 'A');
    try {
        // Ends after the salt, so the tag field is absent.
        PasswordUtils::verifyPassword("whatever", "$argon2id$v=19$m=19456,t=2,p=1$" + salt);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid hashed value");
    }
    const std::string throwing[] = {
        "plain text",
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + tag + "$extra",
        "$argon2id$v=x$m=19456,t=2,p=1$" + salt + "$" + tag,
        "$argon2id$v=19$m=lots,t=2,p=1$" + salt + "$" + tag,
        "$argon2id$v=19$m=19456,t=2$" + salt + "$" + tag,
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt.substr(1) + "-$" + tag,
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + tag.substr(1) + "_",
        "$argon2id$v=19$m=19456,t=2,p=1$AAAA$" + tag,  // salt under Argon2's minimum
        "$argon2id$v=19$m=19456,t=2,p=1$$" + tag,
    };
    for (const auto& stored : throwing) {
        SCOPED_TRACE(stored);
        // Only invalid_argument is caught; another exception type would escape and fail the test.
        // ADD_FAILURE, unlike FAIL, lets the remaining texts run.
        try {
            PasswordUtils::verifyPassword("whatever", stored);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid hashed value");
        }
    }
}

// An absent password is an error of the caller and throws, whereas the policy check below takes an
// empty one and reports the rules it breaks.
TEST(PasswordUtils, HashRefusesAbsentPassword) {
    try {
        PasswordUtils::hashPassword(std::nullopt);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Password cannot be null");
    }
}

// Length is counted in code points, not bytes, and failures are listed in a fixed order: length,
// upper case, lower case, digit, special, whitespace.
TEST(PasswordUtils, PolicyReportsEachFailedRuleInOrder) {
    struct Case {
        std::string password;
        std::vector<Failure> expected;
    };
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600
    // Four characters that satisfy the class rules plus 124 fillers make 128, so that one more can
    // break only the length rule.
    std::string longest = "Aa1!";
    longest.append(124, 'x');
    // "Ab! cd" has six code points, no digit and a space, which gives three failures in that
    // order. Ten ASCII characters and two emoji take 18 bytes but count as 12, so the length
    // passes and only the lower-case rule fails.
    const Case cases[] = {
        {"Abcdefgh1!xy", {}},  // exactly 12
        {"Abcdefg1!xy", {Failure::TooShort}},  // 11
        {longest, {}},  // 128
        {longest + "x", {Failure::TooLong}},  // 129
        {"Abcdefgh1\xE2\x82\xAC"
         "xy",
         {}},  // U+20AC euro sign as the special
        {"Abcdefgh1\xC2\xA7"
         "xy",
         {}},  // U+00A7 section sign
        {"Abcdefgh1\xC2\xA0"
         "xy",
         {Failure::InsufficientSpecial}},  // U+00A0 is neither class
        {"Abcdefgh1! xy", {Failure::IllegalWhitespace}},
        {"\tAbcdefgh1!xy", {Failure::IllegalWhitespace}},
        {"Abcdefgh1!xy\n", {Failure::IllegalWhitespace}},
        {"Ab! cd", {Failure::TooShort, Failure::InsufficientDigit, Failure::IllegalWhitespace}},
        {"Abcdefg1!xy" + emoji, {}},  // emoji is one code point
        {"ABCDEFGH1!" + emoji + emoji, {Failure::InsufficientLowercase}},
        {"\xC3\x89\xC3\xA9"
         "cdefgh1!xyz",
         {Failure::InsufficientUppercase}},  // accented letters count for nothing
        {"",
         {Failure::TooShort, Failure::InsufficientUppercase, Failure::InsufficientLowercase, Failure::InsufficientDigit,
          Failure::InsufficientSpecial}},
        {"Abcdefghij"
         "\xE2\x80\x94"
         "x",
         {Failure::InsufficientDigit}},  // U+2014 em dash
        {"Abcdefghij1"
         "\xE2\x80\x9F",
         {Failure::InsufficientSpecial}},  // U+201F is not in the set
        {"Abcdefghij1"
         "\xE2\x82\xBF",
         {Failure::InsufficientSpecial}},  // U+20BF just past the range
        {"Abcdefgh1!x\xFF", {}},  // invalid byte counts as one code point
        {"Abcdefgh1!\xC3", {Failure::TooShort}},  // truncated sequence at the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(PasswordUtils::checkPolicy(c.password), c.expected);
        const auto messages = PasswordUtils::validatePassword(c.password);
        // Fatal on a mismatch, because the loop indexes expected by the positions in messages.
        ASSERT_EQ(messages.size(), c.expected.size());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(messages[i], PasswordUtils::failureMessage(c.expected[i]));
        }
    }
}

// The identifiers are pinned exactly, while the messages need only be non-empty and differ from
// one another.
TEST(PasswordUtils, FailureIdentifiersAndDistinctMessages) {
    const std::pair<Failure, std::string_view> ids[] = {
        {Failure::TooShort, "TOO_SHORT"},
        {Failure::TooLong, "TOO_LONG"},
        {Failure::InsufficientUppercase, "INSUFFICIENT_UPPERCASE"},
        {Failure::InsufficientLowercase, "INSUFFICIENT_LOWERCASE"},
        {Failure::InsufficientDigit, "INSUFFICIENT_DIGIT"},
        {Failure::InsufficientSpecial, "INSUFFICIENT_SPECIAL"},
        {Failure::IllegalWhitespace, "ILLEGAL_WHITESPACE"},
    };
    std::vector<std::string_view> seen;
    for (const auto& [f, id] : ids) {
        EXPECT_EQ(PasswordUtils::failureId(f), id);
        const auto msg = PasswordUtils::failureMessage(f);
        EXPECT_FALSE(msg.empty());
        EXPECT_EQ(std::find(seen.begin(), seen.end(), msg), seen.end());
        seen.push_back(msg);
    }
}

// libsodium carries its own Argon2id; a tag it computes with the same parameters must verify.
TEST(PasswordUtils, VerifiesTagFromIndependentArgon2id) {
    // Returns 0 on first use and 1 when already initialised; only a negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    // 16 bytes, so verification must also accept a salt shorter than the 64 bytes that
    // hashPassword generates.
    std::vector<unsigned char> salt(crypto_pwhash_SALTBYTES);
    randombytes_buf(salt.data(), salt.size());
    std::vector<unsigned char> tag(32);
    // The literal is split because a hex escape swallows every hex digit after it, and the e would
    // be taken as part of \x9F.
    const std::string password =
        "Gr\xC3\xBC\xC3\x9F"
        "e-aus-K\xC3\xB6ln-42";
    // libsodium takes the memory limit in bytes, so the 19456 KiB of m are multiplied by 1024. The
    // 2 is t, and its parallelism is fixed at 1, matching p=1.
    ASSERT_EQ(crypto_pwhash(tag.data(), tag.size(), password.data(), password.size(), salt.data(), 2, 19456u * 1024u,
                            crypto_pwhash_ALG_ARGON2ID13),
              0);
    // The current form carries no padding: the 16-byte salt encodes to 24 characters, two of them
    // equals signs, and 22 remain.
    auto unpadded = [](const std::vector<unsigned char>& b) {
        std::string s = encodePadded(b);
        while (!s.empty() && s.back() == '=') s.pop_back();
        return s;
    };
    const std::string stored = std::string(kPrefix) + unpadded(salt) + "$" + unpadded(tag);
    EXPECT_TRUE(PasswordUtils::verifyPassword(password, stored));
    EXPECT_TRUE(
        PasswordUtils::verifyPassword(password, std::string(kLegacyPrefix) + encodePadded(salt) + ":" + encodePadded(tag)));
}
