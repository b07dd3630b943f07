/*
 * Converts level names and integers to severities and severities back to names. parse() relies on
 * parseNamed(), which upper-cases the text, searches the name table and then tries the whole text
 * as an integer. name() has its own switch, so the names printed in log lines do not depend on the
 * table's order.
 */
#include "platform/log/LogLevel.hpp"

#include <array>
#include <charconv>

#include "platform/log/Logger.hpp"

namespace orv::platform {

namespace {
struct Entry {
    std::string_view name;
    int severity;
};

// Swapping two names of one severity changes what nameForNumber() answers: kWarn gives "WARNING"
// because that entry precedes "WARN". The array size must equal the number of entries, since a
// larger one would add an entry with an empty name that empty text would match.
constexpr std::array<Entry, 14> kNames{{
    {"OFF", severity::kOff},
    {"FATAL", severity::kFatal},
    {"SEVERE", severity::kError},
    {"ERROR", severity::kError},
    {"WARNING", severity::kWarn},
    {"WARN", severity::kWarn},
    {"INFO", severity::kInfo},
    {"CONFIG", severity::kConfig},
    {"FINE", severity::kDebug},
    {"DEBUG", severity::kDebug},
    {"FINER", severity::kTrace},
    {"TRACE", severity::kTrace},
    {"FINEST", severity::kFinest},
    {"ALL", severity::kAll},
}};

// A level given by number takes the first name of the table with that severity, the
// standard names coming first; an unknown severity is named by its number.
std::string nameForNumber(int sev) {
    for (const auto& e : kNames)
        if (e.severity == sev) return std::string(e.name);
    return std::to_string(sev);
}

std::optional<int> parseInteger(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    // Also rejects "+-5", which would otherwise be read as -5 once the plus is skipped.
    for (std::size_t j = i; j < s.size(); ++j)
        if (s[j] < '0' || s[j] > '9') return std::nullopt;
    long long v = 0;
    // from_chars accepts a leading minus but not a plus.
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    // from_chars has already refused what overflows long long; this refuses values such as
    // 3000000000 that fit there but not in an int.
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(v);
}
}  // namespace

std::string LogLevel::upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool LogLevel::isBlank(std::string_view text) {
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    return true;
}

std::optional<LogLevel::Named> LogLevel::parseNamed(std::string_view text) {
    const std::string up = upper(text);
    for (const auto& e : kNames)
        if (e.name == up) return Named{e.severity, std::string(e.name)};
    // Nothing is trimmed, so " INFO" with a leading space matches no name, is no integer either
    // and gives no level.
    if (auto v = parseInteger(up)) return Named{*v, nameForNumber(*v)};
    return std::nullopt;
}

std::optional<int> LogLevel::parse(std::string_view text) {
    if (auto n = parseNamed(text)) return n->severity;
    return std::nullopt;
}

std::string LogLevel::name(int sev) {
    // Differs on purpose from nameForNumber(): kError prints as "ERROR" here but is "SEVERE"
    // there.
    switch (sev) {
        case severity::kOff:
            return "OFF";
        case severity::kFatal:
            return "FATAL";
        case severity::kError:
            return "ERROR";
        case severity::kWarn:
            return "WARN";
        case severity::kInfo:
            return "INFO";
        case severity::kConfig:
            return "CONFIG";
        case severity::kDebug:
            return "DEBUG";
        case severity::kTrace:
            return "TRACE";
        case severity::kFinest:
            return "FINEST";
        case severity::kAll:
            return "ALL";
        default:
            return std::to_string(sev);
    }
}

}  // namespace orv::platform
