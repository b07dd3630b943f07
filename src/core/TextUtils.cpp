
/*
 * Classifies whole strings as blank under three different white-space sets; empty text is blank in
 * each, and the first character outside the set ends the scan.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "core/TextUtils.hpp"

namespace orv::core {

bool TextUtils::isUnicodeBlank(std::string_view text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    // ICU's macros index with int32_t, hence the cap on the length.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT advances i past the sequence and sets c negative when it is ill-formed.
        U8_NEXT(p, i, length, c);
        if (c < 0 || !u_isWhitespace(c)) return false;
    }
    return true;
}

bool TextUtils::isAsciiBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); });
}

bool TextUtils::isSpaceBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace orv::core
