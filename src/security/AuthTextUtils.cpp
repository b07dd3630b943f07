#include "security/AuthTextUtils.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>

namespace orv::security {

bool AuthTextUtils::isBlank(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0 || !u_isWhitespace(c)) return false;
    }
    return true;
}

std::string AuthTextUtils::trimControl(std::string_view text) {
    // Bytes of multi-byte UTF-8 sequences are all above 0x7F, so a byte-wise trim is exact.
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string AuthTextUtils::toLowerUnicode(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string AuthTextUtils::sanitizeUtf8(std::string_view bytes) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())));
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool AuthTextUtils::isValidUsername(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    for (char ch : name) {
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                        ch == '-';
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
    if (padding > 0 && (dataLength + padding) % 4 != 0) return std::nullopt;

    std::string out;
    out.reserve(dataLength * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < dataLength; ++i) {
        const int v = table[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;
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
