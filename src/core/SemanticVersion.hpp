#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orv::core {

// A strict SemVer 2.0.0 version as parsed by SemverUtils::parseStrict. Immutable.
class SemanticVersion {
public:
    SemanticVersion(std::int32_t major, std::int32_t minor, std::int32_t patch,
                    std::vector<std::string> preRelease, std::vector<std::string> build,
                    std::string text)
        : major_(major), minor_(minor), patch_(patch), preRelease_(std::move(preRelease)),
          build_(std::move(build)), text_(std::move(text)) {}

    std::int32_t major() const noexcept { return major_; }
    std::int32_t minor() const noexcept { return minor_; }
    std::int32_t patch() const noexcept { return patch_; }
    const std::vector<std::string>& preRelease() const noexcept { return preRelease_; }
    const std::vector<std::string>& build() const noexcept { return build_; }
    // The text the version was parsed from.
    const std::string& text() const noexcept { return text_; }

    // Precedence order: -1, 0 or 1; build identifiers are ignored.
    int compareTo(const SemanticVersion& other) const noexcept;

private:
    std::int32_t major_;
    std::int32_t minor_;
    std::int32_t patch_;
    std::vector<std::string> preRelease_;
    std::vector<std::string> build_;
    std::string text_;
};

}  // namespace orv::core
