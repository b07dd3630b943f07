#pragma once
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::controllers {

// One request for the pooled controller client. Sent to a ControllerTarget, it names only its
// path; the older form names the whole URL ("http://" + IPv4 address + path), used as it
// stands: nothing is escaped.
struct ControllerHttpRequest {
    // Per-request settings. A request that carries them replaces the client defaults as a whole:
    // what it leaves out takes the built-in value (3 minutes), not the 500 ms defaults.
    struct Settings {
        std::optional<std::chrono::milliseconds> connectionRequestTimeout;
        std::optional<std::chrono::milliseconds> responseTimeout;
    };

    // A body shared by many exchanges (one firmware image to many controllers): a prefix of its
    // own, bytes shared read-only by every exchange that carries them, a suffix of its own. It
    // goes on the wire with the head as one buffer sequence; the shared bytes are never copied.
    struct SharedBody {
        std::string prefix;
        std::shared_ptr<const void> owner;  // keeps `bytes` alive and unchanged
        std::string_view bytes;
        std::string suffix;

        template <typename Container>
        static SharedBody of(std::string prefix, std::shared_ptr<const Container> data, std::string suffix) {
            SharedBody b;
            b.prefix = std::move(prefix);
            b.bytes = std::string_view(reinterpret_cast<const char*>(data->data()), data->size());
            b.owner = std::move(data);
            b.suffix = std::move(suffix);
            return b;
        }
        std::size_t size() const { return prefix.size() + bytes.size() + suffix.size(); }
    };

    boost::beast::http::verb method = boost::beast::http::verb::get;
    std::string url;
    // Path and query ("/leds", "/update?name=firmware") when sent to a ControllerTarget.
    std::string path;
    // Sent in this order, after "Host".
    std::vector<std::pair<std::string, std::string>> headers;
    // The entity; sent with its Content-Type and a Content-Length. A GET never carries one.
    // A shared body, when given, stands in for `body`.
    std::optional<std::string> body;
    std::optional<SharedBody> sharedBody;
    std::string contentType;
    std::optional<Settings> settings;
};

}  // namespace orv::controllers
