/*
 * Runs records through a QueuedWriter whose two callbacks note what arrives, how often and on
 * which thread. The tests follow its life: push from several threads, flush, stop, and a push
 * after the stop. They pin down that order holds per producer, that finish runs once, and that the
 * writer thread exists only once something was pushed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/QueuedWriter.hpp"

using orv::platform::LogRecord;
using orv::platform::QueuedWriter;
using orv::platform::SharedLogRecord;

namespace {

// Only the message is set, because the recording callback looks at nothing else.
SharedLogRecord record(const std::string& message) {
    auto r = std::make_shared<LogRecord>();
    r->message = message;
    return r;
}

// What the sink saw: the messages in order, the batches and the finish calls with their threads.
struct Seen {
    // Guards the fields below, which the callbacks change on the writer's thread while a test may
    // be reading them.
    std::mutex mutex;
    std::vector<std::string> messages;
    int batches = 0;
    int finishes = 0;
    std::thread::id finishedOn;

    // The callbacks keep a pointer to this object, so it has to outlive the writer; the tests
    // declare it first, and it is therefore destroyed last.
    QueuedWriter::WriteBatch writer() {
        return [this](const std::vector<SharedLogRecord>& batch) {
            std::lock_guard lock(mutex);
            ++batches;
            for (const auto& r : batch) messages.push_back(r->message);
        };
    }
    QueuedWriter::Finish finisher() {
        return [this] {
            std::lock_guard lock(mutex);
            ++finishes;
            finishedOn = std::this_thread::get_id();
        };
    }
};

}  // namespace

TEST(QueuedWriterTest, ProducersKeepTheirOrderAndFlushWaitsForTheirRecords) {
    Seen seen;
    // A queue of 8 for 1500 records makes it likely that producers meet a full queue and have to
    // wait.
    QueuedWriter writer("test-writer", 8, seen.writer(), seen.finisher());
    constexpr int kPerProducer = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                auto r = record(std::to_string(p) + ":" + std::to_string(i));
                EXPECT_TRUE(writer.push(std::move(r)));
            }
        });
    for (auto& t : producers) t.join();
    writer.flush();
    {
        std::lock_guard lock(seen.mutex);
        ASSERT_EQ(seen.messages.size(), 3u * kPerProducer);
        std::vector<int> next(3, 0);
        // Producers may interleave, but each one's numbers must rise without gaps. For "1:42" the
        // first character selects counter 1, which must stand at 42 and then moves on.
        for (const auto& m : seen.messages) {
            const int p = m[0] - '0';
            EXPECT_EQ(m.substr(2), std::to_string(next[p]++)) << m;
        }
        EXPECT_GT(seen.batches, 0);
        // A flush waits for the records but does not end the writer, so finish has not run yet.
        EXPECT_EQ(seen.finishes, 0);
    }
    writer.stop();
    // A second stop has no effect; finish must not run again.
    writer.stop();
    EXPECT_EQ(seen.finishes, 1);
    EXPECT_NE(seen.finishedOn, std::this_thread::get_id());  // on the writer thread
}

TEST(QueuedWriterTest, AfterStopPushIsRefusedAndTheRecordStaysWithTheCaller) {
    Seen seen;
    QueuedWriter writer("test-writer", 4, seen.writer(), seen.finisher());
    EXPECT_TRUE(writer.push(record("before")));
    writer.stop();
    // Once the writer has stopped, no callback runs any more, so the fields are read below without
    // the lock.
    writer.waitStopped();
    auto late = record("late");
    // std::move only permits the take-over; a refused push leaves the pointer filled, so the
    // caller can still use the record.
    EXPECT_FALSE(writer.push(std::move(late)));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->message, "late");
    writer.flush();  // returns at once once stopped
    EXPECT_EQ(seen.messages, std::vector<std::string>{"before"});
    EXPECT_EQ(seen.finishes, 1);
}

TEST(QueuedWriterTest, StopBeforeAnyRecordFinishesOnTheCallerWithoutAThread) {
    Seen seen;
    QueuedWriter writer("test-writer", 4, seen.writer(), seen.finisher());
    writer.stop();
    writer.waitStopped();
    EXPECT_EQ(seen.finishes, 1);
    // Nothing was pushed, so there is no writer thread and stop calls finish itself, on the
    // calling thread.
    EXPECT_EQ(seen.finishedOn, std::this_thread::get_id());
    EXPECT_FALSE(writer.push(record("never")));
    EXPECT_EQ(seen.batches, 0);
}
