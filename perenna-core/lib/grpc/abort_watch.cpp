#include "abort_watch.h"

#include <grpcpp/client_context.h>

#include <set>

#include "orvik/api_retry/retry_wait_stopper.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/grpc/retry_decorator.h"
#include "orvik/logger.h"
#include "orvik/threads/annotated_mutex.h"

namespace orvik::Grpc {

namespace {

// The watches of the calls under way and the abort, one-way for the life of the process. Never destroyed, so that a
// call ending during the process's exit still finds it.
class AbortRegistry {
public:
    static AbortRegistry& instance()
    {
        static AbortRegistry* const registry = new AbortRegistry;
        return *registry;
    }

    void add(AbortWatch& watch)
    {
        orvik::threads::MutexLock lock(_mutex);
        if (_aborted) {
            watch.fire();
        }
        _watches.insert(&watch);
    }

    void remove(AbortWatch& watch)
    {
        orvik::threads::MutexLock lock(_mutex);
        _watches.erase(&watch);
    }

    void abort()
    {
        orvik::threads::MutexLock lock(_mutex);
        _aborted = true;
        _abortedFlag.store(true);
        for (AbortWatch* watch : _watches) {
            watch->fire();
        }
    }

    bool aborted() const { return _abortedFlag.load(); }

private:
    orvik::threads::Mutex _mutex;
    std::set<AbortWatch*> _watches ORVIK_GUARDED_BY(_mutex);
    bool _aborted ORVIK_GUARDED_BY(_mutex) = false;
    // The same, read without the lock.
    std::atomic<bool> _abortedFlag{false};
};

} // namespace

AbortWatch::AbortWatch(std::function<void()> onAbort) : _onAbort(std::move(onAbort))
{
    AbortRegistry::instance().add(*this);
}

AbortWatch::~AbortWatch()
{
    AbortRegistry::instance().remove(*this);
}

void AbortWatch::fire()
{
    if (!_fired.exchange(true)) {
        _onAbort();
    }
}

bool isAborted()
{
    return AbortRegistry::instance().aborted();
}

void enableAborted()
{
    AbortRegistry::instance().abort();
}

void throwIfAborted()
{
    if (isAborted()) {
        ORVIK_THROW(orvik::exception::Cancel, "action is aborted");
    }
}

void pauseUnlessAborted(unsigned int milliseconds)
{
    throwIfAborted();
    RetryWaiter waiter(std::nullopt);
    const AbortWatch cut([&waiter] { waiter.stop(); });
    waiter.waitFor(milliseconds);
    throwIfAborted();
}

void runAbortable(grpc::ClientContext& context, const std::function<void()>& attempt)
{
    throwIfAborted();
    const AbortWatch watch([&context] { context.TryCancel(); });
    try {
        attempt();
    } catch (const std::exception& failure) {
        if (!watch.fired()) {
            throw;
        }
        // The abort cancelled the call: its failure is the stop's, not the server's.
        ORVIK_LOG_INFO("the service's stop ended the call: %s", failure.what());
        ORVIK_THROW(orvik::exception::Cancel, "action is aborted");
    }
}

} // namespace orvik::Grpc
