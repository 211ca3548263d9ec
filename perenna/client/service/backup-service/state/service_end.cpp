#include "state/service_end.h"

namespace ServiceEnd {

namespace {

// Constant-initialised, so that a signal handler may raise it before anything else of the service ran.
std::atomic<bool> ended{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler stores into it");

} // namespace

void announce() noexcept
{
    ended.store(true);
}

const std::atomic<bool>* flag() noexcept
{
    return &ended;
}

} // namespace ServiceEnd
