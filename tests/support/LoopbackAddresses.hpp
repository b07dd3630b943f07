#pragma once
#include <string>

namespace orv::test {

// Hands out loopback addresses 127.0.x.y for peers a test starts itself, skipping every
// address whose port 80 something has bound already (another test process, a leftover
// listener), so a busy machine costs a few probes instead of a failed fixture.
class LoopbackAddresses {
public:
    // The next address of this process whose port 80 could be bound just now; throws when the
    // whole range is taken.
    static std::string next();
    // Whether port 80 of `address` can be bound just now.
    static bool isFree(const std::string& address);
};

}  // namespace orv::test
