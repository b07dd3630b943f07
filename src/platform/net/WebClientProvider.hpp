#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/WebClient.hpp"

namespace orv::platform {
class Executors;
}

namespace orv::platform {

// Owns the two asynchronous clients of the remote manifests and downloads: the web client
// (whole answers, redirects followed) and the HTTP client (streamed answers). Both connect within
// 4000 ms and check HTTPS certificates and host names.
class WebClientProvider {
public:
    explicit WebClientProvider(Executors& executors);
    // Both clients also trust the anchors in `caFile` (a test-only build's own CA); empty: none.
    WebClientProvider(Executors& executors, std::string caFile);
    ~WebClientProvider();
    WebClientProvider(const WebClientProvider&) = delete;
    WebClientProvider& operator=(const WebClientProvider&) = delete;

    WebClient& getWebClient() { return *webClient_; }
    WebClient& getHttpClient() { return *httpClient_; }
    // Stop hook: closes the web client, then starts closing the HTTP client without waiting.
    void cleanup();

private:
    std::unique_ptr<WebClient> webClient_;
    std::unique_ptr<WebClient> httpClient_;
    std::once_flag cleaned_;
};

}  // namespace orv::platform
