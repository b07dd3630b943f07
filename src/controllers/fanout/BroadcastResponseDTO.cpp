/*
 * Builds the result entry for each way an exchange can end and renders the whole broadcast result
 * as JSON. The three factories settle which fields stay empty: a success carries an HTTP status
 * and perhaps a response, the other two carry an error text instead. The result can be rendered as
 * a value tree or directly as text; both list the same members in the same order, so a change to
 * one needs the same change in the other.
 */
#include "controllers/fanout/BroadcastResponseDTO.hpp"

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>

#include "controllers/fanout/JsonText.hpp"

namespace orv::controllers {

namespace json = boost::json;

using Result = BroadcastResponseDTO::ControllerResult;

Result Result::success(std::optional<std::string> hostname, std::optional<std::string> connectivity, std::int32_t httpStatus,
                       std::optional<EmbeddedJson> response, std::int64_t durationMs) {
    // The fields are set by position, so this order has to match the declaration: hostname,
    // connectivity, status, HTTP status, response, error, duration.
    return Result{std::move(hostname), std::move(connectivity), kSuccess, httpStatus, std::move(response), std::nullopt,
                  durationMs};
}

Result Result::timeout(std::optional<std::string> hostname, std::optional<std::string> connectivity,
                       std::int64_t durationMs) {
    return Result{std::move(hostname), std::move(connectivity),        kTimeout,  std::nullopt,
                  std::nullopt,        std::string("Request timeout"), durationMs};
}

Result Result::errorResult(std::optional<std::string> hostname, std::optional<std::string> connectivity, std::string error,
                           std::int64_t durationMs) {
    return Result{std::move(hostname), std::move(connectivity), kError,    std::nullopt,
                  std::nullopt,        std::move(error),        durationMs};
}

namespace {
// An absent text becomes a JSON null, so the member appears in the output either way.
json::value orNull(const std::optional<std::string>& v, const json::storage_ptr& sp) {
    return v ? json::value(*v, sp) : json::value(nullptr, sp);
}
}  // namespace

json::value BroadcastResponseDTO::toJson() const {
    // The tree is built, written out once and dropped, all on one thread: its nodes come from one
    // arena of its own rather than one allocation each. Copies of it share that arena.
    const json::storage_ptr sp = json::make_shared_resource<json::monotonic_resource>();
    json::object s(sp);
    s.reserve(5);
    s.emplace("total", summary.total);
    s.emplace("success", summary.success);
    s.emplace("failed", summary.failed);
    s.emplace("timeout", summary.timeout);
    s.emplace("durationMs", summary.durationMs);
    json::array list(sp);
    list.reserve(controllers.size());
    for (const auto& c : controllers) {
        json::object o(sp);
        o.reserve(7);
        o.emplace("hostname", orNull(c.hostname, sp));
        o.emplace("connectivity", orNull(c.connectivity, sp));
        o.emplace("status", c.status);
        o.emplace("httpStatus", c.httpStatus ? json::value(*c.httpStatus, sp) : json::value(nullptr, sp));
        o.emplace("response", c.response ? c.response->value(sp) : json::value(nullptr, sp));
        o.emplace("error", orNull(c.error, sp));
        o.emplace("durationMs", c.durationMs);
        // The entry and the list use the same storage, so this is a real move; with different
        // storages Boost.JSON would copy the entry.
        list.emplace_back(std::move(o));
    }
    json::object root(sp);
    root.reserve(2);
    root.emplace("summary", std::move(s));
    root.emplace("controllers", std::move(list));
    // The returned value holds a share of the arena through its storage pointer, which keeps the
    // arena alive after this function ends.
    return root;
}

std::string BroadcastResponseDTO::toJsonText() const {
    std::string out;
    // An estimate of 96 bytes for the frame and 160 per controller: 10 controllers reserve 1696
    // bytes, and long responses make the string grow.
    out.reserve(96 + controllers.size() * 160);
    out += "{\"summary\":{\"total\":";
    JsonText::appendInt(out, summary.total);
    out += ",\"success\":";
    JsonText::appendInt(out, summary.success);
    out += ",\"failed\":";
    JsonText::appendInt(out, summary.failed);
    out += ",\"timeout\":";
    JsonText::appendInt(out, summary.timeout);
    out += ",\"durationMs\":";
    JsonText::appendInt(out, summary.durationMs);
    out += "},\"controllers\":[";
    bool first = true;
    for (const auto& c : controllers) {
        if (!first) out += ',';
        first = false;
        out += "{\"hostname\":";
        JsonText::appendString(out, c.hostname);
        out += ",\"connectivity\":";
        JsonText::appendString(out, c.connectivity);
        out += ",\"status\":";
        JsonText::appendString(out, std::string_view(c.status));
        out += ",\"httpStatus\":";
        if (c.httpStatus) JsonText::appendInt(out, *c.httpStatus);
        else out += "null";
        out += ",\"response\":";
        // Goes in unquoted and unescaped, so the text must be valid JSON by itself; otherwise the
        // whole document would be broken.
        if (c.response) out += c.response->text();
        else out += "null";
        out += ",\"error\":";
        JsonText::appendString(out, c.error);
        out += ",\"durationMs\":";
        JsonText::appendInt(out, c.durationMs);
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace orv::controllers
