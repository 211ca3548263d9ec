// Waits for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>

namespace palisor::testing {

// Polls, in millisecond steps, until `condition` holds; false when it still does not after
// `timeout`. For what another thread or process brings about in its own time.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace palisor::testing
