// What the threads of the test process are doing, for tests that must order threads without sleeping.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>

namespace palisor::testing {

// The kernel's id of the calling thread.
pid_t currentThreadId();

// True while thread `tid` of this process sleeps (state S): blocked on a lock, a condition or a call. Polled with
// `eventually`, it tells that a thread just started has reached its wait.
bool isBlocked(pid_t tid);

// True once a thread has published its id in `tid` (0 until then) and reached a wait; false when it has not
// within the wait of `eventually`, as when it never started.
bool reachesItsWait(const std::atomic<pid_t>& tid);

// The threads this process has now; a thread that ended is no longer counted.
size_t threadCount();

} // namespace palisor::testing
