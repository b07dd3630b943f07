#include "core/SemanticVersion.hpp"

#include <algorithm>
#include <string_view>

namespace orv::core {

namespace {

bool isNumeric(std::string_view id) noexcept {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int sign(int v) noexcept { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Numeric identifiers carry no leading zeros, so a longer one is the larger; this also
// orders values far beyond any integer type.
int compareIdentifiers(std::string_view a, std::string_view b) noexcept {
    const bool an = isNumeric(a);
    const bool bn = isNumeric(b);
    if (an && bn) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return sign(a.compare(b));
    }
    if (an != bn) return an ? -1 : 1;
    return sign(a.compare(b));
}

int compareNumbers(std::int32_t a, std::int32_t b) noexcept { return a < b ? -1 : (a > b ? 1 : 0); }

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
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (int c = compareIdentifiers(a[i], b[i])) return c;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace orv::core
