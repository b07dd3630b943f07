// A listener that cannot open says which port and how to choose another, in one line without
// library internals, both from the start-up probe and from start() itself.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "platform/http/HttpServer.hpp"
#include "support/SmallExecutors.hpp"

using namespace orv::platform;

namespace {

TEST(ListenFailureTest, ATakenPortIsNamedWithTheVariableThatChoosesAnother) {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. This constructor also binds and listens, so the
    // port stays taken for as long as holder lives.
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("0.0.0.0"), 0});
    HttpServerOptions o;
    o.port = holder.local_endpoint().port();

    const auto probed = HttpServer::listenFailure(o);
    ASSERT_TRUE(probed);
    const std::string port = std::to_string(o.port);
    // rfind with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(probed->rfind("Port " + port + " is already in use", 0), 0u) << *probed;
    EXPECT_NE(probed->find("ORVBRIDGEPORT"), std::string::npos) << *probed;
    EXPECT_EQ(probed->find('\n'), std::string::npos) << *probed;
    EXPECT_EQ(probed->find("boost"), std::string::npos) << *probed;

    Executors executors(orv::test::smallExecutors());
    HttpServer server(executors, o);
    try {
        server.start();
        FAIL() << "started on a taken port";
    } catch (const ListenError& e) {
        EXPECT_EQ(std::string(e.what()), *probed);
    }
    // Called after a start() that threw, so stop() has to cope with a server that is not
    // listening.
    server.stop();
    executors.stop();
}

TEST(ListenFailureTest, AFreePortOrAnyPortProbesClean) {
    HttpServerOptions o;
    // Port 0 asks for whichever port is free, so there is no fixed number to collide with.
    o.port = 0;
    EXPECT_FALSE(HttpServer::listenFailure(o));
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("0.0.0.0"), 0});
    o.port = a.local_endpoint().port();
    // Closing gives the port back, which leaves the probe a concrete number that can be bound
    // again.
    a.close();
    EXPECT_FALSE(HttpServer::listenFailure(o));
}

TEST(ListenFailureTest, AnAddressThatIsNoAddressIsNamed) {
    HttpServerOptions o;
    o.host = "not-an-address";
    o.port = 8734;
    const auto probed = HttpServer::listenFailure(o);
    ASSERT_TRUE(probed);
    // Only the host and port prefix is fixed here; the reason after the colon is left open.
    EXPECT_EQ(probed->rfind("Cannot listen on not-an-address:8734: ", 0), 0u) << *probed;
}

}  // namespace
