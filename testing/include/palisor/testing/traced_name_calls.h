// Stops a child process at each call it makes that makes, renames or removes a name, so that a test can act just
// before the kernel runs it: another process's step at that very moment.
#pragma once

#include <functional>
#include <string>

namespace palisor::testing {

struct NameCall {
    enum Kind { Make, Rename, Remove };
    Kind kind;
    // The name the call makes or removes, or a rename's source, as the call names it (relative to its folder
    // descriptor for the *at calls).
    std::string path;
};

// Runs `body` in a forked child traced by this process and calls `beforeCall` for each mkdir, mkdirat, rename,
// renameat, renameat2, unlink, unlinkat and rmdir the child makes, while the child waits at the call's entry: what
// `beforeCall` does comes before the call. `body` runs in the child: plain calls, no test assertions; its result is
// the child's exit status. Returns that status, or -1 when the child did not end normally (a failure of the trace
// fails the test).
int traceNameCalls(const std::function<int()>& body, const std::function<void(const NameCall& call)>& beforeCall);

} // namespace palisor::testing
