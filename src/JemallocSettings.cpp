// Both bridge executables run on jemalloc (linked in by the build), which reads this before the
// first allocation. One background thread hands pages freed after large bodies and password
// checks back to the system within about a second. What stays resident after a load is mostly
// what the threads' caches hold and the slabs those pieces keep in use: an idle thread never
// gives them back. One arena keeps a single set of partly used slabs and of arena metadata for
// some 110 threads (each further arena cost about 0.2 MiB at idle, and the thread caches keep
// the arena's lock off the fan-out path); 8 cached pieces per size (2 of the larger sizes) keep
// the caches to a few MiB. Fewer pieces, or no thread caches at all, would save more but cost
// the fan-out path a tenth to a half more instructions in the allocator.
extern "C" {
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0,"
    "narenas:1,tcache_max:1024,tcache_nslots_small_max:8,tcache_nslots_large:2";
}
