#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <optional>

#include "platform/http/BodyBudget.hpp"
#include "platform/http/HttpRequest.hpp"
#include "platform/http/HttpResponse.hpp"
#include "platform/http/Router.hpp"

namespace orv::platform {

// One request on a connection, from its head to its answer: what the head said, what has been
// read, the answer once a step has decided it, and what the connection owes afterwards. Lives
// in the session's frame for exactly the life of the request; everything the pipeline learns
// about the request is kept here.
class ActiveRequest {
public:
    using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

    ActiveRequest(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer, boost::asio::ip::tcp::endpoint peer);
    ~ActiveRequest();  // discardBodyFile()
    ActiveRequest(const ActiveRequest&) = delete;
    ActiveRequest& operator=(const ActiveRequest&) = delete;

    boost::beast::tcp_stream& stream;
    boost::beast::flat_buffer& buffer;
    const boost::asio::ip::tcp::endpoint peer;
    HeadParser head;  // moved into the body parser once the body is read
    HttpRequest request;
    const RouteSpec* route = nullptr;

    // Taken from the head by takeHead(), before anything else happens.
    bool hasBody = false;
    std::optional<std::uint64_t> contentLength;
    bool expectsContinue = false;
    bool keepAlive = false;
    unsigned version = 11;
    bool isHead = false;
    void takeHead();

    // The buffered body's place in the server's budget, held until the handler is done.
    BodyBudget::Share bodyShare;

    // Set by the step that decides the answer; the steps after it do not run.
    std::optional<HttpResponse> response;

    bool bodyConsumed = false;  // the body was read to its end, or there was none
    bool mustClose = false;  // the connection cannot carry another request

    // Removes a streamed body file that the handler left in place; done before the answer is
    // written, so a client that has its answer finds the file gone.
    void discardBodyFile();

    // A refused request whose body is still on the wire.
    bool bodyUnread() const { return hasBody && !bodyConsumed; }
};

}  // namespace orv::platform
