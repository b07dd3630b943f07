/*
 * Creates and checks Argon2id password hashes, and tests candidate passwords against length and
 * character rules. Hashing draws a random salt, runs computeTag and joins prefix, salt and tag
 * into one text. Checking chooses its path by the stored text's prefix: the older colon form is
 * decoded and its tag compared as bytes, while the "$" form is checked for shape, rebuilt from the
 * given password and the stored salt, and compared as whole text. Both paths use the same fixed
 * parameters. The policy check stands apart: neither hashing nor checking calls it.
 */
#include "core/PasswordUtils.hpp"

#include <argon2.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <stdexcept>

namespace orv::core {

namespace {

// The tag depends on these parameters and verification recomputes with them, so changing one makes
// hashes already stored stop matching. The two prefixes below repeat the numbers and must agree
// with them.
constexpr std::uint32_t kMemoryKiB = 19456;
constexpr std::uint32_t kIterations = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kTagLength = 32;
// Applies to new hashes only; verification takes the salt at whatever length the stored text
// holds.
constexpr std::size_t kSaltLength = 64;
constexpr std::string_view kPhcPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";
constexpr std::string_view kLegacyPrefix = "argon2id:v=19:m=19456,t=2,p=1:";
constexpr std::string_view kInvalidHash = "Invalid hashed value";

using Bytes = std::vector<unsigned char>;

void ensureSodium() {
    // The static runs sodium_init once, even with several threads arriving together. It returns 1
    // when the library is already initialised, hence the test for >= 0.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium initialisation failed");
}

// The 19 MiB working block is mapped for each hash and unmapped after it, so that it goes back
// to the system at once instead of staying in the malloc arena of whichever thread ran the check.
int mapBlock(std::uint8_t** memory, std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, not as null. The failure surfaces as std::bad_alloc from
    // computeTag.
    if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
    *memory = static_cast<std::uint8_t*>(p);
    return ARGON2_OK;
}

void unmapBlock(std::uint8_t* memory, std::size_t bytes) {
    if (memory) ::munmap(memory, bytes);
}

// Argon2id (version 0x13) tag with the fixed parameters. Throws std::invalid_argument when
// libargon2 refuses the input (a salt under 8 bytes, above all).
std::array<unsigned char, kTagLength> computeTag(std::string_view password, const Bytes& salt) {
    // Must come before the cast to 32 bits below: a length of 2^32 + 8 would otherwise be cut to 8
    // and only the first 8 bytes hashed.
    if (password.size() > ARGON2_MAX_PWD_LENGTH) throw std::invalid_argument(argon2_error_message(ARGON2_PWD_TOO_LONG));
    std::array<unsigned char, kTagLength> tag{};
    argon2_context ctx{};
    ctx.out = tag.data();
    ctx.outlen = static_cast<std::uint32_t>(tag.size());
    // With the default flags libargon2 only reads the password (it would wipe it only when asked).
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = kIterations;
    ctx.m_cost = kMemoryKiB;
    ctx.lanes = kLanes;
    // One thread for the one lane.
    ctx.threads = kLanes;
    ctx.version = ARGON2_VERSION_13;
    // Both callbacks must be set together: a block from mmap cannot be released with free().
    ctx.allocate_cbk = mapBlock;
    ctx.free_cbk = unmapBlock;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, Argon2_id);
    // Kept apart from invalid_argument, which the callers take as a bad stored salt. A shortage of
    // memory therefore reaches the caller as an exception and is not mistaken for a wrong
    // password.
    if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    if (rc != ARGON2_OK) throw std::invalid_argument(argon2_error_message(rc));
    return tag;
}

std::string encodeBase64(const unsigned char* data, std::size_t len) {
    // The macro counts the terminating NUL. A 64-byte salt gives 86 characters and a 32-byte tag
    // 43, both without padding.
    std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Position in the standard alphabet: 'T' is 19, 'a' is 26, '0' is 52. The -1 also covers '=', so
// padding anywhere but at the end is refused by decodeBase64.
int base64Value(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard alphabet; padding optional but, when present, correct and final. No line breaks,
// no URL-safe characters. Unused trailing bits are ignored.
std::optional<Bytes> decodeBase64(std::string_view s) {
    std::size_t pad = 0;
    if (!s.empty() && s.back() == '=') {
        pad = (s.size() >= 2 && s[s.size() - 2] == '=') ? 2 : 1;
        // Padded text must fill whole groups of four: "QQ==" passes and is cut to "QQ", while
        // "QQ=" is refused.
        if (s.size() % 4 != 0) return std::nullopt;
        s.remove_suffix(pad);
    }
    // A single character left over carries 6 bits, too few for a byte.
    if (s.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(s.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        const int v = base64Value(c);
        if (v < 0) return std::nullopt;
        // "TWE" feeds in 19, 22 and 4. After the second value 12 bits are held, so 0x4D goes out
        // and 4 bits stay; after the third 10 are held, so 0x61 goes out and 2 bits are dropped at
        // the end. Older bits shifted out of acc have already been written.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// Length and every byte pair folded into one accumulator that is tested once at the end.
bool constantTimeEquals(const unsigned char* a, std::size_t aLen, const unsigned char* b, std::size_t bLen) noexcept {
    volatile unsigned char diff = 0;
    // Different lengths set a bit here that the loop can only add to, so a matching prefix is not
    // enough.
    unsigned char acc = aLen == bLen ? 0 : 1;
    const std::size_t n = aLen < bLen ? aLen : bLen;
    for (std::size_t i = 0; i < n; ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
    // The volatile store and read keep the result a single test after the loop, with no early exit
    // at the first difference.
    diff = acc;
    return diff == 0;
}

// Keeps empty parts, so n separators give n + 1 parts. A text that starts with '$' has an empty
// first part, which verifyPassword counts.
std::vector<std::string_view> splitAll(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// "<key>=<decimal int>"; throws for anything else.
void requireNumber(std::string_view part, std::string_view key) {
    // The length test also guarantees at least one character after '=', so front() below is valid.
    if (part.size() <= key.size() + 1 || part.substr(0, key.size()) != key || part[key.size()] != '=') {
        throw std::invalid_argument(std::string(kInvalidHash));
    }
    std::string_view digits = part.substr(key.size() + 1);
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    // Ten digits fit easily in 64 bits, so v cannot overflow before the range test at the end.
    if (digits.empty() || digits.size() > 10) throw std::invalid_argument(std::string(kInvalidHash));
    std::int64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') throw std::invalid_argument(std::string(kInvalidHash));
        v = v * 10 + (c - '0');
    }
    // Only the form is checked and the value is dropped: "v=16" passes here, and the comparison in
    // verifyPassword then fails.
    if (v > INT32_MAX) throw std::invalid_argument(std::string(kInvalidHash));
}

bool legacyVerify(std::string_view password, std::string_view stored) {
    // What remains is "<salt>:<tag>". The base64 alphabet has no ':', so the first colon is the
    // divider and a second one makes the tag undecodable.
    const std::string_view rest = stored.substr(kLegacyPrefix.size());
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    const auto salt = decodeBase64(rest.substr(0, colon));
    const auto expected = decodeBase64(rest.substr(colon + 1));
    // Damaged text in this form counts as a mismatch, whereas the "$" form throws.
    if (!salt || !expected) return false;
    try {
        const auto computed = computeTag(password, *salt);
        // Decoded bytes are compared here, so padding in the stored text makes no difference.
        return constantTimeEquals(computed.data(), computed.size(), expected->data(), expected->size());
    } catch (const std::invalid_argument&) {
        return false;
    }
}

// Takes a whole code point, not a UTF-8 byte. The first test covers ASCII punctuation and leaves
// out the space, which the policy treats as white space.
bool isSpecial(char32_t c) noexcept {
    if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E)) {
        return true;
    }
    // Starts at 0xA1, so the no-break space 0xA0 does not count as special; 0xD7 and 0xF7 are the
    // multiplication and division signs.
    if ((c >= 0xA1 && c <= 0xBF) || c == 0xD7 || c == 0xF7) return true;
    if (c >= 0x20A0 && c <= 0x20BE) return true;
    switch (c) {
        case 0x2013:
        case 0x2014:
        case 0x2015:
        case 0x2017:
        case 0x2018:
        case 0x2019:
        case 0x201A:
        case 0x201B:
        case 0x201C:
        case 0x201D:
        case 0x201E:
        case 0x2020:
        case 0x2021:
        case 0x2022:
        case 0x2026:
        case 0x2030:
        case 0x2032:
        case 0x2033:
        case 0x2039:
        case 0x203A:
        case 0x203C:
        case 0x203E:
        case 0x2044:
        case 0x204A:
            return true;
        default:
            return false;
    }
}

// Tab to carriage return, and the space. Other Unicode spaces are not recognised: they add to the
// length and meet no character rule.
bool isPolicyWhitespace(char32_t c) noexcept { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

}  // namespace

// Only an absent password is refused; an empty one is hashed. Callers that want the policy
// enforced must run checkPolicy or validatePassword themselves.
std::string PasswordUtils::hashPassword(std::optional<std::string_view> password) {
    if (!password) throw std::invalid_argument("Password cannot be null");
    ensureSodium();
    Bytes salt(kSaltLength);
    // A fresh salt gives two equal passwords different texts, so hashes can be compared only
    // through verifyPassword.
    randombytes_buf(salt.data(), salt.size());
    const auto tag = computeTag(*password, salt);
    std::string out(kPhcPrefix);
    out += encodeBase64(salt.data(), salt.size());
    out += '$';
    out += encodeBase64(tag.data(), tag.size());
    return out;
}

bool PasswordUtils::verifyPassword(std::string_view password, std::string_view storedHash) {
    // Has to come first, because the colon form contains no '$' and would be rejected as malformed
    // below.
    if (storedHash.substr(0, kLegacyPrefix.size()) == kLegacyPrefix) return legacyVerify(password, storedHash);
    // An empty stored text matches no password and does not throw.
    if (storedHash.empty()) return false;

    const auto parts = splitAll(storedHash, '$');
    // The parts are an empty one before the first '$', the variant, the version, the parameters,
    // the salt and the tag.
    if (parts.size() != 6) throw std::invalid_argument(std::string(kInvalidHash));
    requireNumber(parts[2], "v");
    const auto params = splitAll(parts[3], ',');
    if (params.size() != 3) throw std::invalid_argument(std::string(kInvalidHash));
    requireNumber(params[0], "m");
    requireNumber(params[1], "t");
    requireNumber(params[2], "p");
    const auto salt = decodeBase64(parts[4]);
    // The tag is decoded only to tell malformed text, which throws, from a mismatch, which returns
    // false.
    if (!salt || !decodeBase64(parts[5])) throw std::invalid_argument(std::string(kInvalidHash));

    // Recompute with our own parameters and the stored salt; any other parameters,
    // variant or tag length then simply fail the comparison.
    std::array<unsigned char, kTagLength> tag;
    try {
        tag = computeTag(password, *salt);
    } catch (const std::invalid_argument&) {  // a salt Argon2 cannot take
        throw std::invalid_argument(std::string(kInvalidHash));
    }
    // Built exactly as hashPassword builds it, so the two must change together. Since the salt is
    // encoded again, a stored text with padding or stray trailing bits does not match, although
    // decodeBase64 accepts it.
    std::string expected(kPhcPrefix);
    expected += encodeBase64(salt->data(), salt->size());
    expected += '$';
    expected += encodeBase64(tag.data(), tag.size());
    return constantTimeEquals(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(),
                              reinterpret_cast<const unsigned char*>(storedHash.data()), storedHash.size());
}

// Makes one pass over the code points to collect length and character classes, then lists the
// failures in enum order.
std::vector<PasswordUtils::PolicyFailure> PasswordUtils::checkPolicy(std::string_view password) {
    std::size_t length = 0;
    bool upper = false, lower = false, digit = false, special = false, whitespace = false;
    const auto* p = reinterpret_cast<const std::uint8_t*>(password.data());
    const std::size_t size = password.size();
    std::size_t i = 0;
    while (i < size) {
        // U8_NEXT takes 32-bit offsets; walk long input in bounded windows.
        const auto window = static_cast<std::int32_t>(std::min<std::size_t>(size - i, 1u << 30));
        std::int32_t j = 0;
        UChar32 c;
        // Moves j past one character, or past an ill-formed sequence with c negative. It advances
        // by at least one byte, so the loop ends.
        U8_NEXT(p + i, j, window, c);
        i += static_cast<std::size_t>(j);
        const char32_t cp = c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);  // invalid bytes count as U+FFFD
        // Counts code points, not bytes: "é" is two bytes but adds 1. It belongs to none of the
        // classes below, so it helps with the length alone.
        ++length;
        if (cp >= 'A' && cp <= 'Z') upper = true;
        else if (cp >= 'a' && cp <= 'z') lower = true;
        else if (cp >= '0' && cp <= '9') digit = true;
        else if (isSpecial(cp)) special = true;
        else if (isPolicyWhitespace(cp)) whitespace = true;
    }

    std::vector<PolicyFailure> failures;
    // Too short and too long exclude each other, so at most one of the two is reported.
    if (length < kMinLength) failures.push_back(PolicyFailure::TooShort);
    else if (length > kMaxLength) failures.push_back(PolicyFailure::TooLong);
    if (!upper) failures.push_back(PolicyFailure::InsufficientUppercase);
    if (!lower) failures.push_back(PolicyFailure::InsufficientLowercase);
    if (!digit) failures.push_back(PolicyFailure::InsufficientDigit);
    if (!special) failures.push_back(PolicyFailure::InsufficientSpecial);
    // The one flag that fails when set: white space is forbidden, while the other classes are
    // required.
    if (whitespace) failures.push_back(PolicyFailure::IllegalWhitespace);
    return failures;
}

std::vector<std::string> PasswordUtils::validatePassword(std::string_view password) {
    std::vector<std::string> messages;
    for (PolicyFailure f : checkPolicy(password)) messages.emplace_back(failureMessage(f));
    return messages;
}

// With no default label, a compiler can warn when a new enumerator lacks a case. The empty text
// after the switch answers values outside the enum.
std::string_view PasswordUtils::failureId(PolicyFailure failure) noexcept {
    switch (failure) {
        case PolicyFailure::TooShort:
            return "TOO_SHORT";
        case PolicyFailure::TooLong:
            return "TOO_LONG";
        case PolicyFailure::InsufficientUppercase:
            return "INSUFFICIENT_UPPERCASE";
        case PolicyFailure::InsufficientLowercase:
            return "INSUFFICIENT_LOWERCASE";
        case PolicyFailure::InsufficientDigit:
            return "INSUFFICIENT_DIGIT";
        case PolicyFailure::InsufficientSpecial:
            return "INSUFFICIENT_SPECIAL";
        case PolicyFailure::IllegalWhitespace:
            return "ILLEGAL_WHITESPACE";
    }
    return "";
}

std::string_view PasswordUtils::failureMessage(PolicyFailure failure) noexcept {
    switch (failure) {
        case PolicyFailure::TooShort:
            // The 12 here and the 128 below repeat kMinLength and kMaxLength and must be changed
            // with them.
            return "Password must be at least 12 characters long.";
        case PolicyFailure::TooLong:
            return "Password must be at most 128 characters long.";
        case PolicyFailure::InsufficientUppercase:
            return "Password must contain at least one upper-case letter (A-Z).";
        case PolicyFailure::InsufficientLowercase:
            return "Password must contain at least one lower-case letter (a-z).";
        case PolicyFailure::InsufficientDigit:
            return "Password must contain at least one digit (0-9).";
        case PolicyFailure::InsufficientSpecial:
            return "Password must contain at least one special character.";
        case PolicyFailure::IllegalWhitespace:
            return "Password must not contain white space.";
    }
    return "";
}

}  // namespace orv::core
