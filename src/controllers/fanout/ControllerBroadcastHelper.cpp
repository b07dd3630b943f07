/*
 * Turns the hostnames of a request into controller targets and sends one command to them. Names
 * are resolved against the configuration snapshot passed in, and those that fail are logged and
 * set aside instead of ending the request. The resulting filter is then moved into a broadcast,
 * which refuses an empty target list itself and otherwise leaves exchanges, deadline and reply to
 * FanOut. The coroutine form wraps the callback form, so both follow the same path.
 */
#include "controllers/fanout/ControllerBroadcastHelper.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "controllers/client/ControllerResolver.hpp"
#include "core/AppConfig.hpp"
#include "core/RequestSnapshot.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"

namespace orv::controllers {

namespace asio = boost::asio;
using platform::LogSanitizer;

namespace {

const platform::Logger& log() {
    static const platform::Logger& l = platform::Logger::get("orv.controllers.ControllerBroadcastHelper");
    return l;
}

std::string joined(const std::vector<std::string>& items, bool escape) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += escape ? LogSanitizer::escapeControl(items[i]) : items[i];
    }
    return out + "]";
}

}  // namespace

ControllerBroadcastHelper::ControllerBroadcastHelper(core::AppConfig& appConfig, ControllerResolver& controllerResolver,
                                                     ApiV2Service& apiv2service)
    : appConfig(appConfig), controllerResolver(controllerResolver), apiv2service(apiv2service) {}

ControllerBroadcastHelper::Snapshot ControllerBroadcastHelper::snapshotOf(platform::HttpRequest& request) const {
    return core::RequestSnapshot::of(request, appConfig);
}

platform::RequestFilter ControllerBroadcastHelper::snapshotFilter() const {
    return core::RequestSnapshot::filter(appConfig);
}

// Shared loop of both public resolvers: nameOf reads an item's hostname, makeTarget finishes the
// target. Targets and addresses are appended together, so index i means the same controller in
// both lists. Duplicate names are not merged.
template <typename Item, typename NameOf, typename MakeTarget>
ControllerFilterResult ControllerBroadcastHelper::resolve(const Snapshot& snapshot, const std::vector<Item>& items,
                                                          NameOf nameOf, MakeTarget makeTarget) {
    ControllerFilterResult out;
    for (const auto& item : items) {
        const std::optional<std::string> name = nameOf(item);
        // The view points into name, so it is valid for this iteration only.
        const std::optional<std::string_view> view = name ? std::optional<std::string_view>(*name) : std::nullopt;
        auto shown = [&] { return name ? LogSanitizer::escapeControl(*name) : std::string("null"); };
        auto found = ControllerResolver::resolve(snapshot, view);
        if (!found.spec) {
            log().warn("[resolve] Unauthorized hostname: '{}'", shown());
            // An absent hostname is listed as the text "null", so every skipped item leaves an
            // entry.
            out.ignoredHostnames.push_back(name.value_or("null"));
            continue;
        }
        if (!found.target) {
            log().warn("[resolve] No IP configured for hostname: '{}'", shown());
            out.ignoredHostnames.push_back(name.value_or("null"));
            continue;
        }
        // The address is copied before the next line moves the target away.
        out.resolvedIps.push_back(found.target->address);
        out.targets.push_back(makeTarget(std::move(*found.target), item));
    }
    // The check keeps both lists from being joined when debug is off. Only the ignored names are
    // escaped, since they come from the request.
    if (log().isEnabled(platform::severity::kDebug))
        log().debug("[resolve] Resolved hostnames -> IPs: {} | ignored: {}", joined(out.resolvedIps, false),
                    joined(out.ignoredHostnames, true));
    return out;
}

ControllerFilterResult ControllerBroadcastHelper::resolveAndFilterByHostnames(
    const Snapshot& snapshot, const std::vector<std::optional<std::string>>& hostnames) {
    return resolve(
        snapshot, hostnames, [](const std::optional<std::string>& h) { return h; },
        [](ControllerTarget t, const std::optional<std::string>&) { return t; });
}

ControllerFilterResult ControllerBroadcastHelper::resolveAndFilterWithPayload(
    const Snapshot& snapshot, const std::vector<ApiV2ControllerListRequest::ApiV2ControllerWithPayloadDTO>& items) {
    using Item = ApiV2ControllerListRequest::ApiV2ControllerWithPayloadDTO;
    // Each payload goes as it is written; items in a row with the same data (one colour to
    // many controllers) share the bytes.
    std::shared_ptr<const ControllerTarget::Body> body;
    return resolve(
        snapshot, items, [](const Item& i) { return i.hostname; },
        [&](ControllerTarget t, const Item& i) {
            if (!i.hasData()) return t;
            auto mine = i.serializedPayload();
            // Only the last kept body is compared: payloads A, A, B, A yield three bodies, the
            // second A reusing the first. FanOut recognises a shared body by its pointer when it
            // logs.
            if (!body || body->body != mine->body) body = std::move(mine);
            t.body = body;
            return t;
        });
}

std::string ControllerBroadcastHelper::shortAddressList(const ApiV2Service::Targets& targets) {
    std::string out = "[";
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (i) out += '/';
        const std::string& ip = targets[i].address;
        const std::size_t dot = ip.rfind('.');
        // An address without a dot is shown whole.
        out += dot == std::string::npos ? ip : ip.substr(dot + 1);
    }
    return out + "]";
}

void ControllerBroadcastHelper::broadcastCommon(ControllerFilterResult filter, const std::string& command, bool useGet,
                                                ReplyHandler handler) {
    if (filter.targets.empty()) {
        log().warn("No authorized IP found in the request; no action performed");
        // With no targets the handler runs right here, before this call returns, with status 400
        // and an all-zero summary.
        handler(Reply{400, BroadcastResponseDTO{}});
        return;
    }
    log().info("Broadcasting '{}' to {} controller(s) {}", command, filter.targets.size(), shortAddressList(filter.targets));
    // The log line above reads the targets, so they may be moved only now. With an empty dispatch_
    // FanOut runs the exchanges itself.
    FanOut::broadcast(apiv2service.commands(), std::move(filter.targets), FanOut::Command{command, useGet, -1}, dispatch_,
                      std::move(handler));
}

asio::awaitable<ControllerBroadcastHelper::Reply> ControllerBroadcastHelper::broadcastCommon(ControllerFilterResult filter,
                                                                                             std::string command,
                                                                                             bool useGet) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Reply)>(
        [this](auto handler, ControllerFilterResult f, std::string c, bool g) {
            // The completion handler can only be moved; holding it through a shared_ptr lets the
            // reply callback be copied.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            broadcastCommon(std::move(f), c, g, [shared](Reply r) {
                auto ex = asio::get_associated_executor(*shared);
                // The reply may arrive on any thread, or at once for an empty filter, so the
                // coroutine is resumed through its own executor, never inside the callback.
                asio::post(ex, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
            });
        },
        asio::use_awaitable, std::move(filter), std::move(command), useGet);
}

// Every target gets an entry, with no body when its answer is missing. If two targets share an
// address, the later one overwrites the earlier, even with an absent body.
void ControllerBroadcastHelper::collectBodiesByIp(
    const ApiV2Service::Targets& targets, const std::optional<std::vector<std::optional<ControllerResponse>>>& answers,
    std::map<std::string, std::optional<std::string>>& destination) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
        std::optional<std::string> body;
        if (answers && i < answers->size() && (*answers)[i]) body = (*answers)[i]->body;
        destination[targets[i].address] = std::move(body);
    }
}

}  // namespace orv::controllers
