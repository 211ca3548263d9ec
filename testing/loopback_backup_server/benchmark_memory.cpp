/*
 * Sets glibc's malloc to one arena that holds on to freed memory and serves blocks below 32 MiB
 * from the heap.
 */
#include <malloc.h>

#include "palisor/testing/loopback_backup_server.h"

namespace palisor::testing {

void keepFreedMemoryForBenchmarks()
{
    constexpr int Large = 1 << 30;
    constexpr int LargestHeapAllocation = 32 << 20;
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_TRIM_THRESHOLD, Large);
    mallopt(M_MMAP_THRESHOLD, LargestHeapAllocation);
    mallopt(M_TOP_PAD, LargestHeapAllocation);
}

} // namespace palisor::testing
