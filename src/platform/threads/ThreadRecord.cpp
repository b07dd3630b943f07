/*
 * Keeps the marked frames of one thread in fixed slots and turns them into text for snapshots.
 * push() and pop() run on the owning thread and bracket each change with two steps of version_,
 * odd during the change and even after it. frames() copies the slots from any thread without a
 * lock, and keeps the copy only if version_ was even and did not move meanwhile. The copied sites
 * then go through cachedDescription(), which calls describe() once per distinct site.
 */
#include "platform/threads/ThreadRecord.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>

#include <unistd.h>

#include "platform/threads/ProcTasks.hpp"

namespace orv::platform {

namespace {

// "void orv::core::AppConfig::update(const Edit&)" -> "orv::core::AppConfig::update": the text
// before the parameter list, without the return type.
std::string qualifiedFromSignature(std::string_view sig) {
    int depth = 0;
    std::size_t open = sig.size();
    std::size_t nameStart = 0;
    for (std::size_t i = 0; i < sig.size(); ++i) {
        const char c = sig[i];
        // Spaces and parentheses inside brackets are passed over, so "std::map<int, int> ns::f()"
        // gives "ns::f".
        if (c == '<' || c == '[') ++depth;
        else if ((c == '>' || c == ']') && depth > 0) --depth;
        else if (depth == 0 && c == ' ') nameStart = i + 1;
        else if (depth == 0 && c == '(') {
            open = i;
            break;
        }
    }
    if (nameStart > open) nameStart = 0;
    return std::string(sig.substr(nameStart, open - nameStart));
}

// Position of the last "::" outside template brackets, or npos.
std::size_t lastScope(std::string_view q) {
    int depth = 0;
    std::size_t at = std::string_view::npos;
    for (std::size_t i = 0; i + 1 < q.size(); ++i) {
        const char c = q[i];
        if (c == '<' || c == '(') ++depth;
        else if ((c == '>' || c == ')') && depth > 0) --depth;
        else if (depth == 0 && c == ':' && q[i + 1] == ':') at = i;
    }
    return at;
}

}  // namespace

// The descriptor is opened once, and only for a pool thread; other threads hold -1, for which
// kernelWaitState() gives nothing.
ThreadRecord::ThreadRecord(std::string name, long tid, bool poolThread)
    : name_(std::move(name)),
      tid_(tid),
      poolThread_(poolThread),
      syscallFd_(poolThread ? ProcTasks::openSyscallFile(tid) : -1) {}

ThreadRecord::~ThreadRecord() {
    if (syscallFd_ >= 0) ::close(syscallFd_);
}

std::optional<ThreadState> ThreadRecord::kernelWaitState() const { return ProcTasks::waitStateAt(syscallFd_); }

void ThreadRecord::push(const Site& site) {
    const int d = depth_.load(std::memory_order_relaxed);
    const std::uint32_t v = version_.load(std::memory_order_relaxed);
    version_.store(v + 1, std::memory_order_relaxed);
    // Keeps the slot stores below from becoming visible ahead of the odd version: a reader that
    // picks up a new slot value then also finds that version_ has moved.
    std::atomic_thread_fence(std::memory_order_release);
    // With 32 frames kept, the 33rd only raises depth_ to 33, and its pop() brings it back to 32,
    // leaving the outer frames intact.
    if (d < kMaxFrames) {
        Slot& s = slots_[static_cast<std::size_t>(d)];
        s.qualifiedName.store(site.qualifiedName, std::memory_order_relaxed);
        s.function.store(site.function, std::memory_order_relaxed);
        s.file.store(site.file, std::memory_order_relaxed);
        s.line.store(site.line, std::memory_order_relaxed);
    }
    depth_.store(d + 1, std::memory_order_relaxed);
    version_.store(v + 2, std::memory_order_release);
}

void ThreadRecord::pop() {
    const std::uint32_t v = version_.load(std::memory_order_relaxed);
    version_.store(v + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    depth_.store(std::max(0, depth_.load(std::memory_order_relaxed) - 1), std::memory_order_relaxed);
    version_.store(v + 2, std::memory_order_release);
}

std::vector<StackFrame> ThreadRecord::frames() const {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::uint32_t before = version_.load(std::memory_order_acquire);
        if (before & 1u) continue;
        const int d = std::min(depth_.load(std::memory_order_relaxed), kMaxFrames);
        std::vector<Site> sites(static_cast<std::size_t>(d));
        for (int i = 0; i < d; ++i) {
            const Slot& s = slots_[static_cast<std::size_t>(i)];
            sites[static_cast<std::size_t>(i)] =
                Site{s.qualifiedName.load(std::memory_order_relaxed), s.function.load(std::memory_order_relaxed),
                     s.file.load(std::memory_order_relaxed), s.line.load(std::memory_order_relaxed)};
        }
        // Orders the slot loads before the second look at version_; without it that look could
        // happen early and a half-changed copy be accepted.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (version_.load(std::memory_order_relaxed) != before) continue;
        std::vector<StackFrame> out;
        out.reserve(sites.size());
        // Slots run from the outermost frame inwards, so they are walked backwards. The text is
        // built only after the check, so it does not lengthen the time in which a change forces
        // another attempt.
        for (auto it = sites.rbegin(); it != sites.rend(); ++it) out.push_back(cachedDescription(*it));
        return out;
    }
    return {};
}

const StackFrame& ThreadRecord::cachedDescription(const Site& site) {
    // Sites are static texts, so one description per site serves every snapshot.
    static std::mutex mutex;
    static std::map<std::tuple<const char*, const char*, const char*, std::uint32_t>, StackFrame> cache;
    std::lock_guard lock(mutex);
    // The key compares the pointers, not the texts behind them.
    const auto key = std::make_tuple(site.qualifiedName, site.function, site.file, site.line);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, describe(site)).first;
    // The reference stays valid after the lock is released: a std::map does not move its nodes,
    // and nothing here erases one.
    return it->second;
}

StackFrame ThreadRecord::describe(const Site& site) {
    const std::string qualified =
        site.qualifiedName ? std::string(site.qualifiedName) : qualifiedFromSignature(site.function ? site.function : "");
    StackFrame f;
    const std::size_t scope = lastScope(qualified);
    if (scope == std::string_view::npos) {
        f.functionName = qualified;
    } else {
        // For "orv::core::AppConfig::update" scope is 20: the class is the first 20 characters and
        // the function starts at 22, past the "::".
        f.className = qualified.substr(0, scope);
        f.functionName = qualified.substr(scope + 2);
    }
    std::string_view file = site.file ? site.file : "";
    // "src/core/AppConfig.cpp" becomes "AppConfig.cpp"; a name without a slash stays as it is.
    if (const auto slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    f.text = qualified + "(" + std::string(file.empty() ? "Unknown Source" : file);
    if (site.line > 0) f.text += ":" + std::to_string(site.line);
    f.text += ")";
    return f;
}

}  // namespace orv::platform
