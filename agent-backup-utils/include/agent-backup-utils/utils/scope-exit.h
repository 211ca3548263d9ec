#pragma once

#include <utility>

namespace agentbackuputils {

// Runs the callable when the guard leaves its scope, on every return path and during unwinding.
template <typename Callable> class ScopeExit {
public:
    explicit ScopeExit(Callable callable) : _callable(std::move(callable)) {}
    ~ScopeExit() { _callable(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Callable _callable;
};

} // namespace agentbackuputils
