/*
 * Makes the form of a response that stands for no answer, and renders any response as text.
 */
#include "controllers/client/ControllerResponse.hpp"

namespace orv::controllers {

namespace {
std::string orNull(const std::optional<std::string>& v) { return v ? *v : std::string("null"); }
}  // namespace

ControllerResponse ControllerResponse::failure(std::string ip, std::int64_t durationMs) {
    ControllerResponse r;
    r.ip = std::move(ip);
    r.durationMs = durationMs;
    // status keeps its initial 0, which marks the failure; the optional fields stay absent.
    return r;
}

std::string ControllerResponse::toString() const {
    std::string h = "{";
    bool first = true;
    // The map is sorted, so headers appear by name and not in order of arrival, as in {X-A=1,
    // X-B=2}.
    for (const auto& [k, v] : headers) {
        if (!first) h += ", ";
        first = false;
        h += k;
        h += '=';
        h += v;
    }
    h += '}';
    return "ControllerResponse[ip=" + ip + ", status=" + std::to_string(status) + ", body=" + orNull(body) +
           ", durationMs=" + std::to_string(durationMs) + ", fw=" + orNull(fw) + ", hw=" + orNull(hw) +
           ", ttd=" + orNull(ttd) + ", headers=" + h + "]";
}

}  // namespace orv::controllers
