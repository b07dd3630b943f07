#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orv::provisioning {

// Counts a controller's segment layout text: [corner ";"] shelf {"/" shelf}, each shelf parts
// cut at "." (digits: a segment of that many LEDs; x/X run: ignored LEDs; anything else
// skipped). Stateless; never rejects a layout.
class SegmentConfigParser {
public:
    // A digits part above 2147483647. The message names no part of the text.
    class NumberFormatException : public std::invalid_argument {
    public:
        using std::invalid_argument::invalid_argument;
    };

    struct Result {
        std::int32_t shelvesCount = 0;
        std::vector<std::int32_t> ledsPerShelfValues;  // distinct, ascending
        std::vector<std::int32_t> segsPerShelfValues;  // distinct, ascending
        // Totals saturate at 2147483647.
        std::int32_t totalLeds = 0;
        std::int32_t ignoredLeds = 0;
        std::int32_t totalSegs = 0;
        std::optional<std::string> corner;
        bool operator==(const Result&) const = default;
    };

    // Nothing for absent or blank text (blank: empty after trimming codes 0 to 32).
    static std::optional<Result> parse(std::optional<std::string_view> text);

    // The split rule: pieces between separators, empty ones at the start and in the middle kept,
    // empty ones at the end dropped; a text without the separator is one piece.
    static std::vector<std::string_view> split(std::string_view text, char separator);
};

}  // namespace orv::provisioning
