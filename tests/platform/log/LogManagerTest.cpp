/*
 * Drives the real logging path from Logger through the category levels and handler levels to the
 * log file and the console, and reads both back. The fixture sets the manager up anew for each
 * test, since levels and handlers are shared by the whole process. The tests cover line formats,
 * level inheritance, shutdown, a full queue, and level or handler changes while other threads log.
 * Output is read after a flush or a shutdown, because records pass through a queue first.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "LogFixture.hpp"
#include "platform/log/LogManager.hpp"
#include "platform/log/Logger.hpp"
#include "platform/log/ThreadName.hpp"

using orv::platform::Logger;
using orv::platform::LogManager;
namespace sev = orv::platform::severity;

namespace {
bool looksLikeTimestamp(const std::string& s) {
    // yyyy-MM-dd HH:mm:ss,SSS
    const std::string shape = "dddd-dd-dd dd:dd:dd,ddd";
    // Only the start of the string has to fit the shape, so whole log lines can be passed in.
    if (s.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // A 'd' in the shape stands for any digit, any other character for itself. The cast is
        // needed because isdigit is undefined for negative char values.
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
    }
    return true;
}
}  // namespace

class LogManagerTest : public orv::test::LogFixture {};

TEST_F(LogManagerTest, FileAndConsoleLinesHaveTheirFormats) {
    // The lines are logged on a thread of their own, so the name set there does not stick to the
    // main thread, which another test expects to be called "main".
    std::thread([] {
        orv::platform::ThreadName::set("executor-thread-7");
        Logger::get("orv.core.AppConfig").info("[Config] Loaded {} controllers", 3);
        Logger::get("orv.controllers.ApiV2Service").warnEx(std::runtime_error("timed out"), "Call to {} failed", "10.0.0.5");
    }).join();
    const auto file = orv::test::splitLines(fileText());
    ASSERT_EQ(file.size(), 2u);
    EXPECT_TRUE(looksLikeTimestamp(file[0])) << file[0];
    EXPECT_EQ(file[0].substr(23), " INFO  [orv.cor.AppConfig] [Config] Loaded 3 controllers");
    EXPECT_EQ(file[1].substr(23), " WARN  [orv.con.ApiV2Service] Call to 10.0.0.5 failed: std::runtime_error: timed out");

    const auto console = orv::test::splitLines(consoleText());
    ASSERT_EQ(console.size(), 2u);
    EXPECT_TRUE(looksLikeTimestamp(console[0]));
    EXPECT_EQ(console[0].substr(23), " INFO  [orv.cor.AppConfig] (executor-thread-7) [Config] Loaded 3 controllers");
    EXPECT_EQ(console[1].substr(23),
              " WARN  [orv.con.ApiV2Service] (executor-thread-7) Call to 10.0.0.5 failed: std::runtime_error: timed out");
}

// The root lets INFO and above through, while "orv" and the categories below it start at DEBUG.
TEST_F(LogManagerTest, StartLevelsAreRootInfoAndBridgeDebug) {
    EXPECT_EQ(LogManager::rootLevel(), sev::kInfo);
    EXPECT_EQ(LogManager::categoryLevel("orv"), sev::kDebug);
    EXPECT_EQ(LogManager::fileLevel(), sev::kAll);
    EXPECT_TRUE(Logger::get("orv.core.AppConfig").isEnabled(sev::kDebug));
    EXPECT_FALSE(Logger::get("orv.core.AppConfig").isEnabled(sev::kTrace));
    EXPECT_FALSE(Logger::get("io.http").isEnabled(sev::kDebug));
    EXPECT_TRUE(Logger::get("io.http").isEnabled(sev::kInfo));
    EXPECT_FALSE(Logger::get("orvx.Other").isEnabled(sev::kDebug));  // not below "orv"
    Logger::get("io.http").debug("hidden");
    Logger::get("orv.x").debug("shown");
    // Exactly one line may arrive: "io.http" falls under the root's INFO, "orv.x" under the DEBUG
    // of "orv".
    EXPECT_EQ(bodies(fileText()), std::vector<std::string>{"DEBUG [orv.x] shown"});
}

TEST_F(LogManagerTest, EffectiveLevelIsTheNearestAncestorsAndFollowsChanges) {
    const Logger& app = Logger::get("orv.core.AppConfig");
    const Logger& other = Logger::get("orv.controllers.ApiV2Service");
    // Asking twice for a category returns the same object, so the references taken above follow
    // the level changes below.
    EXPECT_EQ(&app, &Logger::get("orv.core.AppConfig"));
    EXPECT_TRUE(app.isEnabled(sev::kDebug));
    LogManager::setCategoryLevel("orv.core", sev::kWarn);
    EXPECT_FALSE(app.isEnabled(sev::kInfo));
    EXPECT_TRUE(app.isEnabled(sev::kWarn));
    // A level on "orv.core" does not touch its sibling "orv.controllers", which still takes DEBUG
    // from "orv".
    EXPECT_TRUE(other.isEnabled(sev::kDebug));
    LogManager::setCategoryLevel("orv", sev::kError);
    EXPECT_FALSE(other.isEnabled(sev::kWarn));
    EXPECT_TRUE(app.isEnabled(sev::kWarn));  // own ancestor "orv.core" still decides
    // kOff on the category itself outranks the WARN of "orv.core" and holds back even FATAL.
    LogManager::setCategoryLevel("orv.core.AppConfig", sev::kOff);
    EXPECT_FALSE(app.isEnabled(sev::kFatal));
    // The root level decides only where no nearer ancestor has one: "io.http" opens up, while
    // "orv.controllers" stays at the ERROR of "orv".
    LogManager::setRootLevel(sev::kAll);
    EXPECT_TRUE(Logger::get("io.http").isEnabled(sev::kFinest));
    EXPECT_FALSE(other.isEnabled(sev::kWarn));
}

// Both records pass the category level; the file handler then drops the warning, while the console
// still shows two lines.
TEST_F(LogManagerTest, HandlerLevelBoundsItsOutputOnly) {
    LogManager::setFileLevel(sev::kError);
    Logger::get("orv.a").warn("warn line");
    Logger::get("orv.a").error("error line");
    EXPECT_EQ(bodies(fileText()), std::vector<std::string>{"ERROR [orv.a] error line"});
    EXPECT_EQ(orv::test::splitLines(consoleText()).size(), 2u);
}

TEST_F(LogManagerTest, ShutdownWritesQueuedRecordsAndKeepsTheConsole) {
    // 2000 lines are about four times the queue capacity of 512, so some may still be waiting when
    // shutdown is called.
    for (int i = 0; i < 2000; ++i) Logger::get("orv.a").info("line {}", i);
    LogManager::shutdown();
    // The file is read directly, without a flush, because shutdown alone has to have written every
    // queued line.
    EXPECT_EQ(orv::test::splitLines(orv::test::readFile(dir_.path() / "orventis-bridge.log")).size(), 2000u);
    EXPECT_TRUE(LogManager::logFile().empty());
    // After shutdown there is no log file, but a record still has to reach the console.
    Logger::get("orv.a").info("after");
    const auto console = orv::test::splitLines(consoleText());
    EXPECT_EQ(console.back().substr(24), "INFO  [orv.a] (main) after");
}

class LogManagerSmallQueueTest : public orv::test::LogFixture {
protected:
    // Room for two records makes the producers below run into a full queue.
    std::size_t queueCapacity() const override { return 2; }
};

TEST_F(LogManagerSmallQueueTest, FullQueueBlocksProducersAndLosesNothing) {
    constexpr int kThreads = 12;
    constexpr int kLines = 800;
    // With the console off, the load goes to the file alone, and its lines can be counted there.
    LogManager::setConsoleLevel(sev::kOff);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Each thread logs under its own category, and the message carries thread and line
            // number, so all 9600 messages (12 times 800) differ.
            const Logger& log = Logger::get("orv.load.T" + std::to_string(t));
            for (int i = 0; i < kLines; ++i) log.info("t{} n{}", t, i);
        });
    for (auto& th : threads) th.join();
    std::set<std::string> seen;
    // Cuts the level and category off: "INFO  [orv.loa.T3] t3 n5" becomes "t3 n5". The set ignores
    // order, since threads may interleave freely.
    for (const auto& b : bodies(fileText())) seen.insert(b.substr(b.find("] ") + 2));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; i += 97) EXPECT_TRUE(seen.count("t" + std::to_string(t) + " n" + std::to_string(i)));
}

// The value of this test lies mostly in running: four threads look up and use one category while
// its level flips 2000 times.
TEST_F(LogManagerTest, LevelChangesWhileOtherThreadsLog) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&stop] {
            while (!stop.load()) Logger::get("orv.race.X").debug("x");
        });
    for (int i = 0; i < 2000; ++i) LogManager::setCategoryLevel("orv.race", i % 2 ? sev::kDebug : sev::kInfo);
    // The loop ends on an odd number and so on DEBUG; INFO is set once more to give the last check
    // a known state.
    LogManager::setCategoryLevel("orv.race", sev::kInfo);
    // Stopping only now keeps the other threads logging through the last change as well.
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_FALSE(Logger::get("orv.race.X").isEnabled(sev::kDebug));
}

// A thread that has logged keeps no stale handlers: after the handlers are set up anew, its next
// line goes to the new ones only, and lines of both categories keep their short forms.
TEST_F(LogManagerTest, ThreadThatLoggedBeforeWritesToHandlersSetUpAfter) {
    std::mutex m;
    std::condition_variable cv;
    // Passes the turn between the threads: 1 means the worker has logged its first lines, 2 that
    // the new handlers are in place.
    int step = 0;
    std::thread worker([&] {
        Logger::get("orv.alpha.One").info("before");
        Logger::get("orv.beta.Two").info("before too");
        {
            std::unique_lock lock(m);
            step = 1;
            cv.notify_all();
            // The condition is tested under the lock, so neither a spurious wake-up nor an early
            // notify lets the worker continue too soon.
            cv.wait(lock, [&] { return step == 2; });
        }
        Logger::get("orv.alpha.One").info("after");
        Logger::get("orv.beta.Two").info("after too");
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return step == 1; });
    }
    // The flush inside this call brings the worker's first two lines into the old console before
    // the handlers change.
    const std::string first = consoleText();
    EXPECT_NE(first.find("[orv.alp.One] ("), std::string::npos) << first;
    EXPECT_NE(first.find("before too"), std::string::npos);
    std::FILE* second = std::tmpfile();
    ASSERT_NE(second, nullptr);
    orv::test::TempDir dir{"orv-log2"};
    LogManager::Options o;
    o.directory = dir.path();
    o.consoleStream = second;
    // init is called while the first setup is still active and the worker thread is alive, which
    // is the case under test.
    LogManager::init(o);
    {
        std::lock_guard lock(m);
        step = 2;
        cv.notify_all();
    }
    worker.join();
    LogManager::flush();
    const std::string next = orv::test::readStream(second);
    EXPECT_NE(next.find("INFO  [orv.alp.One] ("), std::string::npos) << next;
    EXPECT_NE(next.find(") after\n"), std::string::npos) << next;
    EXPECT_NE(next.find("INFO  [orv.bet.Two] ("), std::string::npos) << next;
    EXPECT_NE(next.find(") after too\n"), std::string::npos) << next;
    // The early lines must not show up in the new console, nor, as the next check asks, the late
    // ones in the old console.
    EXPECT_EQ(next.find("before"), std::string::npos) << next;
    EXPECT_EQ(consoleText().find("after"), std::string::npos);
    const std::string file = orv::test::readFile(dir.path() / "orventis-bridge.log");
    EXPECT_NE(file.find("INFO  [orv.alp.One] after\n"), std::string::npos) << file;
    LogManager::shutdown();
    // Moves the manager back to its default console, as TearDown does, before the second stream is
    // closed.
    LogManager::Options plain;
    plain.file = false;
    LogManager::init(plain);
    std::fclose(second);
}
