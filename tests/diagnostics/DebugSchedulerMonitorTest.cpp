// The monitors on snapshots the test makes up: which threads count, what is listed, how much.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/DebugScheduler.hpp"
#include "diagnostics/SyntheticThreads.hpp"
#include "platform/log/ThreadName.hpp"
#include "support/ControllerFixtures.hpp"
#include "support/LogCapture.hpp"

namespace orv::diagnostics_test {
namespace {

using diagnostics::DebugScheduler;
using Snapshots = std::vector<std::vector<ThreadInfo>>;

// The DebugScheduler's own lines at DEBUG since `mark`.
std::vector<std::string> debugLines(const test::LogCapture& logs, std::size_t mark) {
    std::vector<std::string> out;
    // Keeps the order in which the lines were written, since the tests compare whole lists.
    for (const auto& l : logs.since(mark))
        if (l.level == "DEBUG") out.push_back(l.message);
    return out;
}

// The lines expected for a made-up stack of n frames, outermost index last: for n = 2 they end in
// Unit0::step0(Unit.cpp:1) and Unit1::step1(Unit.cpp:2). They must stay in step with the frames
// that thread() makes up.
std::vector<std::string> frameLines(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back("  orv::test::Unit" + std::to_string(i) + "::step" + std::to_string(i) +
                      "(Unit.cpp:" + std::to_string(i + 1) + ")");
    return out;
}

// Joins the parts in the order given; an empty part adds nothing.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Makes n threads in one state, numbered from 0: the prefix "executor-thread-" with n = 3 gives
// executor-thread-0 to executor-thread-2.
std::vector<ThreadInfo> pool(const std::string& prefix, int n, ThreadState state, int frames = 1) {
    std::vector<ThreadInfo> out;
    for (int i = 0; i < n; ++i) out.push_back(thread(prefix + std::to_string(i), state, frames));
    return out;
}

class DebugSchedulerMonitorTest : public ::testing::Test {
protected:
    // The order matters: the path is built from the config, and the scheduler from the path and
    // the made-up threads, so each must be declared before what uses it.
    test::LogCapture logs_;
    test::TestConfig config_{{}};
    test::CommandPath path_{config_.config()};
    SyntheticThreads threads_;
    DebugScheduler scheduler_{path_.provider, path_.executors, threads_};
    // The monitors put the name of the calling thread in brackets before some lines. The tests
    // call them on the thread that built the fixture, so this name fits.
    const std::string me_ = platform::ThreadName::get();
};

struct Case {
    const char* name;
    bool census;  // monitorThreads, else monitorEventLoops
    // The readings handed out in turn, as a monitor takes a new one for each of its steps. A case
    // with a single entry has it serve all the steps.
    Snapshots snapshots;
    std::vector<std::string> deadlocked;
    // All the DEBUG lines of the run in order, so an extra line fails the case just as a missing
    // one does.
    std::vector<std::string> expected;
};

TEST_F(DebugSchedulerMonitorTest, WritesExactlyTheLinesOfEachCase) {
    const std::string loops = "=== MONITORING EVENT LOOPS ===";
    const std::string status = "[" + me_ + "] Event loops status:";
    const std::string census = "=== MONITORING THREADS STATES ===";
    const std::string counts = "[" + me_ + "] Threads: 40/52 (current/peak)";
    // The thread counts are set apart from the snapshots, so the census cases show 40/52 even
    // where the snapshot is empty.
    threads_.setCounts(40, 52);

    // Only the first thread counts as blocked here: the second is in a timed wait, the third is
    // running, and the last is not an event loop. The blocked count is therefore 1.
    const std::vector<ThreadInfo> mixedLoops = {
        thread("eventloop-thread-0", ThreadState::WAITING, 2), thread("eventloop-thread-1", ThreadState::TIMED_WAITING, 2),
        thread("eventloop-thread-2", ThreadState::RUNNABLE, 2), thread("executor-thread-0", ThreadState::WAITING, 2)};
    // Three executor and two fork-join threads make the 5 that count as blocked. The state totals
    // cover all eight threads: 3 + 1 = 4 WAITING, 2 + 1 = 3 TIMED_WAITING and 1 RUNNABLE.
    std::vector<ThreadInfo> fiveWaiting = pool("executor-thread-", 3, ThreadState::WAITING);
    for (auto& t : pool("ForkJoinPool.commonPool-worker-", 2, ThreadState::TIMED_WAITING)) fiveWaiting.push_back(t);
    fiveWaiting.push_back(thread("eventloop-thread-0", ThreadState::WAITING));  // not a pool thread
    fiveWaiting.push_back(thread("executor-thread-9", ThreadState::RUNNABLE));  // not waiting
    fiveWaiting.push_back(thread("ConfigWatcher", ThreadState::TIMED_WAITING));  // no group
    // One more waiting pool thread passes the limit: at 5 only the count is written, at 6 a sample
    // of three follows. The new thread stands last, so the sample, taken in snapshot order, stops
    // before reaching it.
    std::vector<ThreadInfo> sixWaiting = fiveWaiting;
    sixWaiting.push_back(thread("blocking-thread-4", ThreadState::WAITING, 12));

    // The cases with three snapshots show which step reads which. In the event-loop check the
    // first gives the status lines, the second the blocked count (2) and the third the listing
    // (one thread). In the census the first gives the states (none), the second the count (6) and
    // the third the sample. Stacks are cut at 20 frames in the event-loop listing and at 10 in the
    // sample, so the 12 frames of blocking-thread-4 give 10 lines.
    const std::vector<Case> cases = {
        {"a waiting event loop is listed, timed-waiting and runnable ones are not",
         false,
         {mixedLoops},
         {},
         concat({{loops, status, "  eventloop-thread-0: [WAITING]", "  eventloop-thread-1: [TIMED_WAITING]",
                  "  eventloop-thread-2: [RUNNABLE]", "EVENT LOOPS BLOCKED: 1", "BLOCKED: eventloop-thread-0 - WAITING"},
                 frameLines(2)})},
        {"threads of one name are grouped in snapshot order",
         false,
         {{thread("eventloop-thread-0", ThreadState::RUNNABLE), thread("eventloop-thread-0", ThreadState::TIMED_WAITING)}},
         {},
         {loops, status, "  eventloop-thread-0: [RUNNABLE, TIMED_WAITING]"}},
        {"7 frames give 7 lines",
         false,
         {{thread("eventloop-thread-3", ThreadState::BLOCKED, 7)}},
         {},
         concat({{loops, status, "  eventloop-thread-3: [BLOCKED]", "EVENT LOOPS BLOCKED: 1",
                  "BLOCKED: eventloop-thread-3 - BLOCKED"},
                 frameLines(7)})},
        {"50 frames give 20 lines",
         false,
         {{thread("eventloop-thread-3", ThreadState::NEW, 50)}},
         {},
         concat(
             {{loops, status, "  eventloop-thread-3: [NEW]", "EVENT LOOPS BLOCKED: 1", "BLOCKED: eventloop-thread-3 - NEW"},
              frameLines(20)})},
        {"no event loops give two lines",
         false,
         {{thread("executor-thread-0", ThreadState::WAITING, 3)}},
         {},
         {loops, status}},
        {"an empty stack gives the header only",
         false,
         {{thread("eventloop-thread-5", ThreadState::TERMINATED, 0)}},
         {},
         {loops, status, "  eventloop-thread-5: [TERMINATED]", "EVENT LOOPS BLOCKED: 1",
          "BLOCKED: eventloop-thread-5 - TERMINATED"}},
        {"each step of the check reads its own snapshot",
         false,
         {{thread("eventloop-thread-0", ThreadState::RUNNABLE)},
          {thread("eventloop-thread-0", ThreadState::WAITING), thread("eventloop-thread-1", ThreadState::WAITING)},
          {thread("eventloop-thread-1", ThreadState::WAITING, 1)}},
         {},
         concat({{loops, status, "  eventloop-thread-0: [RUNNABLE]", "EVENT LOOPS BLOCKED: 2",
                  "BLOCKED: eventloop-thread-1 - WAITING"},
                 frameLines(1)})},
        {"5 waiting pool threads give the count and no sample",
         true,
         {fiveWaiting},
         {},
         {census, counts, "Thread states:", "  RUNNABLE: 1", "  WAITING: 4", "  TIMED_WAITING: 3",
          "WARNING : Workers/Executors blocked: 5"}},
        {"6 waiting pool threads give the sample of 3",
         true,
         {sixWaiting},
         {},
         concat({{census, counts, "Thread states:", "  RUNNABLE: 1", "  WAITING: 5", "  TIMED_WAITING: 3",
                  "WARNING : Workers/Executors blocked: 6",
                  "=== BLOCKED THREADS SAMPLE ===", "Thread: executor-thread-0 - WAITING"},
                 frameLines(1),
                 {"Thread: executor-thread-1 - WAITING"},
                 frameLines(1),
                 {"Thread: executor-thread-2 - WAITING"},
                 frameLines(1)})},
        {"the sample lists its own snapshot, 10 frames at most",
         true,
         {{}, sixWaiting, {thread("blocking-thread-4", ThreadState::WAITING, 12)}},
         {},
         concat({{census, counts, "Thread states:", "WARNING : Workers/Executors blocked: 6",
                  "=== BLOCKED THREADS SAMPLE ===", "Thread: blocking-thread-4 - WAITING"},
                 frameLines(10)})},
        {"no waiting pool thread still gives the count line",
         true,
         {{thread("executor-thread-0", ThreadState::RUNNABLE)}},
         {},
         {census, counts, "Thread states:", "  RUNNABLE: 1", "WARNING : Workers/Executors blocked: 0"}},
        {"a deadlock is reported",
         true,
         {{}},
         {"a", "b"},
         {census, counts, "DEADLOCK DETECTED!", "Thread states:", "WARNING : Workers/Executors blocked: 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        threads_.script(c.snapshots);
        // Set for every case, also when empty, so that the names of one case do not carry over
        // into the next.
        threads_.setDeadlocked(c.deadlocked);
        const auto mark = logs_.mark();
        if (c.census) scheduler_.monitorThreads();
        else scheduler_.monitorEventLoops();
        EXPECT_EQ(debugLines(logs_, mark), c.expected);
    }
}

TEST_F(DebugSchedulerMonitorTest, ConcurrentHeartbeatsNeverRepeatANumber) {
    const auto mark = logs_.mark();
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t)
        callers.emplace_back([this] {
            // Eight threads with 50 calls each make the 400 numbers checked below.
            for (int i = 0; i < 50; ++i) scheduler_.increment();
        });
    for (auto& t : callers) t.join();
    std::set<int> numbers;
    int lines = 0;
    for (const auto& m : debugLines(logs_, mark)) {
        const auto at = m.find("] Heavy is the CRON #");
        ASSERT_NE(at, std::string::npos) << m;
        // The search text is 21 characters long and at is the position of its bracket, so at + 21
        // is the first digit.
        numbers.insert(std::stoi(m.substr(at + 21)));
        ++lines;
    }
    EXPECT_EQ(lines, 400);
    // The set drops repeats, so 400 lines with 400 different numbers mean that none came twice.
    // With 1 as the lowest and 400 as the highest, none was skipped either.
    ASSERT_EQ(numbers.size(), 400u);
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), 400);
}

TEST_F(DebugSchedulerMonitorTest, FirstHeartbeatNamesItsThreadAndWritesOne) {
    const auto mark = logs_.mark();
    scheduler_.increment();
    scheduler_.increment();
    // The numbering belongs to the scheduler object and starts at 1; the fixture makes a new one
    // for each test.
    EXPECT_EQ(debugLines(logs_, mark),
              (std::vector<std::string>{"[" + me_ + "] Heavy is the CRON #1", "[" + me_ + "] Heavy is the CRON #2"}));
}

TEST(DebugSchedulerQuietTest, AboveDebugTheMonitorsStillReadButWriteNothing) {
    test::LogCapture logs;
    test::TestConfig config({}, boost::json::object{{"appLogLevel", "WARN"}});
    test::CommandPath path(config.config());
    SyntheticThreads threads;
    DebugScheduler scheduler(path.provider, path.executors, threads);
    // Eight waiting pool threads are more than five, so the census goes on to its sample step and
    // takes the third snapshot too.
    threads.script({pool("executor-thread-", 8, ThreadState::WAITING, 3)});
    const auto mark = logs.mark();
    scheduler.monitorThreads();
    scheduler.monitorEventLoops();
    scheduler.increment();
    // Census: two snapshots and the sample's; event-loop check: at least the first two.
    EXPECT_GE(threads.calls(), 5);
    EXPECT_TRUE(logs.since(mark).empty()) << logs.text();
}

}  // namespace
}  // namespace orv::diagnostics_test
