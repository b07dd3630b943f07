#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orv::inventory {

// A controller's own health document ("/health"). Every member may be absent; a new record is
// the empty record. Members are declared in the order in which they are written.
struct HealthResponseDTO {
    std::optional<std::string> status;
    std::optional<std::string> hwVersion;
    std::optional<std::string> fwVersion;
    std::optional<std::string> ttd;
    std::optional<bool> ethConnected;
    std::optional<std::string> ethIp;
    std::optional<std::string> ethMac;
    std::optional<bool> wifiConnected;
    std::optional<std::string> wifiIp;
    std::optional<std::string> wifiMac;
    std::optional<std::string> hostname;
    std::optional<std::string> alias;
    std::optional<bool> ethIsDhcp;
    std::optional<bool> wifiIsDhcp;

    bool operator==(const HealthResponseDTO&) const = default;

    // All fourteen members in declaration order; an absent one as null.
    boost::json::object toJson() const;

    // Binds one JSON object: other members are skipped silently, null stays absent, a number
    // given for a text member is taken as its text. Throws DecodeError when the value is not an
    // object or a member has any other wrong kind.
    static HealthResponseDTO fromJson(const boost::json::value& v);
    // Parses and binds body text; nothing for the JSON literal null. Throws DecodeError.
    static std::optional<HealthResponseDTO> parse(std::string_view text);

    class DecodeError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
};

}  // namespace orv::inventory
