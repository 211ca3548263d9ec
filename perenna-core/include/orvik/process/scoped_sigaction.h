// Scoped changes of a thread's signal mask or of signal actions, undone on rollback.
#pragma once

#include <functional>
#include <memory>
#include <set>

namespace orvik::process {

// How a mask scope changes the calling thread's signal mask; other values behave as BLOCK.
enum class SigMaskOp : int {
    NONE = 0,
    SET = 1,     // the mask becomes exactly the given set
    BLOCK = 2,   // the given signals are added
    UNBLOCK = 3, // the given signals are removed
};

// How an action scope computes the sa_flags of each signal from its current action.
enum class SaFlagOp : int {
    NONE = 0,   // unchanged
    SET = 1,    // the given flags
    ADD = 2,    // old | given
    REMOVE = 3, // old & ~given
};

// Changes either the calling thread's signal mask or the actions of a set of signals for the
// life of the object, and puts them back on rollback. Handler scopes stack: one process-wide
// dispatcher calls every active scope's handler for a signal, newest first, each followed by the
// handler that was installed before that scope. Handler scopes must end newest first.
// Handlers run in signal context and must be async-signal-safe.
class ScopedSigAction {
public:
    struct Impl;

    ScopedSigAction(const std::set<int>& signums, std::function<void(int)> handler);
    ScopedSigAction(const std::set<int>& signums, SigMaskOp mask_op);
    ScopedSigAction(const std::set<int>& signums, int sa_flags, SaFlagOp action);
    ScopedSigAction(const std::set<int>& signums, int sa_flags, std::function<void(int)> handler);
    ScopedSigAction(const ScopedSigAction&) = delete;
    ScopedSigAction& operator=(const ScopedSigAction&) = delete;
    ~ScopedSigAction();

    // Restores the actions (newest first) and the mask; a second call does nothing. Throws
    // std::logic_error "free block not on the top" for a handler scope that is not the newest,
    // after its actions and mask were restored.
    void rollback();

private:
    std::unique_ptr<Impl> _impl;
};

} // namespace orvik::process
