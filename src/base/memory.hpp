#pragma once
// Giving memory that the allocator holds free back to the system.

namespace orvik::base {

// Soon (about a second after the first call; later calls until then add nothing), on the
// runtime's blocking pool. glibc keeps what many threads freed in their arenas, so a burst of
// work (many sessions at once) would otherwise leave most of its peak resident. For moments
// when much was just freed.
void release_free_memory_soon();

}  // namespace orvik::base
