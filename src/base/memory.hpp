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

}  // namespace orvik::base
