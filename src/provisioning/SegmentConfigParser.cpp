/*
 * Turns a segment layout text into counts by cutting it twice with split, first into shelves at
 * '/', then into parts at '.'. Each part is classified as digits, an x run or neither, and feeds
 * counters for its shelf and for the whole layout. The counters run in 64 bits and are capped at
 * the 32-bit maximum, so the narrowing casts at the end lose nothing.
 */
#include "provisioning/SegmentConfigParser.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "core/TextUtils.hpp"

namespace orv::provisioning {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();

// ASCII only: isdigit depends on the locale.
bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool allX(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c == 'x' || c == 'X'; });
}

// A single value such as 2147483648 throws, although sums saturate. The caller passes digits only;
// leading zeros are fine, so 007 reads as 7.
std::int32_t readSegment(std::string_view digits) {
    std::int32_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size())
        throw SegmentConfigParser::NumberFormatException("segment LED count out of range");
    return n;
}

void add(std::int64_t& total, std::int64_t n) { total = std::min(kMax, total + n); }

std::vector<std::int32_t> ascending(const std::set<std::int64_t>& s) {
    return std::vector<std::int32_t>(s.begin(), s.end());
}

}  // namespace

std::vector<std::string_view> SegmentConfigParser::split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    // A single piece is kept even when empty, so an empty text yields one empty piece, while "/"
    // yields two empty ones that are both dropped, leaving no pieces.
    if (pieces.size() > 1)
        while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    return pieces;
}

std::optional<SegmentConfigParser::Result> SegmentConfigParser::parse(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = core::TextUtils::trim(*text);
    if (trimmed.empty()) return std::nullopt;

    Result r;
    std::string_view rest = trimmed;
    if (const auto semi = trimmed.find(';'); semi != std::string_view::npos) {
        r.corner = std::string(trimmed.substr(0, semi));
        rest = trimmed.substr(semi + 1);
    }
    const auto shelves = split(rest, '/');
    std::set<std::int64_t> leds, segs;
    std::int64_t totalLeds = 0, ignored = 0, totalSegs = 0;
    // For "L;10.20.xx/5.5/" the corner is L and two shelves remain: 10 + 20 + 2 = 32 LEDs and 5 +
    // 5 = 10 LEDs, with two segments each. That gives ledsPerShelfValues {10, 32},
    // segsPerShelfValues {2}, totalLeds 42, ignoredLeds 2 and totalSegs 4.
    for (std::string_view shelf : shelves) {
        std::int64_t shelfLeds = 0, shelfSegs = 0;
        for (std::string_view raw : split(shelf, '.')) {
            const std::string_view part = core::TextUtils::trim(raw);
            if (allDigits(part)) {
                const std::int32_t n = readSegment(part);
                add(shelfLeds, n);
                add(totalLeds, n);
                add(shelfSegs, 1);
                add(totalSegs, 1);
            } else if (allX(part)) {
                // Ignored LEDs count toward the shelf and the total, but do not form a segment.
                const auto k = static_cast<std::int64_t>(part.size());
                add(shelfLeds, k);
                add(totalLeds, k);
                add(ignored, k);
            }
        }
        leds.insert(shelfLeds);
        segs.insert(shelfSegs);
    }
    r.shelvesCount = static_cast<std::int32_t>(std::min<std::int64_t>(kMax, static_cast<std::int64_t>(shelves.size())));
    r.ledsPerShelfValues = ascending(leds);
    r.segsPerShelfValues = ascending(segs);
    r.totalLeds = static_cast<std::int32_t>(totalLeds);
    r.ignoredLeds = static_cast<std::int32_t>(ignored);
    r.totalSegs = static_cast<std::int32_t>(totalSegs);
    return r;
}

}  // namespace orv::provisioning
