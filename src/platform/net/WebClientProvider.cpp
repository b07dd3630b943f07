/*
 * Builds two WebClient instances that differ only in redirect handling and binds each to an event
 * loop drawn in turn from Executors, which must outlive them. Cleanup closes both and does its
 * work once, whether a direct call or the destructor gets there first.
 */
#include "platform/net/WebClientProvider.hpp"

#include "platform/log/Logger.hpp"
#include "platform/runtime/Executors.hpp"

namespace orv::platform {

namespace {
const Logger& log() {
    static const Logger& l = Logger::get("orv.controllers.WebClientProvider");
    return l;
}
}  // namespace

WebClientProvider::WebClientProvider(Executors& executors) : WebClientProvider(executors, std::string()) {}

WebClientProvider::WebClientProvider(Executors& executors, std::string caFile) {
    log().debug("Initializing web client");
    WebClient::Options web;
    web.connectTimeout = std::chrono::milliseconds(4000);
    // The Options default of 50 still caps the chain, and a request can override both settings.
    web.followRedirects = true;
    web.caFile = caFile;
    webClient_ = std::make_unique<WebClient>(executors.nextEventLoop().get_executor(), web);
    WebClient::Options http;
    http.connectTimeout = std::chrono::milliseconds(4000);
    http.caFile = caFile;
    httpClient_ = std::make_unique<WebClient>(executors.nextEventLoop().get_executor(), http);
    log().debug("Web client ready");
}

WebClientProvider::~WebClientProvider() { cleanup(); }

void WebClientProvider::cleanup() {
    std::call_once(cleaned_, [this] {
        log().debug("Closing web client");
        webClient_->close();
        httpClient_->close();
    });
}

}  // namespace orv::platform
