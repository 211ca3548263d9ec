// Stops a child process at each removal it makes, so that a test can act just before the kernel runs it.
#pragma once

#include <functional>
#include <string>

namespace palisor::testing {

// Runs `body` in a forked child traced by this process and calls `beforeRemoval` with the path of each unlink,
// unlinkat and rmdir the child makes (as the call names it), while the child waits at the call's entry: what
// `beforeRemoval` does comes before the removal, as another process's step at that very moment would. `body` runs in
// the child: plain calls, no test assertions; its result is the child's exit status. Returns that status, or -1
// when the child did not end normally (a failure of the trace fails the test).
int traceRemovals(const std::function<int()>& body, const std::function<void(const std::string& path)>& beforeRemoval);

} // namespace palisor::testing
