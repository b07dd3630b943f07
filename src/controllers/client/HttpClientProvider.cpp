/*
 * Builds one connection pool with one HTTP client on top of it, and shuts both down together. The
 * constructor makes the pool first because the client takes it, then probes the platform for
 * keep-alive tuning and hands the client a callback that yields the connect time-out for a host.
 * The destructor runs the same cleanup as an explicit stop.
 */
#include "controllers/client/HttpClientProvider.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "controllers/client/ControllerTimeouts.hpp"
#include "core/AppConfig.hpp"
#include "platform/log/Logger.hpp"
#include "platform/runtime/Executors.hpp"

namespace orv::controllers {

namespace {
const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.controllers.HttpClientProvider");
    return l;
}
}  // namespace

std::string HttpClientProvider::ConnectionPoolStats::toString() const {
    return "ConnectionPoolStats[leased=" + std::to_string(leased) + ", available=" + std::to_string(available) +
           ", pending=" + std::to_string(pending) + ", max=" + std::to_string(max) + "]";
}

bool HttpClientProvider::probeKeepAliveTuning() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const int idle = 5;
    // Only acceptance of the option counts: the socket is never connected, so the value 5 affects
    // no traffic.
    const bool ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0;
    ::close(fd);
    return ok;
}

HttpClientProvider::HttpClientProvider(core::AppConfig& config, platform::Executors& executors) {
    log().debug("Initializing pooled HTTP client for controller requests");
    pool_ = ControllerConnectionPool::create({kMaxTotal, kMaxPerRoute});
    ControllerHttpClient::Options options;
    options.tunedKeepAlive = probeKeepAliveTuning();
    if (!options.tunedKeepAlive)
        log().warn("TCP_KEEPIDLE socket option is not supported; disabling TCP keepalive probe tuning");
    // Holds the configuration by reference, so the configuration must outlive the client; each
    // call looks the time-out up afresh.
    auto connectTimeout = [&config](const std::string& host) {
        return ControllerTimeouts::asDuration(ControllerTimeouts::forAddress(config, host));
    };
    client_ = std::make_unique<ControllerHttpClient>(executors, pool_, connectTimeout, options);
    log().debug("Pooled HTTP client ready (max {} connections, {} per controller)", kMaxTotal, kMaxPerRoute);
}

HttpClientProvider::~HttpClientProvider() { cleanup(); }

HttpClientProvider::ConnectionPoolStats HttpClientProvider::getConnectionPoolStats() const {
    const auto t = pool_->totals();
    return ConnectionPoolStats{t.leased, t.available, t.pending, t.max};
}

void HttpClientProvider::cleanup() {
    // The destructor comes here again after an explicit stop; the flag turns that second call into
    // a no-op.
    std::call_once(cleaned_, [this] {
        log().info("Shutting down pooled HTTP client");
        try {
            client_->close();
            log().info("HttpClient closed successfully");
        } catch (const std::exception& e) {
            log().errorEx(e, "Error closing HttpClient");
        }
        // Stands after the try block so that the pool is closed even when closing the client
        // throws a std::exception.
        pool_->close();
        log().info("Connection manager closed successfully");
    });
}

}  // namespace orv::controllers
