/*
 * Checks the DNS message decoder and encoder against bytes put together by hand. Wire is the small
 * byte writer for this; Announcement and oneRecord use it to build whole messages, and the decode
 * table pairs such messages with whether they must be accepted. Accepted messages are also encoded
 * and decoded again, which must give an equal message. The later tests go the other way and
 * compare the encoder's output with hand-made bytes, including where it places compression
 * pointers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/net/DnsMessage.hpp"

namespace orv::test {
namespace {

using platform::DnsMessage;
using Bytes = std::vector<std::uint8_t>;

// Writes wire bytes by hand, so that the tests do not read back what the encoder wrote.
struct Wire {
    Bytes b;
    std::size_t at() const { return b.size(); }
    // Keeps the low eight bits only; u16 and u32 rely on that when they pass shifted values down.
    Wire& u8(unsigned v) {
        b.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    // High byte first, as DNS wants it: 0x8001 becomes 80 01.
    Wire& u16(unsigned v) { return u8(v >> 8).u8(v & 0xFF); }
    Wire& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
    // One length byte, then the text, which is the layout of both name labels and TXT strings. The
    // length is not checked, so a test can write 64, whose byte 0x40 no longer reads as a plain
    // length.
    Wire& label(const std::string& s) {
        u8(static_cast<unsigned>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Wire& root() { return u8(0); }
    // The two top bits mark a pointer and the other 14 hold an offset from the start of the
    // message. Offset 12 gives C0 0C; an offset above 0x3FFF would spill into the mark.
    Wire& ptr(std::size_t offset) { return u16(0xC000 | static_cast<unsigned>(offset)); }
    // Writes an id of zero, the flags and four counts, 12 bytes together. That is why the first
    // name of a message is at offset 12 in the tests below.
    Wire& header(unsigned flags, unsigned qd, unsigned an, unsigned ns, unsigned ar) {
        return u16(0).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
    }
    // type, class, ttl, then the data length, patched by end().
    std::size_t rr(unsigned type, unsigned cls, std::uint32_t ttl) {
        u16(type).u16(cls).u32(ttl);
        // Remembers where the two length bytes are, since the length is not known until the data
        // has been written. The caller must hand this offset to end() straight after the data.
        const std::size_t lengthAt = at();
        u16(0);
        return lengthAt;
    }
    void end(std::size_t lengthAt) {
        // Counts what was written after the length field itself, so the 2 leaves out its own
        // bytes. An IPv4 address gives 4.
        const std::size_t n = at() - lengthAt - 2;
        b[lengthAt] = static_cast<std::uint8_t>(n >> 8);
        b[lengthAt + 1] = static_cast<std::uint8_t>(n);
    }
};

// A controller's answer as responders send it: PTR answer, SRV, TXT and A as additional
// records, every repeated name compressed.
struct Announcement {
    Bytes bytes;
    // Notes the offset of a name as it is first written and points back to it later. The service
    // type is at 12, its "local" part at 27, the instance at 44 and the host at 71. The encoder
    // test expects these very bytes, so any change here changes what the encoder must produce.
    Announcement() {
        Wire w;
        w.header(0x8400, 0, 1, 0, 3);
        const std::size_t type = w.at();
        w.label("_orventis").label("_tcp");
        const std::size_t local = w.at();
        w.label("local").root();
        auto len = w.rr(12, 1, 4500);
        const std::size_t instance = w.at();
        // Only the first label is new; the pointer supplies the rest, which makes
        // ctrl-a._orventis._tcp.local. in 9 bytes.
        w.label("ctrl-a").ptr(type);
        w.end(len);
        w.ptr(instance);
        // 0x8001 is class IN, value 1, with the top bit set, which multicast DNS uses as the
        // cache-flush mark.
        len = w.rr(33, 0x8001, 120);
        w.u16(0).u16(0).u16(80);
        const std::size_t host = w.at();
        w.label("host-a").ptr(local);
        w.end(len);
        w.ptr(instance);
        len = w.rr(16, 0x8001, 120);
        // The empty label writes a single zero byte. In TXT data that is an empty string, not the
        // end of a name, and the decoder must keep it.
        w.label("fw=2.1").label("");
        w.end(len);
        w.ptr(host);
        len = w.rr(1, 0x8001, 120);
        w.u8(192).u8(168).u8(77).u8(2);
        w.end(len);
        bytes = w.b;
    }
};

DnsMessage::Name name(const char* dotted) { return DnsMessage::parseName(dotted); }

TEST(DnsMessageTest, DecodesACompressedAnnouncement) {
    const auto m = DnsMessage::decode(Announcement().bytes);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->isResponse());
    ASSERT_EQ(m->answers.size(), 1u);
    ASSERT_EQ(m->additionals.size(), 3u);
    const auto& ptr = m->answers[0];
    EXPECT_EQ(ptr.name, name("_orventis._tcp.local."));
    EXPECT_EQ(ptr.type, DnsMessage::kTypePtr);
    EXPECT_EQ(ptr.ttl, 4500u);
    EXPECT_EQ(std::get<DnsMessage::Ptr>(ptr.data).target, name("ctrl-a._orventis._tcp.local."));
    const auto& srv = m->additionals[0];
    EXPECT_EQ(srv.name, name("ctrl-a._orventis._tcp.local."));
    EXPECT_EQ(srv.rrclass, 0x8001);  // cache-flush bit kept
    EXPECT_EQ(std::get<DnsMessage::Srv>(srv.data), (DnsMessage::Srv{0, 0, 80, name("host-a.local.")}));
    EXPECT_EQ(std::get<DnsMessage::Txt>(m->additionals[1].data).strings, (std::vector<std::string>{"fw=2.1", ""}));
    EXPECT_EQ(m->additionals[2].name, name("host-a.local."));
    EXPECT_EQ(std::get<DnsMessage::Address>(m->additionals[2].data).octets, (std::array<std::uint8_t, 4>{192, 168, 77, 2}));
}

// Tries each shorter length from 0 up to one byte less than the whole, so the cut falls inside the
// header, names, fixed fields and data in turn. The counts in the header still promise four
// records, so no cut may pass as a smaller message.
TEST(DnsMessageTest, EveryCutOfAValidMessageIsRefused) {
    const Bytes whole = Announcement().bytes;
    for (std::size_t n = 0; n < whole.size(); ++n)
        EXPECT_FALSE(DnsMessage::decode(std::span(whole.data(), n))) << "cut at " << n;
    Bytes longer = whole;
    longer.push_back(0xAB);
    EXPECT_EQ(DnsMessage::decode(longer), DnsMessage::decode(whole)) << "bytes after the last record are ignored";
}

struct DecodeCase {
    const char* what;
    // A function rather than ready bytes, so a message is built only when its row is run.
    std::function<Bytes()> bytes;
    bool decodes;
};

// A response with one record named at offset 12, with the given type and raw data.
Bytes oneRecord(unsigned type, const std::function<void(Wire&)>& data, const std::function<void(Wire&)>& owner = {}) {
    // The owner name comes right after the header, so the data can point to it with ptr(12).
    // Without an owner function the name is host.local.
    Wire w;
    w.header(0x8400, 0, 1, 0, 0);
    if (owner) owner(w);
    else w.label("host").label("local").root();
    const auto len = w.rr(type, 1, 120);
    data(w);
    w.end(len);
    return w.b;
}

const std::vector<DecodeCase>& decodeCases() {
    static const std::vector<DecodeCase> cases = {
        {"header only", [] { return Wire().header(0, 0, 0, 0, 0).b; }, true},
        {"eleven bytes", [] { return Bytes(11, 0); }, false},
        {"counts that cannot fit", [] { return Wire().header(0x8400, 0, 0xFFFF, 0, 0).b; }, false},
        {"question count that cannot fit", [] { return Wire().header(0, 3, 0, 0, 0).label("a").root().u16(1).u16(1).b; },
         false},
        {"A record of four bytes", [] { return oneRecord(1, [](Wire& w) { w.u32(0xC0A84D02); }); }, true},
        {"A record of five bytes", [] { return oneRecord(1, [](Wire& w) { w.u32(0xC0A84D02).u8(1); }); }, false},
        {"A record of three bytes", [] { return oneRecord(1, [](Wire& w) { w.u16(0xC0A8).u8(1); }); }, false},
        {"data length past the end",
         [] {
             // The length field still says 4, but only 3 bytes are left.
             Bytes b = oneRecord(1, [](Wire& w) { w.u32(1); });
             b.pop_back();
             return b;
         },
         false},
        {"label of 63 bytes",
         [] {
             // 63 is the longest label, since the length has only the six low bits of its byte.
             return oneRecord(
                 1, [](Wire& w) { w.u32(1); }, [](Wire& w) { w.label(std::string(63, 'a')).root(); });
         },
         true},
        {"label type 01 (64 bytes)",
         [] {
             // 64 is 0x40, which sets the top bits to 01, and that is neither a length nor a
             // pointer.
             return oneRecord(
                 1, [](Wire& w) { w.u32(1); }, [](Wire& w) { w.label(std::string(64, 'a')).root(); });
         },
         false},
        {"label type 10",
         [] {
             // 0x80 has the top bits 10, the other pattern that is neither a length nor a pointer.
             return oneRecord(
                 1, [](Wire& w) { w.u32(1); }, [](Wire& w) { w.u8(0x80).u8(1).root(); });
         },
         false},
        {"name of 255 bytes",
         [] {
             return oneRecord(
                 1, [](Wire& w) { w.u32(1); },
                 [](Wire& w) {
                     // Three labels take 64 bytes each with their length bytes, the last one 62
                     // and the root 1: 192 + 62 + 1 = 255, the most a name may have.
                     for (int i = 0; i < 3; ++i) w.label(std::string(63, 'a'));
                     w.label(std::string(61, 'b')).root();
                 });
         },
         true},
        {"name of 256 bytes",
         [] {
             return oneRecord(
                 1, [](Wire& w) { w.u32(1); },
                 [](Wire& w) {
                     // One letter more than the row above: 192 + 63 + 1 = 256.
                     for (int i = 0; i < 3; ++i) w.label(std::string(63, 'a'));
                     w.label(std::string(62, 'b')).root();
                 });
         },
         false},
        {"pointer to itself",
         [] {
             // The name starts at 12 and its pointer leads to 12, so following it would never end.
             return oneRecord(
                 1, [](Wire& w) { w.u32(1); }, [](Wire& w) { w.ptr(12); });
         },
         false},
        {"pointer forward",
         [] {
             // The pointer fills offsets 12 and 13, so 14 is the first byte after it. A pointer
             // may only lead to something earlier.
             return oneRecord(
                 1, [](Wire& w) { w.u32(1); }, [](Wire& w) { w.ptr(14); });
         },
         false},
        {"pointer into its own labels",
         [] {
             // The pointer is at 14 and leads back to 12, so it does go backwards, yet it reads
             // "a" and comes to itself again. Comparing the target with the pointer's own place is
             // therefore not enough; it has to lie before the start of the name.
             return oneRecord(
                 1, [](Wire& w) { w.u32(1); }, [](Wire& w) { w.label("a").ptr(12); });
         },
         false},
        {"pointer cut in half", [] { return Wire().header(0, 1, 0, 0, 0).label("abc").u8(0xC0).b; }, false},
        {"two pointers, each further back",
         [] {
             // Chained pointers are allowed as long as they keep going back: the record name goes
             // to 23 and from there to 12. This stops a decoder from accepting just one jump.
             Wire w;
             w.header(0, 2, 0, 0, 1);
             w.label("local").root().u16(1).u16(1);  // question 1 at 12
             w.label("host").ptr(12).u16(1).u16(1);  // question 2 at 23
             w.label("www").ptr(23);  // record name: www.host.local.
             const auto len = w.rr(1, 1, 1);
             w.u32(1);
             w.end(len);
             return w.b;
         },
         true},
        {"two names pointing at each other",
         [] {
             // The first question takes 8 bytes, 2 for the label, 2 for the pointer and 4 for type
             // and class, so the second name is at 20. Each pointer is well formed alone; together
             // they form a circle.
             Wire w;
             w.header(0, 2, 0, 0, 0);
             w.label("a").ptr(20).u16(1).u16(1);  // at 12: on to 20
             w.label("b").ptr(12).u16(1).u16(1);  // at 20: back to 12
             return w.b;
         },
         false},
        {"PTR name ending before its data", [] { return oneRecord(12, [](Wire& w) { w.label("x").root().u8(0); }); }, false},
        {"PTR name running past its data",
         [] {
             // Written without rr() and end(), because end() would put in the true length. The
             // name takes 5 bytes and all of them are there, so only the check against the stated
             // 2 can refuse it.
             Wire w;
             w.header(0x8400, 0, 1, 0, 0);
             w.label("t").root();
             w.u16(12).u16(1).u32(1).u16(2);
             w.label("abc").root();  // the data length said 2
             return w.b;
         },
         false},
        {"SRV shorter than seven bytes", [] { return oneRecord(33, [](Wire& w) { w.u16(0).u16(0).u8(80); }); }, false},
        {"SRV with a compressed target", [] { return oneRecord(33, [](Wire& w) { w.u16(0).u16(0).u16(80).ptr(12); }); },
         true},
        {"TXT empty", [] { return oneRecord(16, [](Wire&) {}); }, true},
        {"TXT string past its data", [] { return oneRecord(16, [](Wire& w) { w.u8(5).u8('a'); }); }, false},
        {"unknown type kept raw", [] { return oneRecord(99, [](Wire& w) { w.u8(1).u8(2).u8(3); }); }, true},
    };
    return cases;
}

TEST(DnsMessageTest, DecodeTable) {
    for (const auto& c : decodeCases()) {
        const auto m = DnsMessage::decode(c.bytes());
        EXPECT_EQ(m.has_value(), c.decodes) << c.what;
        // What decodes comes back the same through the encoder.
        if (m) {
            // Compares the decoded messages, not the bytes, because the encoder may compress names
            // that the hand-made message wrote out in full.
            EXPECT_EQ(DnsMessage::decode(m->encode()), m) << c.what;
        }
    }
}

// The table only tells whether a message decodes; this looks at the values. Empty TXT data must
// give no strings at all, not one empty string, and the SRV target has to be followed through its
// pointer to the owner name at 12.
TEST(DnsMessageTest, DecodedDataMatchesTheTable) {
    const auto raw = DnsMessage::decode(oneRecord(99, [](Wire& w) { w.u8(1).u8(2).u8(3); }));
    ASSERT_TRUE(raw);
    EXPECT_EQ(std::get<DnsMessage::Raw>(raw->answers[0].data).bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    const auto txt = DnsMessage::decode(oneRecord(16, [](Wire&) {}));
    ASSERT_TRUE(txt);
    EXPECT_TRUE(std::get<DnsMessage::Txt>(txt->answers[0].data).strings.empty());
    const auto srv = DnsMessage::decode(oneRecord(33, [](Wire& w) { w.u16(1).u16(2).u16(8080).ptr(12); }));
    ASSERT_TRUE(srv);
    EXPECT_EQ(std::get<DnsMessage::Srv>(srv->answers[0].data), (DnsMessage::Srv{1, 2, 8080, name("host.local.")}));
}

// The second name ends in the whole first name, so it must be one label and a pointer to 12.
// Pointing only at a shorter shared ending would decode the same but fail here. The id and flags
// of a new message are expected to be zero.
TEST(DnsMessageTest, EncodesAQueryExactly) {
    DnsMessage q;
    q.questions.push_back({name("_orventis._tcp.local."), DnsMessage::kTypePtr, DnsMessage::kClassIn});
    q.questions.push_back({name("ctrl-a._orventis._tcp.local."), DnsMessage::kTypeSrv, DnsMessage::kClassIn});
    Wire w;
    w.header(0, 2, 0, 0, 0);
    w.label("_orventis").label("_tcp").label("local").root().u16(12).u16(1);
    w.label("ctrl-a").ptr(12).u16(33).u16(1);
    EXPECT_EQ(q.encode(), w.b);
}

// Builds the same content as Announcement from its parts and wants the same 116 bytes. That holds
// only if the encoder also remembers names written inside PTR and SRV data: the SRV and TXT owners
// point into the PTR data, and the A owner points into the SRV data.
TEST(DnsMessageTest, EncoderCompressesNamesInsideRecordData) {
    DnsMessage m;
    m.flags = DnsMessage::kFlagResponse | DnsMessage::kFlagAuthoritative;
    const auto instance = name("ctrl-a._orventis._tcp.local.");
    m.answers.push_back({name("_orventis._tcp.local."), DnsMessage::kTypePtr, 1, 4500, DnsMessage::Ptr{instance}});
    m.additionals.push_back({instance, DnsMessage::kTypeSrv, 0x8001, 120, DnsMessage::Srv{0, 0, 80, name("host-a.local.")}});
    m.additionals.push_back({instance, DnsMessage::kTypeTxt, 0x8001, 120, DnsMessage::Txt{{"fw=2.1", ""}}});
    m.additionals.push_back(
        {name("host-a.local."), DnsMessage::kTypeA, 0x8001, 120, DnsMessage::Address{{192, 168, 77, 2}}});
    EXPECT_EQ(m.encode(), Announcement().bytes);
    EXPECT_EQ(DnsMessage::decode(m.encode()), m);
}

// Names that sameName treats as equal may still differ in case, so the encoder must not point HOST
// at host, or the capitals would be lost. The third name is a single label with a dot in it, and a
// lookup by joined text would confuse it with the first one.
TEST(DnsMessageTest, CompressionKeepsLetterCaseAndDotsInsideLabels) {
    DnsMessage m;
    m.questions.push_back({name("host.local."), 1, 1});
    m.questions.push_back({name("HOST.local."), 1, 1});
    m.questions.push_back({DnsMessage::Name{"host.local"}, 1, 1});  // one label holding a dot
    const auto back = DnsMessage::decode(m.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
    EXPECT_TRUE(DnsMessage::sameName(back->questions[0].name, back->questions[1].name));
    EXPECT_FALSE(DnsMessage::sameName(back->questions[0].name, back->questions[2].name));
}

TEST(DnsMessageTest, EncoderRefusesWhatTheWireCannotHold) {
    // A label over 63 bytes; an empty label in the middle, which would read as the end of the
    // name; and a name of 3 × 64 + 63 + 1 = 256 bytes, one over the limit.
    const std::vector<DnsMessage::Name> bad = {
        {std::string(64, 'a')},
        {"a", "", "b"},
        {std::string(63, 'a'), std::string(63, 'a'), std::string(63, 'a'), std::string(62, 'a')},
    };
    for (const auto& n : bad) {
        DnsMessage m;
        m.questions.push_back({n, 1, 1});
        EXPECT_THROW(m.encode(), std::invalid_argument) << n.size();
    }
    DnsMessage txt;
    // A TXT string has a single length byte, so 255 is the most it can hold.
    txt.answers.push_back({name("a."), DnsMessage::kTypeTxt, 1, 1, DnsMessage::Txt{{std::string(256, 'x')}}});
    EXPECT_THROW(txt.encode(), std::invalid_argument);
}

// The closing dot is optional when a name is parsed, but nameText writes it, and an empty name,
// the root, is a lone dot.
TEST(DnsMessageTest, NameTextAndParsing) {
    EXPECT_EQ(DnsMessage::parseName("_orventis._tcp.local."), (DnsMessage::Name{"_orventis", "_tcp", "local"}));
    EXPECT_EQ(DnsMessage::parseName("host.local"), (DnsMessage::Name{"host", "local"}));
    EXPECT_EQ(DnsMessage::nameText(name("host.local")), "host.local.");
    EXPECT_EQ(DnsMessage::nameText({}), ".");
    EXPECT_TRUE(DnsMessage::sameName(name("Ctrl-A.LOCAL."), name("ctrl-a.local.")));
    EXPECT_FALSE(DnsMessage::sameName(name("ctrl-a.local."), name("ctrl-b.local.")));
}

}  // namespace
}  // namespace orv::test
