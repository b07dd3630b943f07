#include "app/BridgeApplication.hpp"

// The executable runs on jemalloc (linked in by the build). Read by it before the first
// allocation: a background thread hands pages freed after large bodies and password checks back
// to the system within about a second, instead of each arena keeping its high-water mark.
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}

int main(int argc, char** argv) { return orv::app::BridgeApplication::runMain(argc, argv); }
