// libFuzzer target for the DNS decoder: whatever arrives on port 5353 goes through it.
// Besides memory and undefined-behaviour faults (the sanitizers), it checks that every message
// the decoder accepts is one the encoder can write and that decodes back to the same value.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "platform/net/DnsMessage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using orv::platform::DnsMessage;
    const auto m = DnsMessage::decode(std::span<const std::uint8_t>(data, size));
    if (!m) return 0;
    std::vector<std::uint8_t> again;
    try {
        again = m->encode();
    } catch (const std::invalid_argument&) {
        __builtin_trap();  // accepted, yet not writable
    }
    const auto back = DnsMessage::decode(again);
    if (!back || !(*back == *m)) __builtin_trap();
    return 0;
}
