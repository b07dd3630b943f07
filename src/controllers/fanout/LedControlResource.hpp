#pragma once
#include <boost/asio/awaitable.hpp>

#include <string>

#include "controllers/fanout/ApiV2ControllerListRequest.hpp"
#include "controllers/fanout/ControllerFilterResult.hpp"
#include "platform/http/BodyPolicy.hpp"
#include "platform/http/HttpRequest.hpp"
#include "platform/http/HttpResponse.hpp"

namespace orv::platform {
class Router;
}

namespace orv::controllers {

class ControllerBroadcastHelper;

// "/api/v2/ledcontrol": seven POST operations that send one LED or segment command to every
// listed controller in parallel. Role "ledcontrol"; they run on the event loop and never wait.
class LedControlResource {
public:
    static constexpr const char* kRole = "ledcontrol";

    explicit LedControlResource(ControllerBroadcastHelper& broadcastHelper) : broadcastHelper(broadcastHelper) {}

    // 100 controllers with 1,000 LEDs each, every LED its own item of about 40 bytes, come to
    // about 4 MB; four times that leaves room for longer strips without letting a caller park
    // hundreds of megabytes in memory.
    static constexpr std::uint64_t kMaxBodyBytes = 16 * platform::BodyPolicy::kMiB;

    void registerRoutes(platform::Router& router);

    // Decodes and validates the body: 415 for a body that is not JSON by its media type, 400 for
    // an empty or null body, a body that is not the request type, a broken constraint
    // (ValidationException) or a null item.
    static ApiV2ControllerListRequest decodeRequest(const platform::HttpRequest& request);

    boost::asio::awaitable<platform::HttpResponse> broadcast(platform::HttpRequest& request, std::string command,
                                                             bool useGet);

private:
    // Decodes the body, lets go of its text and resolves the items in the request's snapshot.
    ControllerFilterResult targetsOf(platform::HttpRequest& request);

    ControllerBroadcastHelper& broadcastHelper;
};

}  // namespace orv::controllers
