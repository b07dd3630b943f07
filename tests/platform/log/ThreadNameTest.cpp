/*
 * Checks that thread names belong to one thread each, and that loggers are shared by all threads
 * under their category.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "platform/log/Logger.hpp"
#include "platform/log/ThreadName.hpp"

using orv::platform::ThreadName;

TEST(ThreadNameTest, DefaultsAndNamedThreads) {
    EXPECT_EQ(ThreadName::get(), "main");
    std::string unnamed, named, osName;
    std::thread([&] {
        unnamed = ThreadName::get();
        ThreadName::set("executor-thread-12345");
        named = ThreadName::get();
        // pthread_getname_np needs room for at least 16 bytes, the 15 kept and the closing zero.
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        osName = buf;
    }).join();
    // The rest of a default name is not fixed, so only its start is compared.
    EXPECT_EQ(unnamed.rfind("thread-", 0), 0u) << unnamed;
    EXPECT_EQ(named, "executor-thread-12345");
    EXPECT_EQ(osName, "executor-thread");  // the system keeps 15 bytes
    EXPECT_EQ(ThreadName::get(), "main");
}

TEST(LoggerRegistryTest, SameCategoryGivesTheSameLoggerFromEveryThread) {
    std::vector<const orv::platform::Logger*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] {
            // Registering 200 other categories makes the registry grow while the other threads are
            // looking things up in it.
            for (int k = 0; k < 200; ++k) orv::platform::Logger::get("orv.reg.C" + std::to_string(k));
            seen[i] = &orv::platform::Logger::get("orv.reg.Shared");
        });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(seen[0]->name(), "orv.reg.Shared");
}
