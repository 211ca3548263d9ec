// Runs test code in a forked child and reports its results in the parent.
#pragma once

#include <functional>

namespace palisor::testing {

// Runs `prepare` and then `body` in a forked child of the test process. Every result the child
// records (failures, fatal failures, skips, uncaught exceptions) is reported again in the calling
// test at the same file and line, and a child that dies abnormally fails the test. `body` does not
// run when `prepare` failed or skipped. The child ends with _exit: nothing of the parent's state
// is torn down twice. The child is killed when the calling thread ends, whatever ends it. A child forked while gRPC is
// initialised in this process cannot start it (grpc_library.h): no test leaves it so, and a test forks a child that
// starts gRPC before its own use of the library, or once that has ended.
void runInForkedChild(const std::function<void()>& prepare, const std::function<void()>& body);

// runInForkedChild with the child the first process of a PID namespace of its own: when it ends, the kernel ends every
// process it started, daemons that left it included. Pids it sees are the namespace's; a /proc it mounts shows them.
void runInForkedChildWithOwnPids(const std::function<void()>& prepare, const std::function<void()>& body);

} // namespace palisor::testing
