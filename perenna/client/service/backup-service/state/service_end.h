// The service's end, raised by its stop signal's handler and by the stop itself. The management transfers that carry
// on through a halt or a sign-out read it too, so that a stop ends every one under way at once, whatever the network
// does.
#pragma once

#include <atomic>

namespace ServiceEnd {

// Async-signal-safe; never undone.
void announce() noexcept;
const std::atomic<bool>* flag() noexcept;

} // namespace ServiceEnd
