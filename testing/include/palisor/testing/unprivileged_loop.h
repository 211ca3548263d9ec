// Another local user who keeps doing one thing while the test goes on, as a loop in a shell would.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace palisor::testing {

// A forked child dropped to the unprivileged user (kUnprivilegedId) that runs `step` again and again until stop();
// `step` says whether it took effect (made the name it tries to make, say). The constructor returns once the first
// step has run. `step` runs in the child: plain system calls, no test assertions. Root only (as runAsUnprivileged).
class UnprivilegedLoop {
public:
    explicit UnprivilegedLoop(const std::function<bool()>& step);
    ~UnprivilegedLoop();
    UnprivilegedLoop(const UnprivilegedLoop&) = delete;
    UnprivilegedLoop& operator=(const UnprivilegedLoop&) = delete;

    // Ends the loop and reaps the child: how many steps took effect. A child that failed fails the test.
    uint64_t stop();

private:
    pid_t _pid = -1;
    int _stop = -1;
    int _result = -1;
    uint64_t _took = 0;
};

} // namespace palisor::testing
