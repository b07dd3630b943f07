/*
 * Condenses a parsed request head into plain flags for the later steps, and removes a streamed
 * body file that is still in place. takeHead() must run while the head parser still holds the
 * message, because reading or draining the body moves that parser away.
 */
#include "platform/http/ActiveRequest.hpp"

#include <boost/beast/core/string.hpp>

namespace orv::platform {

namespace http = boost::beast::http;

namespace {

bool headHasBody(const ActiveRequest::HeadParser& p) {
    // A chunked body counts even if it turns out empty, while a Content-Length of 0 means no body.
    if (p.chunked()) return true;
    auto len = p.content_length();
    return len && *len > 0;
}

bool headExpectsContinue(const ActiveRequest::HeadParser& p) {
    auto it = p.get().find(http::field::expect);
    return it != p.get().end() && boost::beast::iequals(it->value(), "100-continue");
}

std::optional<std::uint64_t> headLength(const ActiveRequest::HeadParser& p) {
    auto len = p.content_length();
    return len ? std::optional<std::uint64_t>(*len) : std::nullopt;
}

}  // namespace

ActiveRequest::ActiveRequest(boost::beast::tcp_stream& s, boost::beast::flat_buffer& b, boost::asio::ip::tcp::endpoint p)
    : stream(s), buffer(b), peer(std::move(p)) {}

void ActiveRequest::takeHead() {
    hasBody = headHasBody(head);
    contentLength = headLength(head);
    expectsContinue = headExpectsContinue(head);
    keepAlive = head.get().keep_alive();
    version = head.get().version();
    isHead = head.get().method() == http::verb::head;
}

ActiveRequest::~ActiveRequest() { discardBodyFile(); }

void ActiveRequest::discardBodyFile() {
    if (request.bodyFile.empty()) return;
    // A file the handler has already moved away is no error here, and the destructor must not
    // throw.
    std::error_code ec;
    std::filesystem::remove(request.bodyFile, ec);
    request.bodyFile.clear();
}

}  // namespace orv::platform
