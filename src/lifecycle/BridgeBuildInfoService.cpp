/*
 * Turns properties text into a key/value map and keeps one entry of it, the build time, for the
 * life of the object. The text passes through three steps: physical lines are joined into logical
 * ones, each of these is split at its first separator, and only then are the escapes of key and
 * value resolved. That order matters, because an escaped separator must still carry its backslash
 * when the split looks for it. Construction does all the loading; a missing resource or a parse
 * failure ends in a warning and an empty build time.
 */
#include "lifecycle/BridgeBuildInfoService.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/TextUtils.hpp"
#include "platform/log/Logger.hpp"
#include "platform/runtime/EmbeddedResources.hpp"

namespace orv::lifecycle {

namespace {

const orv::platform::Logger& log() {
    static const auto& l = orv::platform::Logger::get("orv.core.BridgeBuildInfoService");
    return l;
}

// Appends one code point in its shortest UTF-8 form, one to four bytes. The caller must have ruled
// out surrogates, since 0xD800 would simply be written as three bytes. For 0x1F600 the last branch
// yields F0 9F 98 80.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Natural lines joined at continuation backslashes (an odd number of them at the end of a
// line); the leading blanks of a continued line are dropped. Comment and blank lines go.
std::vector<std::string> logicalLines(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    bool continuing = false;
    std::size_t pos = 0;
    // The <= gives text that ends in a line break one more pass over an empty line, which
    // completes a continuation still open there. A last line without a break sets pos past the end
    // and stops the loop.
    while (pos <= text.size()) {
        std::size_t end = pos;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
        std::string_view line = text.substr(pos, end - pos);
        if (end < text.size()) {
            // CRLF is consumed as one break; taken as two, it would add an empty line that ends a
            // continuation too early.
            pos = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
        } else {
            pos = text.size() + 1;
        }

        std::size_t b = 0;
        while (b < line.size() && core::TextUtils::isPropertiesBlank(line[b])) ++b;
        line = line.substr(b);
        // Inside a continuation these tests are skipped: a following line that begins with # is
        // content, and a blank one ends the logical line.
        if (!continuing) {
            if (line.empty() || line[0] == '#' || line[0] == '!') continue;
        }
        // Two trailing backslashes are an escaped backslash and the line is complete; of three,
        // the last is cut off as the continuation mark and the pair stays for unescape.
        std::size_t slashes = 0;
        while (slashes < line.size() && line[line.size() - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 1) {
            current.append(line.substr(0, line.size() - 1));
            continuing = true;
            continue;
        }
        current.append(line);
        out.push_back(std::move(current));
        current.clear();
        continuing = false;
    }
    // Still continuing here means the text stopped right after the backslash; what was collected
    // counts as a line.
    if (continuing) out.push_back(std::move(current));
    return out;
}

// Works in a single left-to-right pass, so a backslash produced by an escaped pair is not read
// again as the start of another escape. Unknown escapes lose only their backslash, and a lone one
// at the very end is kept.
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c != '\\' || i + 1 >= s.size()) {
            out += c;
            continue;
        }
        c = s[++i];
        switch (c) {
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                auto hex4 = [&](std::size_t at) -> std::uint32_t {
                    if (at + 4 > s.size()) throw std::invalid_argument("Malformed \\uxxxx encoding.");
                    std::uint32_t v = 0;
                    for (std::size_t k = at; k < at + 4; ++k) {
                        char h = s[k];
                        v <<= 4;
                        if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
                        else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
                        else throw std::invalid_argument("Malformed \\uxxxx encoding.");
                    }
                    return v;
                };
                std::uint32_t cp = hex4(i + 1);
                // Leaves i on the last hex digit; the loop's own ++i then steps past the escape.
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
                    std::uint32_t low = hex4(i + 3);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    }
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
                appendUtf8(out, cp);
                break;
            }
            default:
                out += c;
                break;
        }
    }
    return out;
}

}  // namespace

std::map<std::string, std::string> BridgeBuildInfoService::parseProperties(std::string_view text) {
    std::map<std::string, std::string> props;
    for (const std::string& line : logicalLines(text)) {
        // The key ends at the first unescaped '=', ':' or blank.
        std::size_t k = 0;
        bool escaped = false;
        for (; k < line.size(); ++k) {
            char c = line[k];
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '=' || c == ':' || core::TextUtils::isPropertiesBlank(c)) {
                break;
            }
        }
        // Blanks, at most one '=' or ':', and more blanks separate key and value. "a = b" and "a
        // b" both give "b", "a==b" gives "=b", and a line with a key alone gives an empty value.
        std::size_t v = k;
        while (v < line.size() && core::TextUtils::isPropertiesBlank(line[v])) ++v;
        if (v < line.size() && (line[v] == '=' || line[v] == ':')) {
            ++v;
            while (v < line.size() && core::TextUtils::isPropertiesBlank(line[v])) ++v;
        }
        props[unescape(std::string_view(line).substr(0, k))] = unescape(std::string_view(line).substr(v));
    }
    return props;
}

BridgeBuildInfoService::BridgeBuildInfoService()
    : BridgeBuildInfoService(orv::platform::EmbeddedResources::find(kResourceName)) {}

BridgeBuildInfoService::BridgeBuildInfoService(std::optional<std::string_view> resourceText) { loadBuildInfo(resourceText); }

void BridgeBuildInfoService::loadBuildInfo(std::optional<std::string_view> resourceText) {
    if (!resourceText) {
        log().warn("[BuildInfo] Resource not found: {}", kResourceName);
        return;
    }
    try {
        auto props = parseProperties(*resourceText);
        if (auto it = props.find("bridge.buildTime"); it != props.end()) buildTime_ = it->second;
    } catch (const std::exception& ex) {
        // Catching here keeps a malformed resource from making the constructor throw.
        log().warnEx(ex, "[BuildInfo] Could not load {}", kResourceName);
        buildTime_.reset();
    }
}

}  // namespace orv::lifecycle
