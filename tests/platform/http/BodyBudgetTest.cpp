// The buffered-body budget on one io_context run by hand: who gets a share, who waits, in
// which order they resume.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

#include "platform/http/BodyBudget.hpp"

using namespace orv::platform;
namespace asio = boost::asio;

namespace {

class BodyBudgetTest : public ::testing::Test {
protected:
    // Asks for `bytes`; the share lands in `into` once given.
    void take(std::uint64_t bytes, std::optional<BodyBudget::Share>& into) {
        asio::co_spawn(
            io,
            [this, bytes, &into]() -> asio::awaitable<void> {
                auto share = co_await budget.take(bytes);
                into.emplace(std::move(share));
            },
            asio::detached);
        runReady();
    }
    void giveBack(std::optional<BodyBudget::Share>& share) {
        share.reset();
        runReady();
    }
    // A poll that ran out of work leaves the context stopped: restart it each time.
    void runReady() {
        io.restart();
        io.poll();
    }

    asio::io_context io;
    BodyBudget budget{100};
    std::optional<BodyBudget::Share> a, b, c, d;
};

TEST_F(BodyBudgetTest, WaitersResumeInArrivalOrderAsRoomComesBack) {
    take(60, a);
    take(50, b);  // does not fit
    take(10, c);  // would fit, but does not overtake b
    ASSERT_TRUE(a);
    EXPECT_FALSE(b);
    EXPECT_FALSE(c);
    EXPECT_EQ(budget.figures().heldBytes, 60u);
    EXPECT_EQ(budget.figures().waiting, 2u);
    giveBack(a);
    ASSERT_TRUE(b && c);
    EXPECT_EQ(budget.figures().heldBytes, 60u);
    EXPECT_EQ(budget.figures().waiting, 0u);
    giveBack(b);
    giveBack(c);
    EXPECT_EQ(budget.figures().heldBytes, 0u);
}

TEST_F(BodyBudgetTest, AShareLargerThanTheBudgetRunsAloneInsteadOfWaitingForever) {
    take(30, a);
    take(500, b);
    EXPECT_FALSE(b);
    giveBack(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->bytes(), 100u);
    take(1, c);
    EXPECT_FALSE(c);
    giveBack(b);
    EXPECT_TRUE(c);
}

TEST_F(BodyBudgetTest, OpeningUpResumesEveryWaiterAndLetsLaterOnesThrough) {
    take(100, a);
    take(100, b);
    take(100, c);
    EXPECT_EQ(budget.figures().waiting, 2u);
    budget.openUp();
    runReady();
    EXPECT_TRUE(b && c);
    take(100, d);
    EXPECT_TRUE(d);
    a.reset();
    b.reset();
    c.reset();
    d.reset();
    EXPECT_EQ(budget.figures().heldBytes, 0u);
}

}  // namespace
