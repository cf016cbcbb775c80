/*
 * Picks the allocator's trim call at compile time; elsewhere release() does nothing.
 */
#include "heap_trim_t.h"

#include <malloc.h>

void heap_trim_t::release() {
#if defined(__GLIBC__)
    malloc_trim(0);
#elif defined(__ANDROID__) && defined(M_PURGE)
    mallopt(M_PURGE, 0);
#endif
}
