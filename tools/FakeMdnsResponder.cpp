/*
 * Answers multicast DNS queries from a fixed list of service instances, over one socket per given
 * local address. The constructor opens the sockets and starts a single thread that handles all
 * network traffic. Each datagram is decoded, recorded if it is a query, matched against the
 * instances question by question, and answered before the next one is read from that socket. Other
 * threads may read the recorded queries at any time, so a mutex guards that list and the stop
 * flag.
 */
#include "FakeMdnsResponder.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <stdexcept>

#include "platform/net/MdnsBrowser.hpp"

namespace orv::tools {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using platform::DnsMessage;
using platform::MdnsBrowser;

namespace {

DnsMessage::Name concat(std::string label, const DnsMessage::Name& rest) {
    DnsMessage::Name n{std::move(label)};
    n.insert(n.end(), rest.begin(), rest.end());
    return n;
}

bool asks(const DnsMessage::Question& q, std::uint16_t type) { return q.type == type || q.type == DnsMessage::kTypeAny; }

// Compares whole records, so two instances on one host with the same addresses yield each address
// record once.
void addOnce(std::vector<DnsMessage::Record>& list, DnsMessage::Record r) {
    for (const auto& x : list)
        if (x == r) return;
    list.push_back(std::move(r));
}

}  // namespace

FakeMdnsResponder::FakeMdnsResponder(const std::vector<std::string>& localAddresses, Options options)
    : options_(std::move(options)), type_(DnsMessage::parseName(options_.serviceType)) {
    for (const auto& a : localAddresses) {
        // A throw here leaves no thread behind, because the thread starts only after every socket
        // is open.
        const auto local = platform::NetworkInterfaces::find(asio::ip::make_address_v4(a));
        if (!local) throw std::runtime_error("no local interface holds " + a);
        auto socket = MdnsBrowser::openSocket(io_.get_executor(), *local);
        links_.push_back(std::make_unique<Link>(std::move(socket), a));
    }
    // The receives must be pending before the thread starts, since run() returns at once when it
    // has no work.
    for (auto& l : links_) receive(*l);
    thread_ = std::thread([this] { io_.run(); });
}

FakeMdnsResponder::~FakeMdnsResponder() { stop(); }

void FakeMdnsResponder::stop() {
    {
        std::lock_guard lk(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    // Sockets are closed on the network thread, which is the one using them. Closing aborts the
    // pending receives, their handlers do not re-arm, and run() then ends for lack of work, so the
    // join returns.
    asio::post(io_, [this] {
        for (auto& l : links_) {
            boost::system::error_code ec;
            l->socket.close(ec);
        }
    });
    if (thread_.joinable()) thread_.join();
}

std::vector<FakeMdnsResponder::Query> FakeMdnsResponder::queries() const {
    std::lock_guard lk(mutex_);
    return queries_;
}

// Counts questions, not messages, and matches the type exactly: a question for any type is not
// counted under PTR or SRV.
std::size_t FakeMdnsResponder::questionsOfType(std::uint16_t type) const {
    std::lock_guard lk(mutex_);
    std::size_t n = 0;
    for (const auto& q : queries_)
        for (const auto& question : q.message.questions) n += question.type == type;
    return n;
}

void FakeMdnsResponder::receive(Link& link) {
    link.socket.async_receive_from(
        asio::buffer(link.buffer), link.sender, [this, &link](boost::system::error_code ec, std::size_t n) {
            if (ec) return;
            auto m = DnsMessage::decode(std::span<const std::uint8_t>(link.buffer.data(), n));
            if (m && !m->isResponse()) {
                {
                    // Recorded before answering, so a client that has its answer already finds its
                    // query in queries(). The lock is released before the send.
                    std::lock_guard lk(mutex_);
                    queries_.push_back({std::chrono::steady_clock::now(), link.sender.address().to_string(),
                                        link.sender.port(), link.address, *m});
                }
                answer(link, *m);
            }
            // Re-arm only after answering: the next receive overwrites link.sender, which answer()
            // reads.
            receive(link);
        });
}

std::vector<DnsMessage::Record> FakeMdnsResponder::addressRecords(const Link& link, const Instance& i) const {
    std::vector<DnsMessage::Record> out;
    const auto host = concat(i.host, DnsMessage::parseName("local."));
    // An instance without addresses is announced at the address of the link the query came in on.
    const std::vector<std::string> addresses = i.addresses.empty() ? std::vector<std::string>{link.address} : i.addresses;
    for (const auto& a : addresses)
        out.push_back({host, DnsMessage::kTypeA, DnsMessage::kClassIn | DnsMessage::kClassTopBit, options_.ttl,
                       DnsMessage::Address{asio::ip::make_address_v4(a).to_bytes()}});
    return out;
}

std::vector<DnsMessage::Record> FakeMdnsResponder::recordsFor(const Link& link, const DnsMessage::Question& q,
                                                              std::vector<DnsMessage::Record>& extra) const {
    std::vector<DnsMessage::Record> out;
    const std::uint16_t unique = DnsMessage::kClassIn | DnsMessage::kClassTopBit;
    for (const auto& i : options_.instances) {
        const auto instance = concat(i.name, type_);
        const auto host = concat(i.host, DnsMessage::parseName("local."));
        const DnsMessage::Record srv{instance, DnsMessage::kTypeSrv, unique, options_.ttl,
                                     DnsMessage::Srv{0, 0, i.port, host}};
        const DnsMessage::Record txt{instance, DnsMessage::kTypeTxt, unique, options_.ttl, DnsMessage::Txt{i.txt}};
        if (asks(q, DnsMessage::kTypePtr) && DnsMessage::sameName(q.name, type_)) {
            // The PTR name is shared by all instances, so it goes without the top class bit (cache
            // flush) that the per-instance records carry.
            addOnce(out, {type_, DnsMessage::kTypePtr, DnsMessage::kClassIn, options_.ttl, DnsMessage::Ptr{instance}});
            addOnce(extra, srv);
            addOnce(extra, txt);
            for (auto& a : addressRecords(link, i)) addOnce(extra, std::move(a));
        }
        if (DnsMessage::sameName(q.name, instance)) {
            if (asks(q, DnsMessage::kTypeSrv)) addOnce(out, srv);
            if (asks(q, DnsMessage::kTypeTxt)) addOnce(out, txt);
            // Added even if neither type above matched; answer() sends nothing when no question
            // produced an answer.
            for (auto& a : addressRecords(link, i)) addOnce(extra, std::move(a));
        }
        if (DnsMessage::sameName(q.name, host) && asks(q, DnsMessage::kTypeA))
            for (auto& a : addressRecords(link, i)) addOnce(out, std::move(a));
    }
    return out;
}

void FakeMdnsResponder::answer(Link& link, const DnsMessage& query) {
    // A query from another source port comes from a simple resolver: it gets a unicast reply that
    // repeats its id and questions. Others are answered to the multicast group.
    const bool legacy = link.sender.port() != MdnsBrowser::kPort;
    std::vector<DnsMessage::Record> answers, extra;
    for (const auto& q : query.questions)
        for (auto& r : recordsFor(link, q, extra)) addOnce(answers, std::move(r));
    if (answers.empty()) return;
    const udp::endpoint to = legacy ? link.sender : udp::endpoint(MdnsBrowser::group(), MdnsBrowser::kPort);
    auto send = [&](DnsMessage m) {
        m.flags = DnsMessage::kFlagResponse | DnsMessage::kFlagAuthoritative;
        if (legacy) {
            m.id = query.id;
            m.questions = query.questions;
        }
        boost::system::error_code ec;
        link.socket.send_to(asio::buffer(m.encode()), to, 0, ec);
    };
    // Three answers become three messages, and the extra records are dropped, so the client has to
    // ask for SRV, TXT and addresses itself.
    if (options_.splitAnswers && !legacy) {
        for (auto& r : answers) {
            DnsMessage m;
            m.answers.push_back(std::move(r));
            send(std::move(m));
        }
        return;
    }
    DnsMessage m;
    m.answers = std::move(answers);
    // A query asking PTR for the type and SRV for an instance puts that SRV record in both lists;
    // it is sent only as an answer.
    for (auto& r : extra)
        if (std::find(m.answers.begin(), m.answers.end(), r) == m.answers.end()) m.additionals.push_back(std::move(r));
    send(std::move(m));
}

}  // namespace orv::tools
