#include "progress_watch.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "data_channel/no_progress_timeout.h"
#include "orvik/env.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"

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

    uint64_t arm(std::weak_ptr<grpc::ClientContext> context, Clock::time_point deadline,
                 std::shared_ptr<std::atomic<bool>> expired)
    {
        std::lock_guard lock(_mutex);
        const uint64_t id = ++_lastId;
        _watches.emplace(std::make_pair(deadline, id), Watch{std::move(context), std::move(expired)});
        if (_watches.begin()->first.second == id) {
            _changed.notify_one();
        }
        return id;
    }

    void disarm(Clock::time_point deadline, uint64_t id)
    {
        std::lock_guard lock(_mutex);
        _watches.erase(std::make_pair(deadline, id));
    }

private:
    struct Watch {
        std::weak_ptr<grpc::ClientContext> context;
        std::shared_ptr<std::atomic<bool>> expired;
    };

    Watchdog()
    {
        std::thread([this] { _run(); }).detach();
    }

    void _run()
    {
        std::unique_lock lock(_mutex);
        for (;;) {
            if (_watches.empty()) {
                _changed.wait(lock);
                continue;
            }
            const auto first = _watches.begin();
            // A copy: the watch may be disarmed while this thread waits.
            const Clock::time_point deadline = first->first.first;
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
    // Ordered by deadline; the id tells watches with the same deadline apart.
    std::map<std::pair<Clock::time_point, uint64_t>, Watch> _watches;
    uint64_t _lastId = 0;
};

} // namespace

std::chrono::milliseconds noProgressTimeout()
{
    const auto setting = process::getOptionalEnv(NoProgressTimeoutMsEnvKey);
    if (!setting) {
        return DefaultNoProgressTimeout;
    }
    const auto milliseconds = fmt::tryToUint64(*setting);
    if (!milliseconds || *milliseconds == 0 || *milliseconds > uint64_t{INT64_MAX} / 1000000) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "%s [%s] is not a positive number of milliseconds",
                    NoProgressTimeoutMsEnvKey, setting->c_str());
    }
    return std::chrono::milliseconds(*milliseconds);
}

ProgressWatch::ProgressWatch(const std::shared_ptr<grpc::ClientContext>& context)
    : ProgressWatch(context, noProgressTimeout())
{}

ProgressWatch::ProgressWatch(const std::shared_ptr<grpc::ClientContext>& context, std::chrono::milliseconds timeout)
    : _deadline(Clock::now() + timeout), _id(Watchdog::instance().arm(context, _deadline, _expired))
{}

ProgressWatch::~ProgressWatch()
{
    Watchdog::instance().disarm(_deadline, _id);
}

} // namespace orvik::data_channel
