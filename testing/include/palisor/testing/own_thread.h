// Runs test code on a thread of its own, so that what the code keeps per thread goes when that thread ends.
#pragma once

#include <functional>

namespace palisor::testing {

// Runs `body` on a new thread and returns once that thread has ended: what the body left in thread-local storage
// (a thread's cached transfers and their channels) is gone by then. An exception the body throws is thrown again here.
void onAThreadOfItsOwn(const std::function<void()>& body);

} // namespace palisor::testing
