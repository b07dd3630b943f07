/*
 * Finds instances of one service type through one network interface and hands each to a handler
 * once its SRV record and an address of the SRV target are known. The session sends a PTR query,
 * repeats it once, and drains the socket whenever it is readable. Records go into maps that are
 * matched after each message, while a timer asks for what is still lacking. Pending callbacks keep
 * the session alive, and closed_ tells them to stop. The state has no lock, so calls and callbacks
 * must not overlap.
 */
#include "platform/net/MdnsBrowser.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "platform/log/Logger.hpp"
#include "platform/net/DnsMessage.hpp"

namespace orv::platform {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

const Logger& log() {
    static const Logger& l = Logger::get("orv.platform.MdnsBrowser");
    return l;
}

// Bounds against a flood of announcements: what does not fit is not read.
constexpr std::size_t kMaxInstances = 256;
// Applies to the SRV, TXT and host maps separately.
constexpr std::size_t kMaxCachedNames = 1024;
constexpr std::size_t kMaxAddressesPerHost = 16;
constexpr std::size_t kMaxDatagram = 9000;  // RFC 6762 section 17
// Lets other work on the executor run during a flood; what is left stays queued in the socket for
// the next wait.
constexpr int kMaxDatagramsPerWakeup = 64;
constexpr std::size_t kMaxQuestionsPerQuery = 32;

void setInt(int fd, int level, int option, int value, const char* what) {
    if (::setsockopt(fd, level, option, &value, sizeof value) != 0)
        throw std::system_error(errno, std::generic_category(), what);
}

// Names compare without ASCII case: the key of a name is its labels, lower-cased and
// length-prefixed (labels may hold dots).
std::string keyOf(const DnsMessage::Name& n) {
    std::string k;
    for (const auto& l : n) {
        k.push_back(static_cast<char>(l.size()));
        for (char c : l) k.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return k;
}

}  // namespace

asio::ip::address_v4 MdnsBrowser::group() { return asio::ip::make_address_v4("224.0.0.251"); }

udp::socket MdnsBrowser::openSocket(const asio::any_io_executor& executor, const NetworkInterfaces::Ipv4Address& local) {
    udp::socket s(executor);
    s.open(udp::v4());
    const int fd = s.native_handle();
    // Has to come before bind(), as another mDNS program on this host may already hold the port.
    s.set_option(asio::socket_base::reuse_address(true));
    const std::string& device = local.deviceName;
    // A failed device bind is not fatal: cameInOnOurInterface() still filters datagrams by
    // interface when its index is known.
    if (!device.empty() &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) == 0) {
        setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1, "SO_REUSEPORT");
    } else {
        log().debug("mDNS socket on {} not bound to its device ({}): sharing the port without SO_REUSEPORT",
                    local.address.to_string(), std::strerror(errno));
    }
    // Otherwise Linux would also deliver multicast for groups that other sockets on the host have
    // joined.
    setInt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0, "IP_MULTICAST_ALL");
    // Attaches the arrival interface to each datagram, for cameInOnOurInterface() to read.
    setInt(fd, IPPROTO_IP, IP_PKTINFO, 1, "IP_PKTINFO");
    // Bound to any address because multicast datagrams are addressed to the group; a socket bound
    // to the interface's own address would not get them.
    s.bind(udp::endpoint(asio::ip::address_v4::any(), kPort));
    s.set_option(asio::ip::multicast::join_group(group(), local.address));
    s.set_option(asio::ip::multicast::outbound_interface(local.address));
    s.set_option(asio::ip::multicast::hops(255));
    // Lets mDNS programs on this same host receive the queries too.
    s.set_option(asio::ip::multicast::enable_loopback(true));
    return s;
}

// Must be owned by a shared_ptr before start() is called, since its callbacks take
// shared_from_this().
class MdnsBrowser::Session : public std::enable_shared_from_this<Session> {
public:
    Session(const asio::any_io_executor& ex, const NetworkInterfaces::Ipv4Address& local, Options options)
        : socket_(openSocket(ex, local)), requery_(ex), tick_(ex), ifindex_(local.interfaceIndex), options_(options) {}

    void start(std::string_view type, ResolvedHandler handler) {
        typeText_ = std::string(type);
        type_ = DnsMessage::parseName(type);
        handler_ = std::move(handler);
        // A type with a label over 63 bytes makes encode() throw here, before any wait is pending,
        // and the exception reaches the caller of browse().
        sendQuery({DnsMessage::Question{type_, DnsMessage::kTypePtr, DnsMessage::kClassIn}});
        // Covers a lost first query or answer. The timer is not armed again, so there is just one
        // repeat.
        requery_.expires_after(options_.requeryAfter);
        requery_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            // closed_ is tested besides ec because cancel() cannot recall a wait that has already
            // completed without error.
            if (ec || self->closed_) return;
            self->sendQuery({DnsMessage::Question{self->type_, DnsMessage::kTypePtr, DnsMessage::kClassIn}});
        });
        waitRead();
    }

    void close() noexcept {
        // Makes repeated calls harmless, such as close() followed by the destructor.
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ec;
        requery_.cancel();
        tick_.cancel();
        socket_.close(ec);
    }

private:
    struct Instance {
        DnsMessage::Name fullName;
        std::string label;
        Clock::time_point seen;
        // The zero time means not asked yet, so the next follow-up asks without waiting for the
        // interval.
        Clock::time_point lastAsked{};
        bool resolved = false;
        // Counted from `seen`, which repeated announcements do not move while the wait still runs.
        bool expired(Clock::time_point now, const Options& o) const { return now - seen >= o.resolveWait; }
    };

    void waitRead() {
        // Waits for readiness only; drain() does the reading itself, as it needs recvmsg for the
        // control data.
        socket_.async_wait(udp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->closed_) return;
            self->drain();
            // Tested again because the handler may have closed the session during drain().
            if (!self->closed_) self->waitRead();
        });
    }

    void drain() {
        for (int i = 0; i < kMaxDatagramsPerWakeup && !closed_; ++i) {
            sockaddr_in from{};
            iovec iov{buffer_.data(), buffer_.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            // Without blocking, an empty queue returns an error and ends the loop; waitRead() then
            // waits again.
            const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
            if (n < 0) {
                // An interrupted call still uses up one of the turns.
                if (errno == EINTR) continue;
                return;
            }
            // A cut datagram could not be decoded whole, and cut control data may lack the
            // interface.
            if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) continue;
            // Multicast DNS answers come from the mDNS port, so a datagram from another source
            // port is ignored.
            if (!cameInOnOurInterface(msg) || ntohs(from.sin_port) != kPort) continue;
            auto m = DnsMessage::decode(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n)));
            // Queries arrive here as well, this session's own looped-back ones among them, and are
            // skipped.
            if (m && m->isResponse()) handle(*m);
        }
    }

    bool cameInOnOurInterface(msghdr& msg) const {
        // Index 0 means the interface is not known, so there is nothing to compare with.
        if (ifindex_ == 0) return true;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return info.ipi_ifindex > 0 && static_cast<unsigned>(info.ipi_ifindex) == ifindex_;
        }
        // With a known index, a datagram without packet information is refused.
        return false;
    }

    void handle(const DnsMessage& m) {
        const auto now = Clock::now();
        // A ttl of 0 announces that a record is going away. Such records are skipped, and what was
        // noted before stays.
        for (const auto* section : {&m.answers, &m.additionals})
            for (const auto& r : *section)
                if (r.ttl != 0) note(r, now);
        // Runs after the whole message is noted, so the order of its PTR, SRV, TXT and A records
        // does not matter.
        resolveReady();
    }

    // SRV, TXT and A records are kept whatever name they carry, since they may arrive before the
    // PTR that makes their instance known.
    void note(const DnsMessage::Record& r, Clock::time_point now) {
        if (const auto* p = std::get_if<DnsMessage::Ptr>(&r.data); p && r.type == DnsMessage::kTypePtr) {
            if (DnsMessage::sameName(r.name, type_)) noteInstance(p->target, now);
        } else if (const auto* s = std::get_if<DnsMessage::Srv>(&r.data); s && r.type == DnsMessage::kTypeSrv) {
            if (srv_.size() < kMaxCachedNames) srv_.try_emplace(keyOf(r.name), *s);  // first answer wins
        } else if (const auto* t = std::get_if<DnsMessage::Txt>(&r.data); t && r.type == DnsMessage::kTypeTxt) {
            if (txt_.size() < kMaxCachedNames) txt_.try_emplace(keyOf(r.name), t->strings);
        } else if (const auto* a = std::get_if<DnsMessage::Address>(&r.data); a && r.type == DnsMessage::kTypeA) {
            const auto key = keyOf(r.name);
            // The limit stops new host names only; a known host can still gain addresses when the
            // map is full.
            if (!hosts_.count(key) && hosts_.size() >= kMaxCachedNames) return;
            auto& list = hosts_[key];
            const asio::ip::address_v4 addr(a->octets);
            if (list.size() < kMaxAddressesPerHost && std::find(list.begin(), list.end(), addr) == list.end())
                list.push_back(addr);
        }
    }

    // A PTR target is an instance of the browsed type: one label in front of the type's name.
    void noteInstance(const DnsMessage::Name& target, Clock::time_point now) {
        // For the type {"_http", "_tcp", "local"} a target must have four labels, the first being
        // the instance's own.
        if (target.size() != type_.size() + 1) return;
        if (!DnsMessage::sameName(DnsMessage::Name(target.begin() + 1, target.end()), type_)) return;
        const auto key = keyOf(target);
        auto it = instances_.find(key);
        if (it == instances_.end()) {
            if (instances_.size() >= kMaxInstances) return;
            instances_.emplace(key, Instance{target, target.front(), now});
        } else if (!it->second.resolved && it->second.expired(now, options_)) {
            // Seen again after its wait ran out: try once more.
            it->second.seen = now;
            // Cleared so that the next tick asks at once.
            it->second.lastAsked = {};
        }
        armTick();
    }

    void resolveReady() {
        for (auto& [key, inst] : instances_) {
            // The handler run by deliver() may close the session in the middle of this loop.
            if (closed_) return;
            // Reads the clock anew for each instance, as earlier handlers may have taken time.
            if (inst.resolved || inst.expired(Clock::now(), options_)) continue;
            const auto s = srv_.find(key);
            if (s == srv_.end()) continue;
            const auto h = hosts_.find(keyOf(s->second.target));
            if (h == hosts_.end() || h->second.empty()) continue;
            // Set before the handler runs, so an instance is delivered once even if the handler
            // throws. Addresses learned later are not reported.
            inst.resolved = true;
            ServiceDetails d;
            d.type = typeText_;
            d.instanceName = inst.label;
            d.host = DnsMessage::nameText(s->second.target);
            d.port = s->second.port;
            d.addresses = h->second;
            // TXT is optional: an instance is not held back for it, and a TXT record arriving
            // later is not delivered.
            if (auto t = txt_.find(key); t != txt_.end()) d.txt = t->second;
            deliver(d);
        }
    }

    void deliver(const ServiceDetails& d) {
        // An exception escaping from here would leave drain() and keep waitRead() from arming the
        // next wait.
        try {
            if (handler_) handler_(d);
        } catch (const std::exception& e) {
            log().debugEx(e, "mDNS resolved-service handler failed for '{}'", d.instanceName);
        }
    }

    void armTick() {
        // Setting the expiry again would cancel the pending wait, so steady announcements could
        // put off the follow-up forever.
        if (ticking_ || closed_) return;
        ticking_ = true;
        tick_.expires_after(options_.followUpDelay);
        tick_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            // Cleared first, or the armTick() below would return without arming.
            self->ticking_ = false;
            if (ec || self->closed_) return;
            if (self->followUp()) self->armTick();
        });
    }

    // Asks for what unresolved instances still lack; true while any of them waits.
    bool followUp() {
        const auto now = Clock::now();
        std::vector<DnsMessage::Question> questions;
        bool waiting = false;
        for (auto& [key, inst] : instances_) {
            if (inst.resolved || inst.expired(now, options_)) continue;
            // Set before the interval check, so the timer keeps running for instances that were
            // asked about only recently.
            waiting = true;
            if (inst.lastAsked != Clock::time_point{} && now - inst.lastAsked < options_.followUpInterval) continue;
            inst.lastAsked = now;
            if (const auto s = srv_.find(key); s == srv_.end()) {
                questions.push_back({inst.fullName, DnsMessage::kTypeSrv, DnsMessage::kClassIn});
                questions.push_back({inst.fullName, DnsMessage::kTypeTxt, DnsMessage::kClassIn});
            } else {
                // The SRV record is known but the instance is unresolved, so what is lacking is an
                // address of its target host.
                questions.push_back({s->second.target, DnsMessage::kTypeA, DnsMessage::kClassIn});
            }
        }
        // Splits the questions over several messages: 40 of them go out as 32 and 8.
        for (std::size_t i = 0; i < questions.size(); i += kMaxQuestionsPerQuery) {
            const auto end = std::min(questions.size(), i + kMaxQuestionsPerQuery);
            sendQuery(std::vector<DnsMessage::Question>(questions.begin() + static_cast<std::ptrdiff_t>(i),
                                                        questions.begin() + static_cast<std::ptrdiff_t>(end)));
        }
        return waiting;
    }

    void sendQuery(std::vector<DnsMessage::Question> questions) {
        DnsMessage q;
        q.questions = std::move(questions);
        const auto bytes = q.encode();
        boost::system::error_code ec;
        // A failed send is only logged; the repeat query and the follow-ups may still get through.
        socket_.send_to(asio::buffer(bytes), udp::endpoint(group(), kPort), 0, ec);
        if (ec) log().debug("mDNS query not sent: {}", ec.message());
    }

    udp::socket socket_;
    asio::steady_timer requery_;
    asio::steady_timer tick_;
    unsigned ifindex_;
    Options options_;
    std::string typeText_;
    DnsMessage::Name type_;
    ResolvedHandler handler_;
    bool closed_ = false;
    bool ticking_ = false;
    // Reused for each datagram, which works because decoding copies what it keeps.
    std::array<std::uint8_t, kMaxDatagram> buffer_{};
    // Entries of this map and the three below are not erased during a session, which is why their
    // sizes are capped.
    std::map<std::string, Instance> instances_;
    // Shares its keys with instances_ and txt_, while hosts_ is keyed by the SRV target's name.
    std::map<std::string, DnsMessage::Srv> srv_;
    std::map<std::string, std::vector<std::string>> txt_;
    std::map<std::string, std::vector<asio::ip::address_v4>> hosts_;
};

// Opens the socket at once, so a failure to set it up is thrown here and not from browse().
MdnsBrowser::MdnsBrowser(const asio::any_io_executor& executor, const NetworkInterfaces::Ipv4Address& local, Options options)
    : session_(std::make_shared<Session>(executor, local, options)) {}

MdnsBrowser::MdnsBrowser(const asio::any_io_executor& executor, const NetworkInterfaces::Ipv4Address& local)
    : MdnsBrowser(executor, local, Options{}) {}

// Dropping session_ alone would not end it, as the pending waits own it too; close() cancels them.
MdnsBrowser::~MdnsBrowser() { close(); }

void MdnsBrowser::browse(std::string_view serviceType, ResolvedHandler onResolved) {
    session_->start(serviceType, std::move(onResolved));
}

void MdnsBrowser::close() noexcept { session_->close(); }

}  // namespace orv::platform
