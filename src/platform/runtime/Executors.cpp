/*
 * Starts the process's threads and ends them in a fixed order: event loops, deadline timer, then
 * the pools. The asio pools are created without threads of their own; named threads attach to them
 * instead, at construction or, for the blocking pool, on first use. Each io_context is run by one
 * thread behind a work guard, so it keeps running while idle. The destructor stops everything
 * before it destroys leftover handlers.
 */
#include "platform/runtime/Executors.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

#include "platform/log/ThreadName.hpp"
#include "platform/threads/DiagScope.hpp"
#include "platform/threads/ThreadRegistry.hpp"

namespace orv::platform {

Executors::Executors() : Executors(Sizes{}) {}

Executors::Executors(Sizes sizes) {
    const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // hardware_concurrency may report 0, which counts as one processor. With 8 processors the
    // automatic size is 7; with 1 it comes to 0 and is raised to 1.
    forkJoinThreads_ = sizes.forkJoin > 0 ? sizes.forkJoin : std::max(1, cpus - 1);
    blockingThreads_ = std::max(1, sizes.blocking);
    workers_ = std::make_unique<boost::asio::thread_pool>(0);
    blocking_ = std::make_unique<boost::asio::thread_pool>(0);
    attach(*workers_, sizes.workers, "executor-thread-");
    // Numbering continues after the attached workers: 16 of those are numbered 0 to 15, so the
    // request workers start at 16.
    requestWorkers_ = std::make_unique<HandoffPool>(sizes.workers, "executor-thread-", std::max(1, sizes.workers));
    // Both pools may never be used by a process: their threads come with their first work.
    forkJoin_ = std::make_unique<HandoffPool>(forkJoinThreads_, "ForkJoinPool.commonPool-worker-", 0,
                                              std::chrono::microseconds(0), HandoffPool::Start::AtFirstTask);
    resizePasswordChecks(sizes.passwordChecks);
    deadlines_ = std::make_unique<boost::asio::io_context>(1);
    deadlineThread_ = std::thread([this] {
        ThreadName::set("deadline-timer");
        auto guard = boost::asio::make_work_guard(*deadlines_);
        deadlines_->run();
    });
    // All loops exist before the first thread starts, because the threads index loops_ and a later
    // push_back could move its storage under them.
    for (int i = 0; i < std::max(1, sizes.eventLoops); ++i) {
        loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    }
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        loopThreads_.emplace_back([this, i] {
            ThreadName::set("eventloop-thread-" + std::to_string(i));
            auto guard = boost::asio::make_work_guard(*loops_[i]);
            loops_[i]->run();
        });
    }
}

void Executors::attach(boost::asio::thread_pool& pool, int n, const std::string& prefix) {
    // Own threads attach to the pools so each has its name before it runs any work.
    for (int i = 0; i < std::max(1, n); ++i)
        poolThreads_.emplace_back([&pool, name = prefix + std::to_string(i)] {
            ThreadName::set(name);
            ThreadRegistry::instance().markPoolThread();
            const DiagScope frame("boost::asio::thread_pool::attach");
            pool.attach();
        });
}

boost::asio::thread_pool& Executors::blocking() {
    std::lock_guard lock(poolThreadsMutex_);
    // After stop() no threads are attached, since nothing would join them; the caller still gets
    // the stopped pool.
    if (!blockingStarted_ && !stopped_) {
        blockingStarted_ = true;
        attach(*blocking_, blockingThreads_, "blocking-thread-");
    }
    return *blocking_;
}

namespace {
// Reaches execution_context::shutdown, which destroys a context's queued handlers.
struct ContextShutdown : boost::asio::execution_context {
    // shutdown is protected in execution_context. Naming it through the derived struct gives
    // access, while the pointer keeps the base's type and so applies to other contexts too.
    static void run(boost::asio::execution_context& c) { (c.*(&ContextShutdown::shutdown))(); }
};
}  // namespace

Executors::~Executors() {
    stop();
    // Handlers still queued hold executors of the other contexts (a strand on the workers, an
    // event loop's counted work): destroy them all while every context still exists, and only
    // then the contexts themselves.
    for (auto& l : loops_) ContextShutdown::run(*l);
    ContextShutdown::run(*deadlines_);
    for (auto* p : {workers_.get(), blocking_.get(), passwordChecks_.get()}) ContextShutdown::run(*p);
    ContextShutdown::run(*requestWorkers_);
    ContextShutdown::run(*forkJoin_);
}

void Executors::resizePasswordChecks(int n) {
    n = std::max(1, n);
    if (passwordChecks_ && static_cast<int>(passwordThreads_.size()) == n) return;
    // The old threads hold a raw pointer to the pool, so they are joined before it is replaced.
    if (passwordChecks_) {
        passwordChecks_->stop();
        for (auto& t : passwordThreads_) t.join();
        passwordThreads_.clear();
    }
    passwordChecks_ = std::make_unique<boost::asio::thread_pool>(0);
    for (int i = 0; i < n; ++i)
        passwordThreads_.emplace_back([pool = passwordChecks_.get(), name = "password-check-" + std::to_string(i)] {
            ThreadName::set(name);
            ThreadRegistry::instance().markPoolThread();
            const DiagScope frame("boost::asio::thread_pool::attach");
            pool->attach();
        });
}

boost::asio::io_context& Executors::nextEventLoop() {
    // The counter only spreads load, so relaxed order is enough. With 20 loops, calls 0 and 20
    // both get loop 0.
    return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void Executors::stop() {
    // Only the first call does the work; a later one returns at once. Call it from outside these
    // threads, because it joins them.
    if (stopped_.exchange(true)) return;
    // Queued work is dropped, not drained.
    for (auto& l : loops_) l->stop();
    for (auto& t : loopThreads_)
        if (t.joinable()) t.join();
    deadlines_->stop();
    if (deadlineThread_.joinable()) deadlineThread_.join();
    requestWorkers_->stop();
    forkJoin_->stop();
    for (auto* p : {workers_.get(), blocking_.get(), passwordChecks_.get()}) p->stop();
    {
        std::lock_guard lock(poolThreadsMutex_);
        for (auto& t : poolThreads_)
            if (t.joinable()) t.join();
    }
    for (auto& t : passwordThreads_)
        if (t.joinable()) t.join();
    for (auto* p : {workers_.get(), blocking_.get(), passwordChecks_.get()}) p->join();
}

}  // namespace orv::platform
