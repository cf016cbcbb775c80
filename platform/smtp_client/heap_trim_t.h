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
    // The number of messages after which a drained queue is worth the walk
    // (a single message leaves too little behind).
    static constexpr long kAfterMessages = 16;
    // glibc: malloc_trim(0) (free pages of every arena, also inside it);
    // Android: mallopt(M_PURGE) where the allocator has it; else nothing.
    static void release();
};
