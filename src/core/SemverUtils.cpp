/*
 * Parses, validates and orders strict SemVer text. tryParse does the reading: it walks one shared
 * position through the three numbers and the optional identifier lists, and yields either a whole
 * version or nothing. parseStrict wraps it and turns a failure into an exception that names the
 * caller's label, while isValidStrict reduces the outcome to a bool. The comparing functions get
 * their versions from parseStrict, and detected firmware text is trimmed and, if it has two parts,
 * completed.
 */
#include "core/SemverUtils.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/TextUtils.hpp"

namespace orv::core {

namespace {

constexpr std::string_view kShape = " must be strict SemVer (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD])";
// The largest value an int32_t holds, kept in 64 bits so that parseNumber can compare before it
// narrows.
constexpr std::int64_t kMaxNumber = 2147483647;

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) noexcept { return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; }

bool isNumeric(std::string_view id) noexcept {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// string_view::compare promises only the sign of its result, so callers bring it to -1, 0 or 1
// here.
int sign(int v) noexcept { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Numeric identifiers carry no leading zeros, so a longer one is the larger; this also
// orders values far beyond any integer type.
int compareIdentifiers(std::string_view a, std::string_view b) noexcept {
    const bool an = isNumeric(a);
    const bool bn = isNumeric(b);
    if (an && bn) {
        // Length decides first: 9 against 10 has sizes 1 and 2 and gives -1, where a plain text
        // compare would rank 9 higher.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return sign(a.compare(b));
    }
    // A numeric identifier ranks below an alphanumeric one, so 1 comes before alpha.
    if (an != bn) return an ? -1 : 1;
    return sign(a.compare(b));
}

int compareNumbers(std::int32_t a, std::int32_t b) noexcept { return a < b ? -1 : (a > b ? 1 : 0); }

// Reads 0 or [1-9][0-9]* at pos. Digit runs of any length are consumed so that an oversized
// number is reported as out of range rather than as a shape error (both give the same message).
bool parseNumber(std::string_view s, std::size_t& pos, std::int32_t& out) noexcept {
    const std::size_t start = pos;
    if (pos >= s.size() || !isDigit(s[pos])) return false;
    // A leading zero must stand alone: 0 is accepted, while 01 fails because a digit follows.
    if (s[pos] == '0') {
        ++pos;
        out = 0;
        return pos >= s.size() || !isDigit(s[pos]);
    }
    std::int64_t v = 0;
    bool overflow = false;
    while (pos < s.size() && isDigit(s[pos])) {
        // Once the bound is passed v stops growing, so a digit run of any length cannot overflow
        // the 64-bit value. 2147483648 sets the flag at its last digit.
        if (!overflow) {
            v = v * 10 + (s[pos] - '0');
            if (v > kMaxNumber) overflow = true;
        }
        ++pos;
    }
    if (overflow || pos == start) return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

// Dot-separated identifiers up to the end or stop; false on an empty or ill-formed identifier.
bool parseIdentifiers(std::string_view s, std::size_t& pos, char stop, bool preRelease, std::vector<std::string>& out) {
    while (true) {
        const std::size_t start = pos;
        bool allDigits = true;
        while (pos < s.size() && isIdentChar(s[pos])) {
            if (!isDigit(s[pos])) allDigits = false;
            ++pos;
        }
        const std::string_view id = s.substr(start, pos - start);
        if (id.empty()) return false;
        // Leading zeros are refused only in numeric pre-release identifiers: 01 fails there, but
        // 0, 0a and a build identifier 01 pass. compareIdentifiers relies on this when it compares
        // by length.
        if (preRelease && allDigits && id.size() > 1 && id[0] == '0') return false;
        out.emplace_back(id);
        // Stepping over the dot demands another identifier, so a trailing dot as in "rc." fails as
        // empty on the next round.
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            continue;
        }
        return pos == s.size() || s[pos] == stop;
    }
}

// Accepts text only when it is consumed to its last character. 1.2.3-rc.1+b5 gives the numbers 1,
// 2 and 3, the pre-release identifiers rc and 1, and the build identifier b5.
std::optional<SemanticVersion> tryParse(std::string_view s) {
    std::size_t pos = 0;
    std::int32_t major = 0, minor = 0, patch = 0;
    // The size check must come before s[pos++], which tests for the dot and steps past it in one
    // go.
    if (!parseNumber(s, pos, major) || pos >= s.size() || s[pos++] != '.') return std::nullopt;
    if (!parseNumber(s, pos, minor) || pos >= s.size() || s[pos++] != '.') return std::nullopt;
    if (!parseNumber(s, pos, patch)) return std::nullopt;
    std::vector<std::string> pre;
    std::vector<std::string> build;
    if (pos < s.size() && s[pos] == '-') {
        ++pos;
        if (!parseIdentifiers(s, pos, '+', true, pre)) return std::nullopt;
    }
    if (pos < s.size() && s[pos] == '+') {
        ++pos;
        // Nothing may follow the build part, so an embedded NUL that matches the stop character is
        // still refused by the size check.
        if (!parseIdentifiers(s, pos, '\0', false, build) || pos != s.size()) return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    return SemanticVersion(major, minor, patch, std::move(pre), std::move(build), std::string(s));
}

bool isTwoPart(std::string_view s) noexcept {
    std::size_t pos = 0;
    std::int32_t v = 0;
    if (!parseNumber(s, pos, v) || pos >= s.size() || s[pos++] != '.') return false;
    return parseNumber(s, pos, v) && pos == s.size();
}

std::string fail(std::string_view label, std::string_view tail, std::string_view value = {}) {
    std::string msg;
    msg.reserve(label.size() + kShape.size() + tail.size() + value.size());
    msg.append(label).append(kShape).append(tail).append(value);
    return msg;
}

}  // namespace

int SemanticVersion::compareTo(const SemanticVersion& other) const noexcept {
    if (int c = compareNumbers(major_, other.major_)) return c;
    if (int c = compareNumbers(minor_, other.minor_)) return c;
    if (int c = compareNumbers(patch_, other.patch_)) return c;

    const auto& a = preRelease_;
    const auto& b = other.preRelease_;
    if (a.empty() || b.empty()) {
        if (a.empty() && b.empty()) return 0;
        return a.empty() ? 1 : -1;  // a release ranks above its pre-releases
    }
    // The first differing identifier decides. When one list is a prefix of the other the shorter
    // ranks lower, so 1.0.0-alpha comes before 1.0.0-alpha.1.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (int c = compareIdentifiers(a[i], b[i])) return c;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

SemanticVersion SemverUtils::parseStrict(std::optional<std::string_view> value, std::string_view label) {
    if (TextUtils::isUnicodeBlank(label)) label = "version";
    if (!value) throw std::invalid_argument(fail(label, " but was null"));
    const std::string_view v = *value;
    if (TextUtils::isUnicodeBlank(v)) throw std::invalid_argument(fail(label, " but was blank"));
    // trim cuts only the ends, so a changed size means padding, which gets its own message instead
    // of the general one.
    if (TextUtils::trim(v).size() != v.size()) {
        throw std::invalid_argument(fail(label, " without surrounding whitespace: ", v));
    }
    if (auto parsed = tryParse(v)) return std::move(*parsed);
    throw std::invalid_argument(fail(label, ": ", v));
}

bool SemverUtils::isValidStrict(std::string_view value) noexcept {
    try {
        if (TextUtils::isUnicodeBlank(value) || TextUtils::trim(value).size() != value.size()) return false;
        return tryParse(value).has_value();
    } catch (...) {  // allocation failure only
        return false;
    }
}

// a is parsed first, so when both texts are invalid the exception names version a.
int SemverUtils::compare(std::string_view a, std::string_view b) {
    const SemanticVersion va = parseStrict(a, "version a");
    const SemanticVersion vb = parseStrict(b, "version b");
    return va.compareTo(vb);
}

bool SemverUtils::isNewer(std::string_view candidate, std::string_view reference) {
    return compare(candidate, reference) > 0;
}

bool SemverUtils::isAtLeast(std::optional<std::string_view> version, std::string_view minimum) {
    if (!version) return false;
    return compare(*version, minimum) >= 0;
}

// Both texts must be valid in full although only the major numbers are compared: 1.9.0 and
// 1.0.0-rc match.
bool SemverUtils::sameMajor(std::string_view a, std::string_view b) {
    return parseStrict(a, "version a").major() == parseStrict(b, "version b").major();
}

std::optional<std::string> SemverUtils::normalizeDetectedFirmwareVersion(std::optional<std::string_view> value) {
    if (!value || TextUtils::isUnicodeBlank(*value)) return std::nullopt;
    // Text made of other control characters passes the blank check above but trims to nothing; it
    // then fails both checks below and yields no value.
    const std::string_view v = TextUtils::trim(*value);
    if (isValidStrict(v)) return std::string(v);
    // " 1.4 " arrives here as 1.4 and becomes 1.4.0, whereas 1 and 1.4-rc give nothing.
    if (isTwoPart(v)) {
        // parseNumber already bounds both numbers, so the completed text is strict.
        std::string completed(v);
        completed += ".0";
        return completed;
    }
    return std::nullopt;
}

}  // namespace orv::core
