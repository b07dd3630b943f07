/*
 * Turns DNS messages into wire bytes and back. encode() drives a Writer, which appends big-endian
 * fields and remembers where each name suffix began, so that later names can point to it. decode()
 * drives a Reader, which moves one position through the bytes and answers false at the first thing
 * that does not fit; the whole message is then dropped. Bad input makes writing throw, while
 * reading returns nothing. Writing picks the data layout by the variant's alternative, reading by
 * the record's type field.
 */
#include "platform/net/DnsMessage.hpp"

#include <map>
#include <stdexcept>

namespace orv::platform {

namespace {

constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;
// A compression pointer has 14 bits for the offset, so a suffix that starts later cannot be
// pointed to.
constexpr std::size_t kMaxPointerTarget = 0x3FFF;
constexpr std::size_t kMinQuestion = 5;  // root name, type, class
constexpr std::size_t kMinRecord = 11;  // root name, type, class, ttl, length

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 labels stay as they
// are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- writing ------------------------------------------------------------------------------------

class Writer {
public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
        out_.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    std::size_t size() const { return out_.size(); }
    // Overwrites two bytes that must already have been written.
    void patch16(std::size_t at, std::uint16_t v) {
        out_[at] = static_cast<std::uint8_t>(v >> 8);
        out_[at + 1] = static_cast<std::uint8_t>(v);
    }

    void name(const DnsMessage::Name& n) {
        // Starts at 1 for the closing zero byte; each label adds its length byte. {"_tcp",
        // "local"} gives 1 + 5 + 6 = 12. The checks run before the first byte of the name is
        // written, and count the uncompressed length.
        std::size_t wire = 1;
        for (const auto& l : n) {
            if (l.empty() || l.size() > kMaxLabel) throw std::invalid_argument("DNS label must hold 1 to 63 bytes");
            wire += l.size() + 1;
        }
        if (wire > kMaxName) throw std::invalid_argument("DNS name longer than 255 bytes");
        // Tries the longest suffix first, so the first hit saves the most. With "a.local" written
        // at offset 12, "local" starts at 14; "b.local" then becomes the label "b" followed by the
        // pointer 0xC00E.
        for (std::size_t i = 0; i < n.size(); ++i) {
            const std::string key = suffixKey(n, i);
            if (auto it = offsets_.find(key); it != offsets_.end()) {
                // Two set top bits mark a pointer. It ends the name, so no zero byte may follow.
                u16(static_cast<std::uint16_t>(0xC000 | it->second));
                return;
            }
            // Past the limit the suffix is still written in full, just not remembered.
            if (size() <= kMaxPointerTarget) offsets_.emplace(key, size());
            u8(static_cast<std::uint8_t>(n[i].size()));
            bytes(n[i].data(), n[i].size());
        }
        u8(0);
    }

    // Call last: offsets_ still describes the bytes that were moved out.
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    // Length-prefixed labels: unambiguous even for labels that hold dots.
    static std::string suffixKey(const DnsMessage::Name& n, std::size_t from) {
        std::string k;
        for (std::size_t i = from; i < n.size(); ++i) {
            k.push_back(static_cast<char>(n[i].size()));
            k += n[i];
        }
        return k;
    }

    std::vector<std::uint8_t> out_;
    std::map<std::string, std::size_t> offsets_;
};

// The alternative held in the variant decides the layout; the record's type is not looked at, so
// the caller must keep the two in step.
void writeData(Writer& w, const DnsMessage::Data& data) {
    struct Visit {
        Writer& w;
        void operator()(const DnsMessage::Raw& r) const { w.bytes(r.bytes.data(), r.bytes.size()); }
        void operator()(const DnsMessage::Address& a) const { w.bytes(a.octets.data(), a.octets.size()); }
        void operator()(const DnsMessage::Ptr& p) const { w.name(p.target); }
        void operator()(const DnsMessage::Txt& t) const {
            for (const auto& s : t.strings) {
                // The length prefix of a TXT string is a single byte.
                if (s.size() > 255) throw std::invalid_argument("TXT string longer than 255 bytes");
                w.u8(static_cast<std::uint8_t>(s.size()));
                w.bytes(s.data(), s.size());
            }
        }
        void operator()(const DnsMessage::Srv& s) const {
            w.u16(s.priority);
            w.u16(s.weight);
            w.u16(s.port);
            w.name(s.target);
        }
    };
    std::visit(Visit{w}, data);
}

void writeRecord(Writer& w, const DnsMessage::Record& r) {
    w.name(r.name);
    w.u16(r.type);
    w.u16(r.rrclass);
    w.u32(r.ttl);
    // The length is known only after the data is written, because names inside it may shrink to
    // pointers. A zero holds the place, and the 2 subtracted below is the length field itself. A
    // PTR whose target was written before in full takes one pointer, so its length is 2.
    const std::size_t lengthAt = w.size();
    w.u16(0);
    writeData(w, r.data);
    const std::size_t length = w.size() - lengthAt - 2;
    if (length > 0xFFFF) throw std::invalid_argument("DNS record data longer than 65535 bytes");
    w.patch16(lengthAt, static_cast<std::uint16_t>(length));
}

// Header counts are 16 bits wide; cutting a larger number would make the header disagree with the
// entries that follow.
std::uint16_t count(std::size_t n) {
    if (n > 0xFFFF) throw std::invalid_argument("too many DNS entries in one section");
    return static_cast<std::uint16_t>(n);
}

// ---- reading ------------------------------------------------------------------------------------

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return b_.size() - pos_; }
    bool u16(std::uint16_t& v) {
        if (remaining() < 2) return false;
        v = static_cast<std::uint16_t>((b_[pos_] << 8) | b_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::uint16_t hi = 0, lo = 0;
        // When only the low half is missing, the position has already moved by two. Callers give
        // up on false, so nothing reads on from there.
        if (!u16(hi) || !u16(lo)) return false;
        v = (static_cast<std::uint32_t>(hi) << 16) | lo;
        return true;
    }

    // Follows compression pointers; each must point before everything read of this name so
    // far, so the walk strictly moves backwards and ends.
    bool name(DnsMessage::Name& out) {
        out.clear();
        // p walks through the name wherever its pointers lead, while pos_ moves just past the
        // bytes the name takes up at its own place.
        std::size_t p = pos_;
        std::size_t lowest = pos_;
        // Counts the uncompressed length across all jumps, starting with the closing zero byte as
        // the Writer does.
        std::size_t wire = 1;
        bool jumped = false;
        for (;;) {
            if (p >= b_.size()) return false;
            const std::uint8_t len = b_[p];
            if ((len & 0xC0) == 0xC0) {
                if (p + 1 >= b_.size()) return false;
                const std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | b_[p + 1];
                // For a name starting at 40 that points to 12, lowest becomes 12; a further
                // pointer to 12 or later is refused.
                if (target >= lowest) return false;
                // The first pointer ends the name at its own place, so only that one sets where
                // reading continues.
                if (!jumped) pos_ = p + 2;
                jumped = true;
                lowest = target;
                p = target;
                continue;
            }
            // Refuses the 0x40 and 0x80 label forms, which also leaves len at 63 or less.
            if ((len & 0xC0) != 0) return false;
            if (len == 0) {
                if (!jumped) pos_ = p + 1;
                return true;
            }
            wire += len + 1u;
            // On failure, out may already hold the labels read so far.
            if (wire > kMaxName || p + 1 + len > b_.size()) return false;
            out.emplace_back(reinterpret_cast<const char*>(b_.data() + p + 1), len);
            p += 1 + len;
        }
    }

    bool question(DnsMessage::Question& q) { return name(q.name) && u16(q.type) && u16(q.qclass); }

    bool record(DnsMessage::Record& r) {
        std::uint16_t length = 0;
        if (!name(r.name) || !u16(r.type) || !u16(r.rrclass) || !u32(r.ttl) || !u16(length)) return false;
        // Checked before data() runs, which relies on `end` lying inside the buffer.
        if (remaining() < length) return false;
        const std::size_t end = pos_ + length;
        if (!data(r, end)) return false;
        // The A, TXT and raw cases read without moving pos_, so the step past the data is made
        // here.
        pos_ = end;
        return true;
    }

private:
    bool data(DnsMessage::Record& r, std::size_t end) {
        // Data of a type without its own case, AAAA included, is kept as raw bytes.
        switch (r.type) {
            case DnsMessage::kTypeA: {
                if (end - pos_ != 4) return false;
                DnsMessage::Address a;
                for (std::size_t i = 0; i < 4; ++i) a.octets[i] = b_[pos_ + i];
                r.data = a;
                return true;
            }
            case DnsMessage::kTypePtr: {
                DnsMessage::Ptr p;
                if (!nameWithin(p.target, end)) return false;
                r.data = std::move(p);
                return true;
            }
            case DnsMessage::kTypeSrv: {
                DnsMessage::Srv s;
                // Three 16-bit fields take 6 bytes and the shortest name one more, hence 7.
                if (end - pos_ < 7 || !u16(s.priority) || !u16(s.weight) || !u16(s.port)) return false;
                if (!nameWithin(s.target, end)) return false;
                r.data = std::move(s);
                return true;
            }
            case DnsMessage::kTypeTxt: {
                DnsMessage::Txt t;
                std::size_t p = pos_;
                while (p < end) {
                    const std::size_t n = b_[p];
                    // A string may end at `end` but not cross it. Zero-length strings are kept as
                    // empty ones, and empty data gives an empty list.
                    if (p + 1 + n > end) return false;
                    t.strings.emplace_back(reinterpret_cast<const char*>(b_.data() + p + 1), n);
                    p += 1 + n;
                }
                r.data = std::move(t);
                return true;
            }
            default: {
                DnsMessage::Raw raw;
                raw.bytes.assign(b_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                 b_.begin() + static_cast<std::ptrdiff_t>(end));
                r.data = std::move(raw);
                return true;
            }
        }
    }

    // A name inside record data: its own bytes (up to the first pointer) end exactly at `end`.
    bool nameWithin(DnsMessage::Name& out, std::size_t end) { return name(out) && pos_ == end; }

    // Not owned: the bytes must outlive the Reader. Decoded values are copies and do not refer to
    // them.
    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};

}  // namespace

std::vector<std::uint8_t> DnsMessage::encode() const {
    Writer w;
    w.u16(id);
    w.u16(flags);
    // The four counts come in the same order as the sections below, which is how a reader tells
    // the sections apart.
    w.u16(count(questions.size()));
    w.u16(count(answers.size()));
    w.u16(count(authorities.size()));
    w.u16(count(additionals.size()));
    for (const auto& q : questions) {
        w.name(q.name);
        w.u16(q.type);
        w.u16(q.qclass);
    }
    for (const auto* section : {&answers, &authorities, &additionals})
        for (const auto& r : *section) writeRecord(w, r);
    return w.take();
}

std::optional<DnsMessage> DnsMessage::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderBytes) return std::nullopt;
    Reader r(bytes);
    DnsMessage m;
    std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
    // The results need no check, since the twelve header bytes are known to be there.
    r.u16(m.id);
    r.u16(m.flags);
    r.u16(qd);
    r.u16(an);
    r.u16(ns);
    r.u16(ar);
    // Refuse counts that cannot fit before allocating anything for them.
    const std::size_t least = qd * kMinQuestion + (static_cast<std::size_t>(an) + ns + ar) * kMinRecord;
    // A bare 12-byte header that claims one answer needs 11 more bytes but has 0 left, so it is
    // refused here. This also keeps the resize calls in proportion to the bytes received.
    if (least > r.remaining()) return std::nullopt;
    m.questions.resize(qd);
    for (auto& q : m.questions)
        if (!r.question(q)) return std::nullopt;
    const std::pair<std::vector<Record>*, std::uint16_t> sections[] = {
        {&m.answers, an}, {&m.authorities, ns}, {&m.additionals, ar}};
    for (const auto& [list, n] : sections) {
        list->resize(n);
        for (auto& rec : *list)
            if (!r.record(rec)) return std::nullopt;
    }
    return m;
}

bool DnsMessage::sameName(const Name& a, const Name& b) {
    // Names with different label counts differ even if their joined text is equal, as a label may
    // hold a dot.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) return false;
        for (std::size_t j = 0; j < a[i].size(); ++j)
            if (lower(a[i][j]) != lower(b[i][j])) return false;
    }
    return true;
}

DnsMessage::Name DnsMessage::parseName(std::string_view dotted) {
    Name out;
    std::size_t start = 0;
    while (start < dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string_view::npos) dot = dotted.size();
        // Empty pieces are skipped, so leading, doubled and final dots vanish, and "" or "." gives
        // the root name with no labels. Label lengths are not checked here; encode() refuses long
        // ones.
        if (dot > start) out.emplace_back(dotted.substr(start, dot - start));
        start = dot + 1;
    }
    return out;
}

std::string DnsMessage::nameText(const Name& name) {
    // Without this the root name would come out as empty text.
    if (name.empty()) return ".";
    std::string out;
    for (const auto& l : name) {
        out += l;
        out += '.';
    }
    return out;
}

}  // namespace orv::platform
