#include "controllers/fanout/ControllerBroadcastHelper.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>

#include "controllers/client/ConfigPayload.hpp"
#include "controllers/client/ControllerIndex.hpp"
#include "controllers/client/ControllerResolver.hpp"
#include "controllers/client/ControllerTarget.hpp"
#include "controllers/client/SerializedPayloadTarget.hpp"
#include "controllers/client/ControllerTimeouts.hpp"
#include "core/AppConfig.hpp"
#include "core/IpUtils.hpp"
#include "core/SemverUtils.hpp"
#include "platform/log/LogSanitizer.hpp"
#include "platform/log/Logger.hpp"

namespace orv::controllers {

namespace asio = boost::asio;
using platform::LogSanitizer;
using Clock = std::chrono::steady_clock;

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

std::int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

platform::HttpResponse ControllerBroadcastHelper::Reply::toHttpResponse() const {
    // The same text as HttpResponse::json(status, body.toJson()), without the tree.
    platform::HttpResponse r;
    r.status = status;
    r.contentType = "application/json";
    r.body = body.toJsonText();
    return r;
}

ControllerBroadcastHelper::ControllerBroadcastHelper(core::AppConfig& appConfig, ControllerResolver& controllerResolver,
                                                     ApiV2Service& apiv2service)
    : appConfig(appConfig), controllerResolver(controllerResolver), apiv2service(apiv2service) {
    dispatch_ = [this](const ApiV2Service::Targets& targets, const std::string& command, bool useGet,
                       ApiV2Service::ResponsesHandler handler) {
        this->apiv2service.sendToControllersAndCollectResponses(targets, command, useGet, std::move(handler));
    };
}

template <typename Item, typename NameOf, typename MakeTarget>
ControllerFilterResult ControllerBroadcastHelper::resolve(const std::vector<Item>& items, NameOf nameOf,
                                                          MakeTarget makeTarget) {
    ControllerFilterResult out;
    // One snapshot for the whole request: every target carries its entry from it to the reply.
    const auto index = ControllerIndex::of(appConfig);
    for (const auto& item : items) {
        const std::optional<std::string> name = nameOf(item);
        const std::optional<std::string_view> view = name ? std::optional<std::string_view>(*name) : std::nullopt;
        auto shown = [&] { return name ? LogSanitizer::escapeControl(*name) : std::string("null"); };
        const auto* spec = ControllerResolver::resolveSpec(*index, view);
        if (!spec) {
            log().warn("[resolve] Unauthorized hostname: '{}'", shown());
            out.ignoredHostnames.push_back(name.value_or("null"));
            continue;
        }
        auto ip = ControllerResolver::addressOf(*spec);
        if (!ip) {
            log().warn("[resolve] No IP configured for hostname: '{}'", shown());
            out.ignoredHostnames.push_back(name.value_or("null"));
            continue;
        }
        out.targets.push_back(makeTarget(ControllerTarget::resolve(index, *ip), item));
        out.resolvedIps.push_back(std::move(*ip));
    }
    if (log().isEnabled(platform::severity::kDebug))
        log().debug("[resolve] Resolved hostnames -> IPs: {} | ignored: {}", joined(out.resolvedIps, false),
                    joined(out.ignoredHostnames, true));
    return out;
}

ControllerFilterResult ControllerBroadcastHelper::resolveAndFilterByHostnames(
    const std::vector<std::optional<std::string>>& hostnames) {
    return resolve(
        hostnames, [](const std::optional<std::string>& h) { return h; },
        [](ControllerTarget t, const std::optional<std::string>&) -> ApiV2Service::Target {
            return ConfigPayload::make(std::move(t), std::nullopt);
        });
}

ControllerFilterResult ControllerBroadcastHelper::resolveAndFilterWithPayload(
    const std::vector<ApiV2ControllerListRequest::ApiV2ControllerWithPayloadDTO>& items) {
    using Item = ApiV2ControllerListRequest::ApiV2ControllerWithPayloadDTO;
    // Each payload is written once, as it goes on the wire; items in a row with the same data
    // (one colour to many controllers) share the bytes.
    const Item* written = nullptr;
    std::shared_ptr<const HttpJsonHelper::SerializedPayload> body;
    return resolve(
        items, [](const Item& i) { return i.hostname; },
        [&](ControllerTarget t, const Item& i) -> ApiV2Service::Target {
            if (!i.data) return ConfigPayload::make(std::move(t), std::nullopt);
            if (!written || written->data != i.data) {
                body = i.serializedPayload();
                written = &i;
            }
            return std::make_shared<const SerializedPayloadTarget>(std::move(t), body);
        });
}

std::string ControllerBroadcastHelper::shortAddressList(const ApiV2Service::Targets& targets) {
    std::string out = "[";
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (i) out += '/';
        const std::string& ip = targets[i]->getIp();
        const std::size_t dot = ip.rfind('.');
        out += dot == std::string::npos ? ip : ip.substr(dot + 1);
    }
    return out + "]";
}

namespace {

// One fan-out: the overall deadline against the collection, settled once by whichever is first.
struct FanOut {
    FanOut(const asio::any_io_executor& ex, ControllerBroadcastHelper::ReplyHandler h) : timer(ex), handler(std::move(h)) {}
    asio::steady_timer timer;  // runs on the executor given for it
    std::atomic<bool> settled{false};
    ControllerBroadcastHelper::ReplyHandler handler;
};

}  // namespace

void ControllerBroadcastHelper::broadcastCommon(ControllerFilterResult filter, const std::string& command, bool useGet,
                                                const asio::any_io_executor& executor, ReplyHandler handler) {
    const auto start = Clock::now();
    if (filter.targets.empty()) {
        log().warn("No authorized IP found in the request; no action performed");
        handler(Reply{400, BroadcastResponseDTO{}});
        return;
    }
    const auto targets = std::make_shared<const ApiV2Service::Targets>(std::move(filter.targets));
    log().info("Broadcasting '{}' to {} controller(s) {}", command, targets->size(), shortAddressList(*targets));
    // Targets that did not come from a resolution are looked up in one snapshot.
    std::shared_ptr<const ControllerIndex> index;
    auto indexOnce = [&] {
        if (!index) index = ControllerIndex::of(appConfig);
        return index;
    };
    std::int64_t longest = 0;
    for (const auto& t : *targets) {
        const ControllerTarget* resolved = t->resolvedTarget();
        longest = std::max(longest, resolved ? resolved->timeoutMs : indexOnce()->timeoutMs(t->getIp()));
    }
    const std::int64_t deadlineMs = ControllerTimeouts::asDuration(longest).count() + kDeadlineMarginMs;

    auto fan = std::make_shared<FanOut>(executor, std::move(handler));

    // Every target TIMEOUT; the answers that did arrive are not reported.
    auto fail = [this, fan, targets, command, start](const std::string& why) {
        const std::int64_t elapsed = msSince(start);
        log().error("Broadcast '{}' failed: {} [{}ms]", command, why, elapsed);
        Reply reply{504, {}};
        reply.body.summary.total = static_cast<std::int32_t>(targets->size());
        reply.body.summary.timeout = reply.body.summary.total;
        reply.body.summary.durationMs = elapsed;
        std::shared_ptr<const ControllerIndex> lookup;
        for (const auto& t : *targets) {
            std::optional<std::string> hostname;
            std::optional<std::string> connectivity;  // as ApiV2Service::resolveControllerConnectivity
            if (const ControllerTarget* resolved = t->resolvedTarget()) {
                hostname = resolved->hostname();
                connectivity = resolved->connectivity;
            } else {
                if (!lookup) lookup = ControllerIndex::of(appConfig);
                if (const auto* known = lookup->findByIp(t->getIp())) {
                    hostname = known->spec->hostname;
                    connectivity = std::string(known->ethernet ? "ETH" : "WIFI");
                }
            }
            reply.body.controllers.push_back(
                BroadcastResponseDTO::ControllerResult::timeout(std::move(hostname), std::move(connectivity), elapsed));
        }
        fan->handler(std::move(reply));
    };
    auto stopTimer = [fan] { asio::post(fan->timer.get_executor(), [fan] { fan->timer.cancel(); }); };

    fan->timer.expires_after(ControllerTimeouts::asDuration(deadlineMs));
    fan->timer.async_wait([fan, fail, deadlineMs](boost::system::error_code ec) {
        if (ec || fan->settled.exchange(true)) return;
        fail("TimeoutException: no complete answer within " + std::to_string(deadlineMs) + " ms");
    });

    auto complete = [this, fan, fail, stopTimer, targets, command, start](ApiV2Service::Responses responses) {
        if (fan->settled.exchange(true)) return;
        try {
            BroadcastResponseDTO result = apiv2service.buildBroadcastResponse(*targets, responses, msSince(start));
            log().info("Broadcast '{}' completed: {} total, {} success, {} failed, {} timeout [{}ms]", command,
                       result.summary.total, result.summary.success, result.summary.failed, result.summary.timeout,
                       result.summary.durationMs);
            fan->handler(Reply{200, std::move(result)});
        } catch (const std::exception& e) {
            fail(e.what());
        }
        stopTimer();  // after the reply has left: the deadline thread is not on its way
    };

    try {
        dispatch_(*targets, command, useGet, std::move(complete));
    } catch (const std::exception& e) {
        if (!fan->settled.exchange(true)) {
            stopTimer();
            fail(e.what());
        }
    }
}

asio::awaitable<ControllerBroadcastHelper::Reply> ControllerBroadcastHelper::broadcastCommon(ControllerFilterResult filter,
                                                                                             std::string command,
                                                                                             bool useGet) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Reply)>(
        [this](auto handler, ControllerFilterResult f, std::string c, bool g) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            // The overall deadline on the deadline thread, not behind the work of this loop.
            broadcastCommon(std::move(f), c, g, apiv2service.deadlineExecutor(), [shared](Reply r) {
                auto ex = asio::get_associated_executor(*shared);
                asio::post(ex, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
            });
        },
        asio::use_awaitable, std::move(filter), std::move(command), useGet);
}

std::map<std::string, core::ConfigDTO::ControllerSpec> ControllerBroadcastHelper::buildSpecByIpMap() const {
    std::map<std::string, core::ConfigDTO::ControllerSpec> out;
    for (const auto& spec : appConfig.getControllers()) {
        if (spec.ethIp)
            if (auto n = core::IpUtils::normalizeIp(spec.ethIp)) out[*n] = spec;
        if (spec.wifiIp)
            if (auto n = core::IpUtils::normalizeIp(spec.wifiIp)) out[*n] = spec;
    }
    return out;
}

void ControllerBroadcastHelper::collectBodiesByIp(
    const ApiV2Service::Targets& targets, const std::optional<std::vector<std::optional<ControllerResponse>>>& answers,
    std::map<std::string, std::optional<std::string>>& destination) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
        std::optional<std::string> body;
        if (answers && i < answers->size() && (*answers)[i]) body = (*answers)[i]->body;
        destination[targets[i]->getIp()] = std::move(body);
    }
}

std::optional<std::string> ControllerBroadcastHelper::getCachedFirmwareVersionForIp(std::string_view ip) const {
    const auto* known = ControllerIndex::of(appConfig)->findByIp(ip);
    if (!known) return std::nullopt;
    return known->spec->lastFirmwareVersion;
}

bool ControllerBroadcastHelper::isFirmwareAtLeast(std::optional<std::string_view> version, std::string_view minimum) {
    if (!version) return false;
    return core::SemverUtils::compare(*version, minimum) >= 0;
}

}  // namespace orv::controllers
