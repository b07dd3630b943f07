#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/log/ConsoleHandler.hpp"
#include "platform/log/Logger.hpp"
#include "support/Files.hpp"

using orv::platform::ConsoleHandler;
using orv::platform::LogRecord;

namespace {

LogRecord record(const std::string& message) {
    LogRecord r;
    r.severity = orv::platform::severity::kInfo;
    r.category = "orv.test";
    r.thread = "t";
    r.message = message;
    return r;
}

// Every producer's lines in the order it published them.
void expectEachProducerInOrder(const std::vector<std::string>& lines, int producers, int perProducer) {
    std::vector<int> next(producers, 0);
    for (const auto& l : lines) {
        const auto at = l.find("(t) p");
        ASSERT_NE(at, std::string::npos) << l;
        const int p = std::stoi(l.substr(at + 5));
        const int n = std::stoi(l.substr(l.find(" n", at) + 2));
        ASSERT_EQ(n, next[p]) << l;
        ++next[p];
    }
    for (int p = 0; p < producers; ++p) EXPECT_EQ(next[p], perProducer) << p;
}

}  // namespace

// The console is a pipe nobody reads at first: the writer stalls, the small queue fills and
// producers wait instead of dropping lines; once read, everything arrives in order.
TEST(ConsoleHandlerTest, FullQueueBlocksProducersAndKeepsTheirOrder) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* out = ::fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    auto handler = std::make_unique<ConsoleHandler>(out, 4);

    constexpr int kProducers = 3;
    constexpr int kLines = 4000;  // far more than a pipe buffers
    std::atomic<int> published{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kLines; ++i) {
                handler->publish(record("p" + std::to_string(p) + " n" + std::to_string(i) + " " + std::string(60, 'x')));
                published.fetch_add(1);
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(published.load(), kProducers * kLines);  // still waiting for room

    std::string received;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
    });
    for (auto& t : producers) t.join();
    handler->close();
    std::fclose(out);  // the reader sees the end
    reader.join();
    ::close(fds[0]);

    const auto lines = orv::test::splitLines(received);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kProducers * kLines));
    expectEachProducerInOrder(lines, kProducers, kLines);
}

TEST(ConsoleHandlerTest, FlushWaitsForThePublishedLinesAndCloseLeavesDirectWrites) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        ConsoleHandler handler(out, 8);
        handler.flush();  // nothing published yet
        for (int i = 0; i < 200; ++i) handler.publish(record("line " + std::to_string(i)));
        handler.flush();
        auto lines = orv::test::splitLines(orv::test::readStream(out));
        ASSERT_EQ(lines.size(), 200u);
        EXPECT_EQ(lines[0].substr(23), " INFO  [orv.test] (t) line 0");
        EXPECT_EQ(lines[199].substr(23), " INFO  [orv.test] (t) line 199");

        handler.close();
        handler.close();
        // Written on this thread at once: there in the stream without a flush of the handler.
        std::fseek(out, 0, SEEK_END);
        handler.publish(record("after close"));
        lines = orv::test::splitLines(orv::test::readStream(out));
        ASSERT_EQ(lines.size(), 201u);
        EXPECT_EQ(lines.back().substr(23), " INFO  [orv.test] (t) after close");
        handler.flush();
    }
    std::fclose(out);
}

// A child forked after the writer thread started has no writer: it writes its own lines directly
// and neither flush nor close waits for the thread that stayed behind.
TEST(ConsoleHandlerTest, ForkedChildWritesDirectly) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ConsoleHandler handler(out, 8);
    handler.publish(record("parent before"));
    handler.flush();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (int i = 0; i < 20; ++i) handler.publish(record("child " + std::to_string(i)));
        handler.flush();
        handler.close();
        handler.publish(record("child after close"));
        std::_Exit(0);
    }
    int status = -1;
    for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the child hung";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    handler.publish(record("parent after"));
    handler.flush();
    const std::string text = orv::test::readStream(out);
    EXPECT_NE(text.find("(t) child 19\n"), std::string::npos) << text;
    EXPECT_NE(text.find("(t) child after close\n"), std::string::npos) << text;
    EXPECT_NE(text.find("(t) parent after\n"), std::string::npos) << text;
    EXPECT_LT(text.find("(t) child 0\n"), text.find("(t) child 19\n"));
    handler.close();
    std::fclose(out);
}
