#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "controllers/client/ControllerConnectionPool.hpp"
#include "controllers/client/ControllerHttpClient.hpp"

namespace orv::core {
class AppConfig;
}
namespace orv::platform {
class Executors;
}

namespace orv::controllers {

// Owns the pooled client through which every request to a controller goes: 100 connections in
// all, 4 per controller address, the connect time-out of each new connection read from the
// configuration store for that address when the connection opens.
class HttpClientProvider {
public:
    static constexpr int kMaxTotal = 100;
    static constexpr int kMaxPerRoute = 4;

    struct ConnectionPoolStats {
        std::int32_t leased = 0;
        std::int32_t available = 0;
        std::int32_t pending = 0;
        std::int32_t max = 0;
        bool operator==(const ConnectionPoolStats&) const = default;
        std::string toString() const;
    };

    HttpClientProvider(core::AppConfig& config, platform::Executors& executors);
    ~HttpClientProvider();
    HttpClientProvider(const HttpClientProvider&) = delete;
    HttpClientProvider& operator=(const HttpClientProvider&) = delete;

    ControllerHttpClient& getHttpClient() { return *client_; }
    ConnectionPoolStats getConnectionPoolStats() const;
    // Stop hook: refuses new requests (those in progress finish) and closes the pool.
    void cleanup();

    // Whether a socket accepts a TCP keep-alive idle time (opens and closes an unconnected socket).
    static bool probeKeepAliveTuning();

private:
    std::shared_ptr<ControllerConnectionPool> pool_;
    std::unique_ptr<ControllerHttpClient> client_;
    std::once_flag cleaned_;
};

}  // namespace orv::controllers
