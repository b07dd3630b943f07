#include "platform/http/StaticFiles.hpp"

#include "platform/runtime/EmbeddedResources.hpp"

namespace orv::platform {

std::string StaticFiles::mediaType(std::string_view name) {
    struct Entry {
        std::string_view ext, type;
    };
    static constexpr Entry kTypes[] = {
        {".html", "text/html;charset=UTF-8"},
        {".js", "text/javascript;charset=UTF-8"},
        {".css", "text/css;charset=UTF-8"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain;charset=UTF-8"},
        {".woff2", "font/woff2"},
    };
    for (const auto& e : kTypes) {
        if (name.size() >= e.ext.size() && name.substr(name.size() - e.ext.size()) == e.ext) return std::string(e.type);
    }
    return "application/octet-stream";
}

void StaticFiles::addHeaders(HttpResponse& r) {
    // The page holds a bearer token and shows text from the network: it may load and run only its own files.
    r.header("Content-Security-Policy", std::string(kContentSecurityPolicy));
    r.header("Referrer-Policy", "no-referrer");
    // Images never change within a version; the page and its scripts are checked at every load.
    const bool image = r.contentType.starts_with("image/");
    r.header("Cache-Control", image ? "max-age=86400" : "no-cache");
}

HttpServer::StaticLookup StaticFiles::fromEmbedded(std::string prefix) {
    return [prefix = std::move(prefix)](std::string_view name) -> std::optional<HttpResponse> {
        // Names are looked up verbatim in a fixed table, so no path can reach outside it.
        auto data = EmbeddedResources::find(prefix + std::string(name));
        if (!data) return std::nullopt;
        HttpResponse r = HttpResponse::text(200, std::string(*data), mediaType(name));
        addHeaders(r);
        return r;
    };
}

}  // namespace orv::platform
