#include "controllers/fanout/BroadcastResponseDTO.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace orv::controllers {

namespace json = boost::json;

using Result = BroadcastResponseDTO::ControllerResult;

Result Result::success(std::optional<std::string> hostname, std::optional<std::string> connectivity,
                       std::int32_t httpStatus, std::optional<json::value> response, std::int64_t durationMs) {
    return Result{std::move(hostname), std::move(connectivity), kSuccess, httpStatus, std::move(response), std::nullopt,
                  durationMs};
}

Result Result::timeout(std::optional<std::string> hostname, std::optional<std::string> connectivity,
                       std::int64_t durationMs) {
    return Result{std::move(hostname), std::move(connectivity), kTimeout, std::nullopt, std::nullopt,
                  std::string("Request timeout"), durationMs};
}

Result Result::errorResult(std::optional<std::string> hostname, std::optional<std::string> connectivity, std::string error,
                     std::int64_t durationMs) {
    return Result{std::move(hostname), std::move(connectivity), kError, std::nullopt, std::nullopt, std::move(error),
                  durationMs};
}

namespace {
json::value orNull(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }
}  // namespace

json::value BroadcastResponseDTO::toJson() const {
    json::object s;
    s.reserve(5);
    s.emplace("total", summary.total);
    s.emplace("success", summary.success);
    s.emplace("failed", summary.failed);
    s.emplace("timeout", summary.timeout);
    s.emplace("durationMs", summary.durationMs);
    json::array list;
    list.reserve(controllers.size());
    for (const auto& c : controllers) {
        json::object o;
        o.reserve(7);
        o.emplace("hostname", orNull(c.hostname));
        o.emplace("connectivity", orNull(c.connectivity));
        o.emplace("status", c.status);
        o.emplace("httpStatus", c.httpStatus ? json::value(*c.httpStatus) : json::value(nullptr));
        o.emplace("response", c.response ? *c.response : json::value(nullptr));
        o.emplace("error", orNull(c.error));
        o.emplace("durationMs", c.durationMs);
        list.emplace_back(std::move(o));
    }
    json::object root;
    root.reserve(2);
    root.emplace("summary", std::move(s));
    root.emplace("controllers", std::move(list));
    return root;
}

}  // namespace orv::controllers
