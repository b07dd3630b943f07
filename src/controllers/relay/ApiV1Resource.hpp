#pragma once
#include <boost/asio/awaitable.hpp>

#include "platform/http/HttpRequest.hpp"
#include "platform/http/HttpResponse.hpp"
#include "platform/http/Router.hpp"

namespace orv::core {
class AppConfig;
}

namespace orv::controllers {

class ApiV1Service;

// The three public routes of the legacy relay under "api/v1". They run on the event loop and
// only wait for the relay's answer, never block.
class ApiV1Resource {
public:
    ApiV1Resource(ApiV1Service& service, const core::AppConfig& config) : service_(service), config_(config) {}

    static constexpr std::uint64_t kMaxBodyBytes = platform::BodyPolicy::kMiB;

    void registerRoutes(platform::Router& router);

    boost::asio::awaitable<platform::HttpResponse> check(platform::HttpRequest& request);
    boost::asio::awaitable<platform::HttpResponse> actionFromGet(platform::HttpRequest& request);
    boost::asio::awaitable<platform::HttpResponse> actionFromPost(platform::HttpRequest& request);

private:
    ApiV1Service& service_;
    const core::AppConfig& config_;
};

}  // namespace orv::controllers
