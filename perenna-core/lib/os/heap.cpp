/*
 * Lets glibc malloc keep up to 256 MiB free at the heap top and usually serve requests under 32
 * MiB from the heap.
 */
#include "orvik/os/heap.h"

#include <malloc.h>

namespace orvik::os {

void keepFreedBuffers()
{
    constexpr int kTrimAbove = 256 << 20;
    constexpr int kLargestHeapAllocation = 32 << 20;
    ::mallopt(M_TRIM_THRESHOLD, kTrimAbove);
    ::mallopt(M_MMAP_THRESHOLD, kLargestHeapAllocation);
}

} // namespace orvik::os
