#include "orvik/process/scoped_sigaction.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include "orvik/exception/throw.h"

namespace orvik::process {

struct ScopedSigAction::Impl {
    Impl(const std::set<int>& signums, SigMaskOp mask_op);
    Impl(const std::set<int>& signums, int sa_flags, SaFlagOp flag_op, std::function<void(int)> scope_handler);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void rollback();
    void unlinkFromRegistry() noexcept;

    std::function<void(int)> handler;
    bool mask_changed = false;
    sigset_t org_mask{};
    // The dispatcher may read these from signal context while rollback shrinks `len`.
    std::atomic<int> len{0};
    std::vector<int> org_signums;
    std::vector<struct sigaction> org_actions;
    Impl* next = nullptr;

private:
    void restoreActions();
    void restoreMask();
};

namespace {

// Newest handler scope first; linked only once a scope is complete.
std::atomic<ScopedSigAction::Impl*> _g_scope_sig_action_impl{nullptr};

void _g_scope_signal_handler(int signum, siginfo_t* info, void* context);

bool isDispatcher(const struct sigaction& action)
{
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &_g_scope_signal_handler;
}

void callPrevious(const struct sigaction& previous, int signum, siginfo_t* info, void* context)
{
    if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN || isDispatcher(previous)) {
        return;
    }
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(signum, info, context);
    } else {
        previous.sa_handler(signum);
    }
}

// Installed with SA_SIGINFO so that a previous three-argument handler gets its real arguments.
void _g_scope_signal_handler(int signum, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    for (ScopedSigAction::Impl* scope = _g_scope_sig_action_impl.load(); scope != nullptr; scope = scope->next) {
        const int count = scope->len.load();
        for (int i = 0; i < count; ++i) {
            if (scope->org_signums[i] != signum) {
                continue;
            }
            if (scope->handler) {
                scope->handler(signum);
            }
            callPrevious(scope->org_actions[i], signum, info, context);
            break;
        }
    }
    errno = savedErrno;
}

sigset_t to_sigset(const std::set<int>& signums)
{
    sigset_t set;
    if (::sigemptyset(&set) != 0) {
        ORVIK_THROW_ERRNO("sigemptyset failed");
    }
    for (const int signum : signums) {
        if (::sigaddset(&set, signum) != 0) {
            ORVIK_THROW_ERRNO("sigaddset failed, signum[%d]", signum);
        }
    }
    return set;
}

int maskHow(SigMaskOp op)
{
    switch (op) {
    case SigMaskOp::SET:
        return SIG_SETMASK;
    case SigMaskOp::UNBLOCK:
        return SIG_UNBLOCK;
    default:
        return SIG_BLOCK;
    }
}

int applyFlagOp(int oldFlags, int flags, SaFlagOp op)
{
    switch (op) {
    case SaFlagOp::SET:
        return flags;
    case SaFlagOp::ADD:
        return oldFlags | flags;
    case SaFlagOp::REMOVE:
        return oldFlags & ~flags;
    default:
        return oldFlags;
    }
}

} // namespace

ScopedSigAction::Impl::Impl(const std::set<int>& signums, SigMaskOp mask_op)
{
    const sigset_t set = to_sigset(signums);
    if (mask_op == SigMaskOp::NONE) {
        return;
    }
    if (::sigprocmask(maskHow(mask_op), &set, &org_mask) != 0) {
        ORVIK_THROW_ERRNO("sigprocmask failed");
    }
    mask_changed = true;
}

ScopedSigAction::Impl::Impl(const std::set<int>& signums, int sa_flags, SaFlagOp flag_op,
                            std::function<void(int)> scope_handler)
{
    const sigset_t set = to_sigset(signums);
    org_signums.resize(signums.size());
    org_actions.resize(signums.size());
    const bool installsHandler = static_cast<bool>(scope_handler);
    try {
        // Blocked here while the actions change, so this thread never sees a half-built scope.
        if (installsHandler) {
            if (::sigprocmask(SIG_BLOCK, &set, &org_mask) != 0) {
                ORVIK_THROW_ERRNO("sigprocmask failed");
            }
            mask_changed = true;
        }
        for (const int signum : signums) {
            struct sigaction old {};
            if (::sigaction(signum, nullptr, &old) != 0) {
                ORVIK_THROW_ERRNO("sigaction failed, signum[%d]", signum);
            }
            struct sigaction updated = old;
            updated.sa_flags = applyFlagOp(old.sa_flags, sa_flags, flag_op);
            if (installsHandler) {
                updated.sa_sigaction = &_g_scope_signal_handler;
                updated.sa_flags |= SA_SIGINFO;
            }
            const int slot = len.load();
            org_signums[slot] = signum;
            if (::sigaction(signum, &updated, &org_actions[slot]) != 0) {
                ORVIK_THROW_ERRNO("sigaction failed, signum[%d]", signum);
            }
            len.store(slot + 1);
        }
        if (installsHandler) {
            handler = std::move(scope_handler);
            next = _g_scope_sig_action_impl.load();
            _g_scope_sig_action_impl.store(this);
            if (::sigprocmask(SIG_UNBLOCK, &set, nullptr) != 0) {
                ORVIK_THROW_ERRNO("sigprocmask failed");
            }
        }
    } catch (...) {
        // Leave the process as it was found: actions newest first, then the mask. The first
        // error is the one reported.
        try {
            restoreActions();
            restoreMask();
        } catch (const std::exception&) {
        }
        unlinkFromRegistry();
        throw;
    }
}

void ScopedSigAction::Impl::restoreActions()
{
    for (int count = len.load(); count > 0; count = len.load()) {
        const int slot = count - 1;
        if (::sigaction(org_signums[slot], &org_actions[slot], nullptr) != 0) {
            ORVIK_THROW_ERRNO("sigaction failed, signum[%d]", org_signums[slot]);
        }
        len.store(slot);
    }
}

void ScopedSigAction::Impl::restoreMask()
{
    if (!mask_changed) {
        return;
    }
    if (::sigprocmask(SIG_SETMASK, &org_mask, nullptr) != 0) {
        ORVIK_THROW_ERRNO("sigprocmask failed");
    }
    mask_changed = false;
}

void ScopedSigAction::Impl::rollback()
{
    // Kernel actions first: once unlinked, the dispatcher must no longer be reached for this scope.
    restoreActions();
    restoreMask();
    if (!handler) {
        return;
    }
    if (_g_scope_sig_action_impl.load() != this) {
        throw std::logic_error("free block not on the top");
    }
    _g_scope_sig_action_impl.store(next);
    handler = nullptr;
}

void ScopedSigAction::Impl::unlinkFromRegistry() noexcept
{
    if (!handler) {
        return;
    }
    ScopedSigAction::Impl* scope = _g_scope_sig_action_impl.load();
    if (scope == this) {
        _g_scope_sig_action_impl.store(next);
        return;
    }
    for (; scope != nullptr; scope = scope->next) {
        if (scope->next == this) {
            scope->next = next;
            return;
        }
    }
}

ScopedSigAction::ScopedSigAction(const std::set<int>& signums, std::function<void(int)> handler)
    : _impl(std::make_unique<Impl>(signums, 0, SaFlagOp::NONE, std::move(handler)))
{}

ScopedSigAction::ScopedSigAction(const std::set<int>& signums, SigMaskOp mask_op)
    : _impl(std::make_unique<Impl>(signums, mask_op))
{}

ScopedSigAction::ScopedSigAction(const std::set<int>& signums, int sa_flags, SaFlagOp action)
    : _impl(std::make_unique<Impl>(signums, sa_flags, action, nullptr))
{}

ScopedSigAction::ScopedSigAction(const std::set<int>& signums, int sa_flags, std::function<void(int)> handler)
    : _impl(std::make_unique<Impl>(signums, sa_flags, SaFlagOp::SET, std::move(handler)))
{}

ScopedSigAction::~ScopedSigAction()
{
    try {
        _impl->rollback();
    } catch (const std::exception&) {
        // Out-of-order release: actions and mask are back; only the registry link remains.
    }
    // A refused rollback leaves the record linked; it must not stay there once freed.
    _impl->unlinkFromRegistry();
}

void ScopedSigAction::rollback()
{
    _impl->rollback();
}

} // namespace orvik::process
