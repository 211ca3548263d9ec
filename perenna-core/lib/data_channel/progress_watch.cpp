#include "progress_watch.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "data_channel/no_progress_timeout.h"
#include "orvik/env.h"

namespace orvik::data_channel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds DefaultNoProgressTimeout = std::chrono::minutes(5);

// The armed watches and the thread that cancels the calls of those that expire. Never destroyed:
// its thread may still wait when the process exits.
class Watchdog {
public:
    static Watchdog& instance()
    {
        static Watchdog* const watchdog = new Watchdog;
        return *watchdog;
    }

    uint64_t arm(const std::shared_ptr<grpc::ClientContext>& context, std::chrono::milliseconds timeout,
                 std::shared_ptr<std::atomic<bool>> expired)
    {
        std::lock_guard lock(_mutex);
        const uint64_t id = ++_lastId;
        _watches.emplace(id, Watch{context.get(), context, std::move(expired), timeout, Clock::now() + timeout, 0});
        _changed.notify_one();
        return id;
    }

    void disarm(uint64_t id)
    {
        std::lock_guard lock(_mutex);
        _watches.erase(id);
    }

    void pause(const grpc::ClientContext* call)
    {
        std::lock_guard lock(_mutex);
        for (auto& [id, watch] : _watches) {
            watch.paused += watch.call == call ? 1 : 0;
        }
    }

    void resume(const grpc::ClientContext* call)
    {
        std::lock_guard lock(_mutex);
        for (auto& [id, watch] : _watches) {
            if (watch.call == call && watch.paused > 0 && --watch.paused == 0) {
                watch.deadline = Clock::now() + watch.timeout;
            }
        }
        _changed.notify_one();
    }

private:
    struct Watch {
        // Identifies the call while the watch lives; the weak pointer reaches it to cancel.
        const grpc::ClientContext* call;
        std::weak_ptr<grpc::ClientContext> context;
        std::shared_ptr<std::atomic<bool>> expired;
        std::chrono::milliseconds timeout;
        Clock::time_point deadline;
        int paused;
    };

    Watchdog()
    {
        std::thread([this] { _run(); }).detach();
    }

    void _run()
    {
        std::unique_lock lock(_mutex);
        for (;;) {
            // Few watches are armed at a time: one per blocked stream operation.
            auto first = _watches.end();
            for (auto it = _watches.begin(); it != _watches.end(); ++it) {
                if (it->second.paused == 0 &&
                    (first == _watches.end() || it->second.deadline < first->second.deadline)) {
                    first = it;
                }
            }
            if (first == _watches.end()) {
                _changed.wait(lock);
                continue;
            }
            // A copy: the watch may be disarmed while this thread waits.
            const Clock::time_point deadline = first->second.deadline;
            if (Clock::now() < deadline) {
                _changed.wait_until(lock, deadline);
                continue;
            }
            first->second.expired->store(true);
            if (const auto context = first->second.context.lock()) {
                context->TryCancel();
            }
            _watches.erase(first);
        }
    }

    // Guards the watches and the last id; the condition variable waits on it.
    std::mutex _mutex;
    std::condition_variable _changed;
    std::map<uint64_t, Watch> _watches;
    uint64_t _lastId = 0;
};

} // namespace

std::chrono::milliseconds noProgressTimeout()
{
    return process::getMillisecondsEnv(NoProgressTimeoutMsEnvKey, DefaultNoProgressTimeout);
}

ProgressWatch::ProgressWatch(const std::shared_ptr<grpc::ClientContext>& context)
    : ProgressWatch(context, noProgressTimeout())
{}

ProgressWatch::ProgressWatch(const std::shared_ptr<grpc::ClientContext>& context, std::chrono::milliseconds timeout)
    : _id(Watchdog::instance().arm(context, timeout, _expired))
{}

ProgressWatch::~ProgressWatch()
{
    Watchdog::instance().disarm(_id);
}

ProgressWatch::Pause::Pause(const grpc::ClientContext* context) : _context(context)
{
    Watchdog::instance().pause(_context);
}

ProgressWatch::Pause::~Pause()
{
    Watchdog::instance().resume(_context);
}

} // namespace orvik::data_channel
