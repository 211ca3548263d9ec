// Runs test code in a forked child and reports its results in the parent.
#pragma once

#include <functional>

namespace palisor::testing {

// Runs `prepare` and then `body` in a forked child of the test process. Every result the child
// records (failures, fatal failures, skips, uncaught exceptions) is reported again in the calling
// test at the same file and line, and a child that dies abnormally fails the test. `body` does not
// run when `prepare` failed or skipped. The child ends with _exit: nothing of the parent's state
// is torn down twice.
void runInForkedChild(const std::function<void()>& prepare, const std::function<void()>& body);

} // namespace palisor::testing
