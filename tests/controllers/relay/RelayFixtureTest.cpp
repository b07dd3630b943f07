#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <stdexcept>

#include "RelayFixture.hpp"

using namespace orv::apiv1_test;

namespace {

// Runs the fixture's set-up and tear-down by hand, outside a test of its own.
class ManualRelayFixture : public RelayFixture {
public:
    void TestBody() override {}
    void setUp() { SetUp(); }
    void tearDown() { TearDown(); }
    bool serverStarted() const { return server != nullptr; }
    bool fakesStarted() const { return fakes != nullptr; }
};

// Another process holds one of the fixture's addresses: the set-up fails with the reason, and
// the tear-down stops what did start instead of crashing on what did not.
TEST(RelayFixtureTest, ATakenAddressFailsTheSetUpAndTheTearDownStillRuns) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor squatter(io, {boost::asio::ip::make_address_v4(kStranger), 80});
    ManualRelayFixture fixture;
    try {
        fixture.setUp();
        ADD_FAILURE() << "the set-up bound " << kStranger << " although it is taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(kStranger), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fixture.fakesStarted());
    EXPECT_FALSE(fixture.serverStarted());
    fixture.tearDown();
}

}  // namespace
