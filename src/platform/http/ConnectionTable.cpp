/*
 * Keeps the open connections under one mutex and decides who gives way when a cap is reached. A
 * connection enters through admit() as waiting, switches between busy() and waiting() with each
 * request, and leaves through remove(). An evicted one stops counting at once but keeps its entry
 * until its session calls remove(), so the counters can be lower than the number of entries.
 */
#include "platform/http/ConnectionTable.hpp"

#include <algorithm>

namespace orv::platform {

using Address = boost::asio::ip::address;

namespace {

ConnectionTable::Admission refused(ConnectionTable::Admission::Outcome why) {
    ConnectionTable::Admission a;
    a.outcome = why;
    return a;
}

}  // namespace

void ConnectionTable::setLimits(Limits limits) {
    std::lock_guard lock(mutex_);
    // A cap of 0 is raised to 1.
    limits_ = {std::max<std::size_t>(1, limits.total), std::max<std::size_t>(1, limits.perPeer)};
}

ConnectionTable::Limits ConnectionTable::limits() const {
    std::lock_guard lock(mutex_);
    return limits_;
}

ConnectionTable::Admission ConnectionTable::admit(const Address& peer, std::weak_ptr<Stream> stream, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Admission a;
    const auto fromPeer = perPeer_.find(peer);
    // The address cap comes first: a peer at its cap replaces one of its own connections, which
    // leaves the total unchanged, so the total needs no check in that case.
    if (fromPeer != perPeer_.end() && fromPeer->second >= limits_.perPeer) {
        const auto victim = longestWaiting(peer);
        if (victim == entries_.end()) return refused(Admission::Outcome::RefusedPeer);
        a.evicted = evict(victim);
    } else if (counted_ >= limits_.total) {
        const auto victim = longestWaiting(std::nullopt);
        if (victim == entries_.end()) return refused(Admission::Outcome::RefusedTotal);
        a.evicted = evict(victim);
    }
    a.id = nextId_++;
    entries_.emplace(a.id, Entry{peer, std::move(stream), now, false});
    ++perPeer_[peer];
    ++counted_;
    return a;
}

void ConnectionTable::waiting(std::uint64_t id, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // An evicted connection is not put back among the waiting ones, as its place has already been
    // given away.
    if (auto it = entries_.find(id); it != entries_.end() && !it->second.evicted) it->second.waitingSince = now;
}

bool ConnectionTable::busy(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    // A request can arrive just as its connection is evicted; the mark set under the lock decides,
    // and the session has to end.
    if (it == entries_.end() || it->second.evicted) return false;
    it->second.waitingSince.reset();
    return true;
}

void ConnectionTable::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // An evicted entry was uncounted in evict(), and doing it again would take a place from
    // another connection.
    if (!it->second.evicted) uncount(it->second);
    entries_.erase(it);
    // Waits for evicted connections too, since their sessions are still running.
    if (entries_.empty()) emptied_.notify_all();
}

std::size_t ConnectionTable::size() const {
    std::lock_guard lock(mutex_);
    return counted_;
}

std::size_t ConnectionTable::sizeFrom(const Address& peer) const {
    std::lock_guard lock(mutex_);
    const auto it = perPeer_.find(peer);
    return it == perPeer_.end() ? 0 : it->second;
}

std::vector<std::shared_ptr<ConnectionTable::Stream>> ConnectionTable::streams() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Stream>> out;
    out.reserve(entries_.size());
    for (const auto& [id, e] : entries_)
        if (auto s = e.stream.lock()) out.push_back(std::move(s));
    return out;
}

bool ConnectionTable::waitUntilEmpty(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return emptied_.wait_for(lock, timeout, [this] { return entries_.empty(); });
}

// Scans every entry. Equal times go to the lower id, which makes the choice independent of the
// map's order: of id 7 waiting since 3, id 4 since 3 and id 1 since 5, id 4 is taken.
ConnectionTable::Entries::iterator ConnectionTable::longestWaiting(const std::optional<Address>& peer) {
    auto best = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& e = it->second;
        if (e.evicted || !e.waitingSince || (peer && e.peer != *peer)) continue;
        if (best == entries_.end() || *e.waitingSince < *best->second.waitingSince ||
            (*e.waitingSince == *best->second.waitingSince && it->first < best->first))
            best = it;
    }
    return best;
}

std::shared_ptr<ConnectionTable::Stream> ConnectionTable::evict(Entries::iterator it) {
    it->second.evicted = true;
    uncount(it->second);
    return it->second.stream.lock();
}

void ConnectionTable::uncount(const Entry& e) {
    --counted_;
    const auto it = perPeer_.find(e.peer);
    // Dropping an address at zero keeps the map from growing with every peer ever seen.
    if (it != perPeer_.end() && --it->second == 0) perPeer_.erase(it);
}

}  // namespace orv::platform
