// Allocator settings of programs that move data through buffers of megabytes.
#pragma once

namespace orvik::os {

// Buffers of megabytes come and go as data moves through a program's stages: by default the allocator hands
// their pages back to the kernel as they are freed, and each next buffer then faults its pages in again one by
// one. Called at start, before any thread: freed buffers of up to 32 MiB stay in the heap for the next.
void keepFreedBuffers();

} // namespace orvik::os
