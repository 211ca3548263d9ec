// Runs a task that a stop request can interrupt, and catches what it throws.
#pragma once

#include <kst-utils/abort-flag.h>

#include <functional>
#include <future>

namespace KSTUtils {

// Runs `task` on a thread of its own and looks at `isAborted` at once and then about once a second. On abort,
// `onAbort` gets the task's future so that it can make the task stop. Returns only after the task's thread has
// ended, on every way out; the task's exception is thrown again here.
void abortDecorator(const std::function<int()>& isAborted, const std::function<void()>& task,
                    const std::function<void(std::future<void>&)>& onAbort);
// The same, watching a flag that a signal handler sets.
void abortDecorator(abort_t& abort, const std::function<void()>& task,
                    const std::function<void(std::future<void>&)>& onAbort);

// Runs `fn`; a standard exception is logged as a warning and goes no further.
void CatchException(const std::function<void()>& fn);

} // namespace KSTUtils
