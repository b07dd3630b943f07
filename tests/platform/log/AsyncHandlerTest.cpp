#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/log/AsyncHandler.hpp"
#include "platform/log/Logger.hpp"
#include "platform/log/RotatingFileSink.hpp"
#include "support/Files.hpp"
#include "support/TempDir.hpp"

using orv::platform::AsyncHandler;
using orv::platform::LogRecord;
using orv::platform::RotatingFileSink;

// The log file is a pipe nobody reads at first: the writer thread stalls, the queue fills, and the
// producer must wait instead of dropping records.
TEST(AsyncHandlerTest, FullQueueBlocksTheProducerUntilTheWriterCatchesUp) {
    orv::test::TempDir dir;
    const auto fifo = dir.path() / "pipe.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int rfd = -1;
    std::thread opener([&] { rfd = ::open(fifo.c_str(), O_RDONLY); });
    AsyncHandler handler(std::make_unique<RotatingFileSink>(fifo, 1ull << 40, 3), 4);
    opener.join();
    ASSERT_GE(rfd, 0);

    constexpr int kTotal = 10000;  // about 1 MB, far more than a pipe buffers
    std::atomic<int> published{0};
    std::thread producer([&] {
        for (int i = 0; i < kTotal; ++i) {
            LogRecord r;
            r.severity = orv::platform::severity::kInfo;
            r.category = "orv.test";
            r.message = "record " + std::to_string(i) + " " + std::string(60, 'x');
            handler.publish(r);
            published.fetch_add(1);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(published.load(), kTotal);  // still waiting for room

    std::string received;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(rfd, buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
    });
    producer.join();
    handler.close();  // closes the write end: the reader sees the end
    reader.join();
    ::close(rfd);

    const auto lines = orv::test::splitLines(received);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTotal));
    for (int i = 0; i < kTotal; i += 499)
        EXPECT_NE(lines[i].find("] record " + std::to_string(i) + " "), std::string::npos) << lines[i];
}

TEST(AsyncHandlerTest, FlushReturnsOnceEverythingIsInTheFile) {
    orv::test::TempDir dir;
    AsyncHandler handler(std::make_unique<RotatingFileSink>(dir.path() / "a.log"), 8);
    for (int i = 0; i < 100; ++i) {
        LogRecord r;
        r.severity = orv::platform::severity::kWarn;
        r.category = "io.http";
        r.message = std::to_string(i);
        handler.publish(r);
    }
    handler.flush();
    const auto lines = orv::test::splitLines(orv::test::readFile(dir.path() / "a.log"));
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines[99].substr(23), " WARN  [io.http] 99");
    handler.close();
    handler.close();
    handler.flush();  // after close: returns at once
}
