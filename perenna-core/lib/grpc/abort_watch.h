// The process's abort of its server calls: what each call under way registers so that the abort ends it at once.
#pragma once

#include <atomic>
#include <functional>

namespace orvik::Grpc {

// While alive, `onAbort` runs once when the process's abort comes, or at once when it came before. It runs under the
// registry's lock, so it only signals (cancels a call, stops a wait).
class AbortWatch {
public:
    explicit AbortWatch(std::function<void()> onAbort);
    ~AbortWatch();
    AbortWatch(const AbortWatch&) = delete;
    AbortWatch& operator=(const AbortWatch&) = delete;

    // The abort came while this was alive.
    bool fired() const { return _fired.load(); }
    // Runs the hook when it has not run yet; the registry's lock is held.
    void fire();

private:
    const std::function<void()> _onAbort;
    std::atomic<bool> _fired{false};
};

bool isAborted();

} // namespace orvik::Grpc
