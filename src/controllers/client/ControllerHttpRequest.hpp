#pragma once
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orv::controllers {

// One request for the pooled controller client. The URL is used as it stands
// ("http://" + IPv4 address + path); nothing is escaped.
struct ControllerHttpRequest {
    // Per-request settings. A request that carries them replaces the client defaults as a whole:
    // what it leaves out takes the built-in value (3 minutes), not the 500 ms defaults.
    struct Settings {
        std::optional<std::chrono::milliseconds> connectionRequestTimeout;
        std::optional<std::chrono::milliseconds> responseTimeout;
    };

    boost::beast::http::verb method = boost::beast::http::verb::get;
    std::string url;
    // Sent in this order, after "Host".
    std::vector<std::pair<std::string, std::string>> headers;
    // The entity; sent with its Content-Type and a Content-Length. A GET never carries one.
    std::optional<std::string> body;
    std::string contentType;
    std::optional<Settings> settings;
};

}  // namespace orv::controllers
