/*
 * Keeps routes with their patterns split in advance and finds the best one for a method and path.
 * add and addGroupFilter fill the tables; match reads them, comparing segment by segment and
 * scoring literals. The route pointer in a match points into the route table, so a later add can
 * leave it dangling.
 */
#include "platform/http/Router.hpp"

namespace orv::platform {

std::vector<std::string> Router::split(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    // The bound includes the end, so a final '/' yields an empty last segment: "a/" gives "a" and
    // "".
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        out.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

void Router::add(RouteSpec spec) {
    // Group filters land after the route's own, in the order they were added, whether the route or
    // the group came first.
    for (const auto& [prefix, filter] : groupFilters_)
        if (spec.pattern.starts_with(prefix)) spec.filters.push_back(filter);
    segments_.push_back(split(spec.pattern));
    routes_.push_back(std::move(spec));
}

void Router::addGroupFilter(std::string patternPrefix, RequestFilter filter) {
    for (auto& route : routes_)
        if (route.pattern.starts_with(patternPrefix)) route.filters.push_back(filter);
    groupFilters_.emplace_back(std::move(patternPrefix), std::move(filter));
}

std::string Router::percentDecode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // "%41" becomes "A" (4 * 16 + 1 = 65); a '%' without two hex digits after it stays as it
        // is.
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

Router::Match Router::match(boost::beast::http::verb method, std::string_view routePath) const {
    auto parts = split(routePath);
    for (auto& p : parts) p = percentDecode(p);
    Match best;
    int bestScore = -1;
    for (std::size_t r = 0; r < routes_.size(); ++r) {
        const auto& segs = segments_[r];
        if (segs.size() != parts.size()) continue;
        int score = 0;
        bool ok = true;
        std::map<std::string, std::string, std::less<>> params;
        for (std::size_t i = 0; i < segs.size() && ok; ++i) {
            const auto& s = segs[i];
            if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
                if (parts[i].empty()) ok = false;
                else params.emplace(s.substr(1, s.size() - 2), parts[i]);
            } else if (s == parts[i]) {
                // With three segments the weights are 8, 4 and 2, so "a/{x}/{y}" scores 8 and
                // beats "{x}/b/c" with 6.
                score += 1 << (segs.size() - i);  // earlier literal segments weigh more
            } else {
                ok = false;
            }
        }
        if (!ok) continue;
        if (routes_[r].method != method) {
            best.pathKnown = true;
            continue;
        }
        // On equal scores the route added first stays.
        if (score > bestScore) {
            bestScore = score;
            best.route = &routes_[r];
            // emplace keeps a value taken from the path over a default of the same name.
            for (const auto& [name, value] : routes_[r].defaults) params.emplace(name, value);
            best.params = std::move(params);
        }
    }
    return best;
}

}  // namespace orv::platform
