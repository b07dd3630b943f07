#pragma once
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orv::tools {

// The maker's update server for tests: HTTPS on one loopback address and port, with a
// certificate the test makes. Per path it answers a manifest or bytes, a redirect, an error,
// slowly, chunked or with a lying Content-Length; it records every request path it reads.
// Unknown paths answer 404. One request per connection.
class FakeUpdateServer {
public:
    struct Route {
        unsigned status = 200;
        std::string body;
        // When set, the body is this many copies of `fillByte` instead (large downloads).
        std::uint64_t fillBytes = 0;
        char fillByte = '\0';
        std::vector<std::pair<std::string, std::string>> headers;
        // Content-Length: the real length unless overridden; none when omitted or chunked.
        std::optional<std::string> contentLength;
        bool omitContentLength = false;
        bool chunked = false;
        std::chrono::milliseconds headDelay{0};   // before anything is sent
        std::chrono::milliseconds pieceDelay{0};  // before each body piece
        std::size_t pieceSize = 64 * 1024;
        // Close after this many body bytes (0: send all).
        std::uint64_t cutAfter = 0;
    };

    // Listens on address:port at once; throws when it cannot.
    FakeUpdateServer(const std::string& address, std::uint16_t port, const std::string& certFile,
                     const std::string& keyFile);
    ~FakeUpdateServer();
    FakeUpdateServer(const FakeUpdateServer&) = delete;
    FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

    void set(const std::string& path, Route route);
    void clear();
    // "https://address:port"
    std::string baseUrl() const;
    std::vector<std::string> requests() const;
    void stop();

    static Route redirect(const std::string& location, unsigned status = 302);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace orv::tools
