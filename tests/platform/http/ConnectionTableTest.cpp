// Which connection makes room for a newcomer, decided from the times passed in.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "platform/http/ConnectionTable.hpp"

using namespace orv::platform;
namespace asio = boost::asio;
using Outcome = ConnectionTable::Admission::Outcome;

namespace {

class ConnectionTableTest : public ::testing::Test {
protected:
    void SetUp() override { table.setLimits({4, 2}); }

    // Admits a connection from `peer` at `t` ms; the stream is kept so that an eviction names it.
    ConnectionTable::Admission admit(const char* peer, int t) {
        streams.push_back(std::make_shared<ConnectionTable::Stream>(io));
        return table.admit(asio::ip::make_address(peer), streams.back(), at(t));
    }
    static ConnectionTable::Clock::time_point at(int ms) {
        return ConnectionTable::Clock::time_point(std::chrono::milliseconds(ms));
    }
    // The position in `streams` of the connection a newcomer displaced, -1 for none.
    int evicted(const ConnectionTable::Admission& a) const {
        for (std::size_t i = 0; i < streams.size(); ++i)
            if (streams[i] == a.evicted) return static_cast<int>(i);
        return -1;
    }

    asio::io_context io;
    ConnectionTable table;
    std::vector<std::shared_ptr<ConnectionTable::Stream>> streams;
};

TEST_F(ConnectionTableTest, AnAddressAtItsCapDisplacesItsOwnLongestWaitingConnection) {
    const auto first = admit("10.0.0.1", 0);
    const auto second = admit("10.0.0.1", 10);
    admit("10.0.0.2", 5);
    ASSERT_TRUE(first.admitted() && second.admitted());
    // The second one's request ends later than the first's: the first has waited longest.
    table.busy(first.id);
    table.busy(second.id);
    table.waiting(second.id, at(20));
    table.waiting(first.id, at(30));
    const auto third = admit("10.0.0.1", 40);
    EXPECT_TRUE(third.admitted());
    EXPECT_EQ(evicted(third), 1);  // the second, not the other address's older one
    EXPECT_FALSE(table.busy(second.id));  // it must end, whatever arrives on it
    EXPECT_TRUE(table.busy(first.id));
    EXPECT_EQ(table.sizeFrom(asio::ip::make_address("10.0.0.1")), 2u);
    EXPECT_EQ(table.size(), 3u);
}

TEST_F(ConnectionTableTest, AtTheTotalCapTheLongestWaitingOfAllMakesRoom) {
    const auto a = admit("10.0.0.1", 0);
    admit("10.0.0.2", 1);
    admit("10.0.0.3", 2);
    admit("10.0.0.4", 3);
    table.busy(a.id);  // in a request: not a candidate
    const auto e = admit("10.0.0.5", 4);
    EXPECT_TRUE(e.admitted());
    EXPECT_EQ(evicted(e), 1);
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(table.sizeFrom(asio::ip::make_address("10.0.0.2")), 0u);
}

TEST_F(ConnectionTableTest, WithEveryConnectionBusyTheNewcomerIsRefused) {
    std::vector<ConnectionTable::Admission> open;
    for (const char* peer : {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.3"}) open.push_back(admit(peer, 0));
    for (const auto& c : open) ASSERT_TRUE(table.busy(c.id));
    const auto samePeer = admit("10.0.0.1", 1);
    EXPECT_EQ(samePeer.outcome, Outcome::RefusedPeer);
    const auto other = admit("10.0.0.9", 1);
    EXPECT_EQ(other.outcome, Outcome::RefusedTotal);
    EXPECT_EQ(other.evicted, nullptr);
    // A place freed by an ending connection is taken without displacing anyone.
    table.remove(open[2].id);
    const auto next = admit("10.0.0.9", 2);
    EXPECT_TRUE(next.admitted());
    EXPECT_EQ(next.evicted, nullptr);
    EXPECT_EQ(table.size(), 4u);
}

TEST_F(ConnectionTableTest, ADisplacedConnectionLeavesTheCountsAtOnceAndTheTableWhenRemoved) {
    const auto a = admit("10.0.0.1", 0);
    admit("10.0.0.1", 1);
    const auto c = admit("10.0.0.1", 2);
    ASSERT_EQ(evicted(c), 0);
    EXPECT_EQ(table.sizeFrom(asio::ip::make_address("10.0.0.1")), 2u);
    EXPECT_EQ(table.streams().size(), 3u);  // still open until its session ends
    table.remove(a.id);
    EXPECT_EQ(table.streams().size(), 2u);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_FALSE(table.waitUntilEmpty(std::chrono::milliseconds(0)));
}

}  // namespace
