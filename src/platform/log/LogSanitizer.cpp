/*
 * Hides secrets in text and turns control characters into visible escapes before the text is
 * logged. JSON is masked in one of two ways: a document that parses is masked as a tree and
 * serialized again, anything else is walked token by token. Both ways mask first and escape
 * control characters last, so the scan still sees the text as it arrived. A separate in-place
 * search leaves control characters alone and also finds the member inside JSON carried in a
 * string. No state is kept between calls.
 */
#include "platform/log/LogSanitizer.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

namespace orv::platform {

namespace {
namespace json = boost::json;

constexpr std::string_view kSecretMember = "wifiPassword";
constexpr std::string_view kMask = "***";

// Walks objects and arrays recursively and changes the tree in place. A secret member whose value
// is not a string is walked like any other, so an object stored under that name still has its own
// members checked.
void maskTree(json::value& v) {
    if (auto* o = v.if_object()) {
        for (auto& kv : *o) {
            if (kv.key() == kSecretMember && kv.value().is_string()) kv.value() = kMask;
            else maskTree(kv.value());
        }
    } else if (auto* a = v.if_array()) {
        for (auto& e : *a) maskTree(e);
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Result of readString(): `end` lets the caller copy or skip the raw token, while `decoded` serves
// for comparing names.
struct StringToken {
    std::size_t end;  // index just past the closing quote, or the text's size when unterminated
    std::string decoded;  // content with escapes resolved (non-ASCII \u escapes as '?', enough to compare names)
};

// Reads the JSON string starting at the quote at `start`, honouring backslash escapes.
StringToken readString(std::string_view text, std::size_t start) {
    StringToken t{text.size(), {}};
    std::size_t k = start + 1;
    while (k < text.size()) {
        const char c = text[k];
        if (c == '"') {
            t.end = k + 1;
            return t;
        }
        if (c != '\\') {
            t.decoded.push_back(c);
            ++k;
            continue;
        }
        // A lone backslash at the very end has nothing to escape; the token then counts as
        // unterminated and ends at the text's size.
        if (k + 1 >= text.size()) break;
        const char e = text[k + 1];
        if (e == 'u' && k + 6 <= text.size()) {
            int cp = 0;
            bool ok = true;
            for (std::size_t h = 0; h < 4; ++h) {
                const int v = hexValue(text[k + 2 + h]);
                if (v < 0) ok = false;
                cp = cp * 16 + (v < 0 ? 0 : v);
            }
            if (ok) {
                t.decoded.push_back(cp < 0x80 ? static_cast<char>(cp) : '?');
                k += 6;
                continue;
            }
        }
        switch (e) {
            case 'n':
                t.decoded.push_back('\n');
                break;
            case 'r':
                t.decoded.push_back('\r');
                break;
            case 't':
                t.decoded.push_back('\t');
                break;
            case 'b':
                t.decoded.push_back('\b');
                break;
            case 'f':
                t.decoded.push_back('\f');
                break;
            default:
                t.decoded.push_back(e);
                break;
        }
        k += 2;
    }
    t.end = text.size();
    return t;
}

std::size_t skipSpace(std::string_view text, std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
}

// For text that is not a JSON document (cut off, several documents, JSON inside other text): every
// string token followed by ':' and a string is a member; the value of a secret member is masked.
std::string scanAndMask(std::string_view text) {
    // Copies the text through and replaces just the secret values. A cut-off {"wifiPassword":"abc
    // becomes {"wifiPassword":"***", because the unterminated value runs to the end of the text
    // and is dropped whole.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out.push_back(text[i++]);
            continue;
        }
        // Whole string tokens are consumed at once, so a quote escaped inside a string is not
        // taken for the start of another.
        const StringToken key = readString(text, i);
        out.append(text.substr(i, key.end - i));
        i = key.end;
        // From here on each `continue` leaves i just past the key, so whatever follows it is
        // copied unchanged by the main loop.
        if (key.decoded != kSecretMember) continue;
        std::size_t j = skipSpace(text, i);
        if (j >= text.size() || text[j] != ':') continue;
        j = skipSpace(text, j + 1);
        if (j >= text.size() || text[j] != '"') continue;
        out.append(text.substr(i, j - i));
        out.push_back('"');
        out.append(kMask);
        out.push_back('"');
        i = readString(text, j).end;
    }
    return out;
}
}  // namespace

namespace {
// Bytes that stop a plain run. 0xC2 is merely a candidate: it leads the two-byte UTF-8 forms of
// U+0080 to U+00BF, and the caller looks at the next byte to tell the C1 controls from printable
// characters.
bool needsEscape(unsigned char c) { return c < 0x20 || c == 0x7F || c == 0xC2; }
}  // namespace

std::string LogSanitizer::escapeControl(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Plain runs (nearly every body) are copied whole.
        std::size_t run = i;
        while (run < text.size() && !needsEscape(static_cast<unsigned char>(text[run]))) ++run;
        if (run != i) {
            out.append(text.data() + i, run - i);
            i = run;
            if (i == text.size()) break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04x}", c);
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F (C1) in UTF-8.
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string LogSanitizer::maskToken(std::string_view token) {
    // With eight characters or fewer the two four-character pieces would show the whole token. A
    // longer one such as abcdefghijkl gives abcd...ijkl.
    if (token.size() < 9) return std::string(kMask);
    return escapeControl(token.substr(0, 4)) + "..." + escapeControl(token.substr(token.size() - 4));
}

std::string LogSanitizer::maskJsonSecrets(std::string_view jsonText) {
    boost::system::error_code ec;
    // This overload reports bad input through ec instead of throwing, which lets the scan take
    // over. Text that parses comes back in serialized form, so its original spacing is not kept.
    json::value v = json::parse(jsonText, ec);
    if (!ec) {
        maskTree(v);
        return escapeControl(json::serialize(v));
    }
    return escapeControl(scanAndMask(jsonText));
}

std::optional<std::string> LogSanitizer::maskSensitiveFields(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    // A controller echoing a request in its error carries the member inside a string.
    constexpr std::string_view kName = kSecretMember;
    const std::string_view s = *text;
    // Text without the member name is returned unchanged, after a single search.
    if (s.find(kName) == std::string_view::npos) return std::string(s);
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
    auto quoteAt = [&](std::size_t i, std::string_view q) { return s.substr(i, q.size()) == q; };
    std::string out;
    std::size_t copied = 0;
    for (std::size_t pos = s.find(kName); pos != std::string_view::npos; pos = s.find(kName, pos + 1)) {
        // Skips a name found inside a value that was already replaced, and a name without a quote
        // directly before it.
        if (pos < copied || pos == 0 || s[pos - 1] != '"') continue;
        std::size_t open = pos - 1;
        while (open > 0 && s[open - 1] == '\\') --open;
        // The run of backslashes tells how deeply the JSON is nested: plain JSON has ", JSON
        // inside one string has \". The same sequence must then close the name and open and close
        // the value.
        const std::string_view quote = s.substr(open, pos - open);  // '"' with its backslashes
        std::size_t i = pos + kName.size();
        if (!quoteAt(i, quote)) continue;
        i += quote.size();
        while (i < s.size() && isBlank(s[i])) ++i;
        if (i >= s.size() || s[i] != ':') continue;
        ++i;
        while (i < s.size() && isBlank(s[i])) ++i;
        if (!quoteAt(i, quote)) continue;
        // The value ends at the same quote not preceded by a further backslash; an unterminated
        // one runs to the end.
        std::size_t j = i + quote.size();
        std::size_t end = s.size();
        for (; j < s.size(); ++j) {
            // At the outer level a backslash escapes the next character, so both are stepped over
            // and an escaped quote does not end the value.
            if (s[j] == '\\' && quote.size() == 1) {
                ++j;
                continue;
            }
            if (quoteAt(j, quote) && (j == 0 || s[j - 1] != '\\')) {
                end = j + quote.size();
                break;
            }
        }
        // Copies the untouched text up to the opening quote, then writes the member anew; blanks
        // around its colon are dropped.
        out.append(s.substr(copied, open - copied));
        out.append(quote).append(kName).append(quote).append(":").append(quote).append(kMask).append(quote);
        copied = end;
    }
    out.append(s.substr(copied));
    return out;
}

std::string LogSanitizer::withoutSecrets(std::string text, const std::vector<std::string>& secrets, bool jsonEscaped) {
    const auto cut = [&text](std::string_view secret) {
        if (secret.empty()) return;
        // The search resumes behind the inserted mask, so a secret that itself occurs in the mask,
        // such as "*", cannot loop forever.
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size()))
            text.replace(at, secret.size(), kMask);
    };
    for (const auto& secret : secrets) {
        cut(secret);
        if (!jsonEscaped || secret.empty()) continue;
        // Serializing adds surrounding quotes, which are cut off again: the secret a"b is searched
        // for as a\"b.
        const std::string escaped = json::serialize(json::string(secret));
        cut(std::string_view(escaped).substr(1, escaped.size() - 2));
    }
    return text;
}

}  // namespace orv::platform
