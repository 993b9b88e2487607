#pragma once
// Giving memory that the allocator holds free back to the system.

namespace orvik::base {

// Soon (about a second after the first call; later calls until then add nothing), on the
// runtime's blocking pool. glibc keeps what many threads freed in their arenas, so a burst of
// work (many sessions at once) would otherwise leave most of its peak resident. For moments
// when much was just freed.
void release_free_memory_soon();

// Sets glibc's allocator up for the runtime's workers, before they start: one heap for all
// threads, grown in large steps and given back by release_free_memory_soon() or once 64 MiB lie
// free at its top, and blocks below 4 MiB taken from it rather than mapped one by one. Each
// thread's own heap grew page by page (mprotect) and shrank again on frees, every shrink and
// unmapping flushing the other processors' address caches, and glibc's trim cannot give back the
// top of a thread's heap, so a higher trim threshold alone left tens of megabytes resident after a
// burst.
void tune_allocator();

// Call first in main, before any thread starts: starts the program again, in the same process,
// with glibc's per-thread caches of freed blocks made deep (128 blocks of each size instead of
// seven), and on that second start gives the environment back as it was, so that
// children never see the setting. glibc reads it only from the environment when a program
// starts. With seven, the runtime's threads went to the one shared heap, and waited for its
// lock, for nearly every block that one thread allocates and another frees (a streamed piece of
// text, a coroutine frame): two thirds of the context switches of 200 agent sessions at once.
// Nothing happens where the setting cannot help or the caller chose its own: under a sanitizer
// or valgrind, when GLIBC_TUNABLES already sets the cache depth, or when the program's file can
// no longer be run (replaced by an update).
void start_with_deep_allocator_caches(char** argv);

}  // namespace orvik::base
