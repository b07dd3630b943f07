#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::controllers {

// One LED or segment item of an LED command. Written as {"i":..,"c":..,"f":..,"fit":..} in
// that order; c, f and fit are left out when absent.
struct LightDataItem {
    std::int32_t i = 0;
    std::optional<std::string> c;
    std::optional<std::string> f;
    std::optional<std::int32_t> fit;

    bool operator==(const LightDataItem&) const = default;

    // Unknown members are logged and skipped; a wrong type throws core::JsonTypeException.
    static LightDataItem fromJson(const boost::json::value& v);
    boost::json::value toJson() const;
    // The text boost::json::serialize makes of toJson(), appended without building the value.
    void appendJson(std::string& out) const;
    // The same for an item whose texts are still in the request body.
    static void appendJson(std::string& out, std::int32_t i, std::optional<std::string_view> c,
                           std::optional<std::string_view> f, std::optional<std::int32_t> fit);
    std::string toString() const;
};

}  // namespace orv::controllers
