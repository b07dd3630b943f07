// Both bridge executables run on jemalloc (linked in by the build), which reads this before the
// first allocation. A background thread hands pages freed after large bodies and password checks
// back to the system within about a second; 8 arenas and small thread caches keep what some 90
// threads hold back between requests to a few MiB, at no cost in fan-out throughput.
extern "C" {
const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,"
    "narenas:8,tcache_max:1024,tcache_nslots_small_max:16,tcache_nslots_large:4";
}
