#include "core/SemverUtils.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace orv::core {

namespace {

constexpr std::string_view kShape = " must be strict SemVer (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD])";
constexpr std::int64_t kMaxNumber = 2147483647;

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) noexcept {
    return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Empty or white space only, with white space as Java defines it (no-break spaces excluded).
bool isBlank(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto len = static_cast<std::int32_t>(std::min<std::size_t>(s.size(), INT32_MAX));
    std::int32_t i = 0;
    while (i < len) {
        UChar32 c;
        U8_NEXT(p, i, len, c);
        if (c < 0 || !u_isWhitespace(c)) return false;
    }
    return true;
}

std::string_view trimControl(std::string_view s) noexcept {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
    return s.substr(b, e - b);
}

// Reads 0 or [1-9][0-9]* at pos. Digit runs of any length are consumed so that an oversized
// number is reported as out of range rather than as a shape error (both give the same message).
bool parseNumber(std::string_view s, std::size_t& pos, std::int32_t& out) noexcept {
    const std::size_t start = pos;
    if (pos >= s.size() || !isDigit(s[pos])) return false;
    if (s[pos] == '0') {
        ++pos;
        out = 0;
        return pos >= s.size() || !isDigit(s[pos]);
    }
    std::int64_t v = 0;
    bool overflow = false;
    while (pos < s.size() && isDigit(s[pos])) {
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
bool parseIdentifiers(std::string_view s, std::size_t& pos, char stop, bool preRelease,
                      std::vector<std::string>& out) {
    while (true) {
        const std::size_t start = pos;
        bool allDigits = true;
        while (pos < s.size() && isIdentChar(s[pos])) {
            if (!isDigit(s[pos])) allDigits = false;
            ++pos;
        }
        const std::string_view id = s.substr(start, pos - start);
        if (id.empty()) return false;
        if (preRelease && allDigits && id.size() > 1 && id[0] == '0') return false;
        out.emplace_back(id);
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            continue;
        }
        return pos == s.size() || s[pos] == stop;
    }
}

std::optional<SemanticVersion> tryParse(std::string_view s) {
    std::size_t pos = 0;
    std::int32_t major = 0, minor = 0, patch = 0;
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

SemanticVersion SemverUtils::parseStrict(std::optional<std::string_view> value, std::string_view label) {
    if (isBlank(label)) label = "version";
    if (!value) throw std::invalid_argument(fail(label, " but was null"));
    const std::string_view v = *value;
    if (isBlank(v)) throw std::invalid_argument(fail(label, " but was blank"));
    if (trimControl(v).size() != v.size()) {
        throw std::invalid_argument(fail(label, " without surrounding whitespace: ", v));
    }
    if (auto parsed = tryParse(v)) return std::move(*parsed);
    throw std::invalid_argument(fail(label, ": ", v));
}

bool SemverUtils::isValidStrict(std::string_view value) noexcept {
    try {
        if (isBlank(value) || trimControl(value).size() != value.size()) return false;
        return tryParse(value).has_value();
    } catch (...) {  // allocation failure only
        return false;
    }
}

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

bool SemverUtils::sameMajor(std::string_view a, std::string_view b) {
    return parseStrict(a, "version a").major() == parseStrict(b, "version b").major();
}

std::optional<std::string> SemverUtils::normalizeDetectedFirmwareVersion(std::optional<std::string_view> value) {
    if (!value || isBlank(*value)) return std::nullopt;
    const std::string_view v = trimControl(*value);
    if (isValidStrict(v)) return std::string(v);
    if (isTwoPart(v)) {
        // parseNumber already bounds both numbers, so the completed text is strict.
        std::string completed(v);
        completed += ".0";
        return completed;
    }
    return std::nullopt;
}

}  // namespace orv::core
