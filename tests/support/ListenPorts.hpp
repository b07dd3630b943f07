#pragma once

namespace orv::test {

// Hands out TCP ports for a server a test starts in another process. A port the kernel gave
// out for listen(0) is also where it puts the local end of outgoing connections, and the tests
// beside this one make thousands: between freeing such a port and the server binding it, a
// connect may take it. These ports come from below the kernel's ephemeral range instead, from
// a per-process offset, each one checked free on every address.
class ListenPorts {
public:
    // A port that could be bound on every address just now; throws when none is found.
    static unsigned short next();
};

}  // namespace orv::test
