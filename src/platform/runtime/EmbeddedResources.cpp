/*
 * Searches a linked-in constant table by exact, case-sensitive name, in table order, and hands out
 * views of its entries without copying their bytes.
 */
#include "platform/runtime/EmbeddedResources.hpp"

#include <cstddef>
#include <utility>

namespace orv::platform::embedded {
extern const std::pair<std::string_view, std::string_view> kResources[];
extern const std::size_t kResourceCount;
}  // namespace orv::platform::embedded

namespace orv::platform {

std::optional<std::string_view> EmbeddedResources::find(std::string_view name) {
    for (std::size_t i = 0; i < embedded::kResourceCount; ++i) {
        // An empty resource gives an empty view, which differs from the nullopt of an unknown
        // name.
        if (embedded::kResources[i].first == name) return embedded::kResources[i].second;
    }
    return std::nullopt;
}

std::vector<std::string_view> EmbeddedResources::names() {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < embedded::kResourceCount; ++i) out.push_back(embedded::kResources[i].first);
    return out;
}

}  // namespace orv::platform
