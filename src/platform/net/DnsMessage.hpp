#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orv::platform {

// One DNS message in wire format (RFC 1035) as multicast DNS uses it (RFC 6762). Plain value.
//
// Names are lists of labels; a label is raw bytes (service instance labels may hold dots,
// blanks and UTF-8), so names are never split or joined on dots inside a label.
// Classes are kept as sent, top bit included: in a question it asks for a unicast answer, in
// a record it is the cache-flush bit.
class DnsMessage {
public:
    using Name = std::vector<std::string>;

    static constexpr std::uint16_t kTypeA = 1;
    static constexpr std::uint16_t kTypePtr = 12;
    static constexpr std::uint16_t kTypeTxt = 16;
    static constexpr std::uint16_t kTypeAaaa = 28;
    static constexpr std::uint16_t kTypeSrv = 33;
    static constexpr std::uint16_t kTypeAny = 255;
    static constexpr std::uint16_t kClassIn = 1;
    static constexpr std::uint16_t kClassTopBit = 0x8000;
    static constexpr std::uint16_t kFlagResponse = 0x8000;
    static constexpr std::uint16_t kFlagAuthoritative = 0x0400;

    struct Question {
        Name name;
        std::uint16_t type = kTypePtr;
        std::uint16_t qclass = kClassIn;
        bool operator==(const Question&) const = default;
    };

    // Record data, decoded for the types discovery reads; every other type stays raw bytes.
    struct Address {
        std::array<std::uint8_t, 4> octets{};
        bool operator==(const Address&) const = default;
    };
    struct Ptr {
        Name target;
        bool operator==(const Ptr&) const = default;
    };
    struct Txt {
        std::vector<std::string> strings;
        bool operator==(const Txt&) const = default;
    };
    struct Srv {
        std::uint16_t priority = 0;
        std::uint16_t weight = 0;
        std::uint16_t port = 0;
        Name target;
        bool operator==(const Srv&) const = default;
    };
    struct Raw {
        std::vector<std::uint8_t> bytes;
        bool operator==(const Raw&) const = default;
    };
    using Data = std::variant<Raw, Address, Ptr, Txt, Srv>;

    struct Record {
        Name name;
        std::uint16_t type = kTypeA;
        std::uint16_t rrclass = kClassIn;
        std::uint32_t ttl = 0;
        Data data;
        bool operator==(const Record&) const = default;
    };

    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    bool operator==(const DnsMessage&) const = default;
    bool isResponse() const { return (flags & kFlagResponse) != 0; }

    // Wire form; names (also those inside PTR and SRV data) are compressed against earlier ones
    // with the same bytes. Throws std::invalid_argument for an empty or over-long label, a name
    // over 255 bytes, or data longer than 65535 bytes.
    std::vector<std::uint8_t> encode() const;

    // Strict: nothing unless the whole message fits its bytes. Refused: a header or section
    // running past the end, counts that cannot fit, label types other than plain and pointer,
    // labels over 63 bytes, names over 255 bytes, compression pointers that do not point before
    // every byte of the name already read (so no loop can form), A data other than 4 bytes,
    // PTR, SRV or TXT data that does not end exactly at its length. Bytes after the last
    // record are ignored.
    static std::optional<DnsMessage> decode(std::span<const std::uint8_t> bytes);

    // Label by label, ASCII letters compared without case (RFC 1035 section 2.3.3).
    static bool sameName(const Name& a, const Name& b);
    // "_orventis._tcp.local." -> {"_orventis", "_tcp", "local"}; for names without dots in labels.
    static Name parseName(std::string_view dotted);
    // Labels joined by "." with a final "."; dots inside labels are not escaped.
    static std::string nameText(const Name& name);
};

}  // namespace orv::platform
