/*
 * Keeps one callback in an atomic pointer; a drop while it is null does nothing.
 */
#include "state/stream_drop.h"

#include <atomic>

namespace {

std::atomic<void (*)()> installed{nullptr};

} // namespace

void installStreamDrop(void (*drop)())
{
    installed.store(drop);
}

void dropCurrentStream()
{
    if (void (*drop)() = installed.load()) {
        drop();
    }
}
