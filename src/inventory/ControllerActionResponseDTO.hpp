#pragma once
#include <boost/json/object.hpp>

#include <optional>
#include <string>

namespace orv::inventory {

// Acknowledgement of a registry change: what was done ("ok", "updated", "deleted", "added",
// "ip_added", "migrated"), the entry's hostname and, for adoptions, the address.
class ControllerActionResponseDTO {
public:
    ControllerActionResponseDTO(std::string status, std::string hostname)
        : status_(std::move(status)), hostname_(std::move(hostname)) {}
    ControllerActionResponseDTO(std::string status, std::string hostname, std::optional<std::string> ip)
        : status_(std::move(status)), hostname_(std::move(hostname)), ip_(std::move(ip)) {}

    const std::string& status() const { return status_; }
    const std::string& hostname() const { return hostname_; }
    const std::optional<std::string>& ip() const { return ip_; }

    bool operator==(const ControllerActionResponseDTO&) const = default;

    // "status", "hostname", then "ip" only when set.
    boost::json::object toJson() const;
    // "ControllerActionResponseDTO[status=ok, hostname=c1, ip=null]"
    std::string toString() const;

private:
    std::string status_;
    std::string hostname_;
    std::optional<std::string> ip_;
};

}  // namespace orv::inventory
