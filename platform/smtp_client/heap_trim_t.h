#pragma once
// Private: hands the memory the C library keeps free back to the system.
//
// A burst of notifications handed over at once is queued whole (about 9 KiB
// each with the branded body); once it is sent, glibc keeps the freed pages
// in its arenas, so an idle process stays as large as the burst made it.
// The client's worker calls release() when its queue has run dry after
// many messages (the walk over the arenas costs about a millisecond).

class heap_trim_t {
public:
    // glibc: malloc_trim(0) (free pages of every arena, also inside it);
    // Android: mallopt(M_PURGE) where the allocator has it; else nothing.
    static void release();
};
