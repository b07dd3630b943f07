/*
 * Converts the raw bytes of a controller's answer into UTF-8 text, guided by its Content-Type
 * header. The decoder takes the charset parameter from the header, handles UTF-8, Latin-1 and
 * ASCII itself and gives other names to ICU. If ICU cannot convert, or no charset was named, the
 * media type decides between Latin-1 and UTF-8. No state is kept between calls.
 */
#include "controllers/client/CharsetDecoder.hpp"

#include <unicode/ucnv.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/http/MediaType.hpp"

namespace orv::controllers {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Folds only A to Z, so the process locale has no influence on how names compare.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Writes one code point as one to four UTF-8 bytes; U+20AC, for example, becomes E2 82 AC.
// Surrogates and values above U+10FFFF are not checked here, so callers must keep them out.
void appendCodePoint(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Lets unique_ptr close the converter on every return path of decodeWithIcu.
struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// Any other charset through ICU; nothing when ICU does not know it.
std::optional<std::string> decodeWithIcu(std::string_view bytes, const std::string& charset) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(charset.c_str(), &status));
    if (U_FAILURE(status) || !conv) return std::nullopt;
    // A first guess at the size, 36 units for 10 bytes; a charset that needs more takes the
    // overflow branch below.
    std::vector<UChar> units(bytes.size() * 2 + 16);
    status = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(conv.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                              static_cast<int32_t>(bytes.size()), &status);
    // On overflow ICU still returns the full length, so the second pass gets exactly that plus a
    // terminator. The status must be cleared first, because ICU calls do nothing when handed a
    // failure code.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        units.resize(static_cast<std::size_t>(n) + 1);
        status = U_ZERO_ERROR;
        ucnv_resetToUnicode(conv.get());
        n = ucnv_toUChars(conv.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                          static_cast<int32_t>(bytes.size()), &status);
    }
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        char32_t u = units[static_cast<std::size_t>(i)];
        // ICU yields UTF-16, so a high and a low surrogate are joined before encoding: D83D DE00
        // gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step of i skips the low half.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && units[static_cast<std::size_t>(i + 1)] >= 0xDC00 &&
            units[static_cast<std::size_t>(i + 1)] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (units[static_cast<std::size_t>(i + 1)] - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // A surrogate without its partner has no valid UTF-8 form.
            u = 0xFFFD;
        }
        appendCodePoint(out, u);
    }
    return out;
}

}  // namespace

// The first charset parameter decides: if its value is empty, the result is nothing, even when
// another one follows.
std::optional<std::string> CharsetDecoder::charsetOf(std::string_view contentType) {
    std::size_t pos = contentType.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = contentType.substr(pos + 1);
        const std::size_t next = rest.find(';');
        std::string_view param = platform::MediaType::trimHeaderBlanks(rest.substr(0, next));
        const std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && lower(platform::MediaType::trimHeaderBlanks(param.substr(0, eq))) == "charset") {
            std::string_view value = platform::MediaType::trimHeaderBlanks(param.substr(eq + 1));
            // The length test stops a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            if (value.empty()) return std::nullopt;
            return std::string(value);
        }
        // The position in next counts from rest, which begins one past pos. In "a/b;x=1;charset=y"
        // pos is 3 and next is 3, so the next semicolon is at 7.
        pos = next == std::string_view::npos ? next : pos + 1 + next;
    }
    return std::nullopt;
}

// Each byte is its own code point, so E9 becomes C3 A9 and nothing is ever invalid. The loop
// variable must stay unsigned, or bytes from 0x80 up could turn into huge code points.
std::string CharsetDecoder::latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) appendCodePoint(out, c);
    return out;
}

std::string CharsetDecoder::utf8WithReplacement(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    // Fast path: most answers are plain ASCII or valid UTF-8.
    std::string out;
    std::size_t i = 0;
    // Input before this index is already dealt with in out; valid bytes after it are copied in one
    // go by flush, once a bad sequence or the end is reached.
    std::size_t copiedUpTo = 0;
    auto flush = [&](std::size_t upTo) {
        if (out.capacity() == 0) out.reserve(n + 8);
        out.append(s.data() + copiedUpTo, upTo - copiedUpTo);
    };
    bool changed = false;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        // Limits for the second byte only. The narrowed ones reject overlong forms (E0, F0),
        // surrogates (ED) and values above U+10FFFF (F4). Lead bytes that match no branch, such as
        // 80, C0 or FF, keep len at 0 and are invalid by themselves.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        std::size_t good = 0;  // bytes of the longest valid prefix of this sequence
        if (len != 0) {
            good = 1;
            while (good < len && i + good < n) {
                const unsigned char b = p[i + good];
                const unsigned char l = good == 1 ? lo : 0x80;
                const unsigned char h = good == 1 ? hi : 0xBF;
                if (b < l || b > h) break;
                ++good;
            }
        }
        if (len != 0 && good == len) {
            i += len;
            continue;
        }
        // Invalid: replace the maximal subpart (at least one byte) by U+FFFD.
        changed = true;
        flush(i);
        out.append(kReplacement);
        // Moves on by at least one byte, so the loop ends. For E2 82 41 good is 2: one U+FFFD
        // replaces E2 82, and 41 is read afresh and kept.
        i += good == 0 ? 1 : good;
        copiedUpTo = i;
    }
    if (!changed) return std::string(s);
    flush(n);
    return out;
}

std::string CharsetDecoder::decode(std::string_view bytes, std::optional<std::string_view> contentType) {
    std::optional<std::string> charset;
    bool formType = false;
    if (contentType) {
        charset = charsetOf(*contentType);
        const std::string media = platform::MediaType::of(*contentType);
        formType = media == "multipart/form-data" || media == "application/x-www-form-urlencoded";
    }
    if (charset) {
        // Lower case serves these comparisons only; ICU receives the name as it was sent.
        const std::string cs = lower(*charset);
        if (cs == "utf-8" || cs == "utf8") return utf8WithReplacement(bytes);
        if (cs == "iso-8859-1" || cs == "latin1" || cs == "iso8859-1" || cs == "iso_8859-1") return latin1ToUtf8(bytes);
        if (cs == "us-ascii" || cs == "ascii") {
            std::string out;
            out.reserve(bytes.size());
            for (unsigned char c : bytes) {
                // Works byte by byte, so C3 A9 becomes two replacement characters here but a
                // single letter under UTF-8.
                if (c < 0x80) out.push_back(static_cast<char>(c));
                else out.append(kReplacement);
            }
            return out;
        }
        if (auto decoded = decodeWithIcu(bytes, *charset)) return *decoded;
        // An unknown charset falls back to the default of the media type.
    }
    return formType ? latin1ToUtf8(bytes) : utf8WithReplacement(bytes);
}

}  // namespace orv::controllers
