/*
 * Checks, normalises and decodes text for the authentication code, leaving blank tests and
 * trimming to the core helpers and Unicode work to ICU. The functions are independent of each
 * other and share no mutable state.
 */
#include "security/AuthTextUtils.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

#include "core/TextUtils.hpp"

namespace orv::security {

bool AuthTextUtils::isBlank(std::string_view text) { return core::TextUtils::isUnicodeBlank(text); }

std::string AuthTextUtils::trimControl(std::string_view text) { return std::string(core::TextUtils::trim(text)); }

std::string AuthTextUtils::toLowerUnicode(std::string_view text) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale keeps the result independent of the host: "I" becomes "i" even under a
    // Turkish locale.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string AuthTextUtils::sanitizeUtf8(std::string_view bytes) {
    // The trip through UTF-16 does the repair, as ICU substitutes malformed sequences while
    // decoding.
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())));
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool AuthTextUtils::isValidUsername(std::string_view name) {
    // Counts bytes, which equals characters here because the loop lets only ASCII through.
    if (name.empty() || name.size() > 32) return false;
    for (char ch : name) {
        const bool ok =
            (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> AuthTextUtils::decodeBase64(std::string_view text) {
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
        return t;
    }();

    std::size_t dataLength = text.size();
    std::size_t padding = 0;
    while (dataLength > 0 && text[dataLength - 1] == '=') {
        --dataLength;
        ++padding;
    }
    if (padding > 2) return std::nullopt;
    // A final group of one character cannot be decoded; padding, when given, must complete the group.
    if (dataLength % 4 == 1) return std::nullopt;
    // "QQ" and "QQ==" pass, while "QQ=" fails since 2 + 1 is not a multiple of 4.
    if (padding > 0 && (dataLength + padding) % 4 != 0) return std::nullopt;

    std::string out;
    out.reserve(dataLength * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < dataLength; ++i) {
        const int v = table[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;
        // At most 12 low bits matter at a time; older ones may shift out of the top. For "QUI=",
        // 16 and 20 give 1044, whose upper 8 of 12 bits are 65 ("A"); adding 8 then yields 66
        // ("B"). The 2 bits left over are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::string AuthTextUtils::formatList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    out += "]";
    return out;
}

}  // namespace orv::security
