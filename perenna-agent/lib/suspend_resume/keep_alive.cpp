#include "zelmdedup-agent/suspend_resume/keep_alive.h"

#include <cstdlib>
#include <string>

#include "module/stream_state.h"
#include "orvik/api_retry/retry_policy.h"
#include "orvik/fmt/text.h"
#include "zelmdedup-engine/parallel/notify.h"

namespace DedupAgent::SuspendResume {

namespace {

time_t keepAliveInterval()
{
    const char* text = std::getenv("UNITTEST_KEEPALIVE_INTERVAL_SECONDS");
    return orvik::fmt::to_int(text != nullptr ? text : "600");
}

} // namespace

KeepAlive::KeepAlive(StreamState& stream, std::shared_ptr<Parallel::Notify> notifySuspend)
    : orvik::threads::PeriodicTask(keepAliveInterval()),
      _api(stream.auth(), orvik::RetryPolicy::GetGrpcNoRetryPolicy(std::nullopt)),
      _notifySuspend(std::move(notifySuspend))
{
    _api.setServerRepositoryId(stream.getDedupResourceContext().getServerRepositoryId());
    start([this] { _tick(); });
}

// The task thread is gone before the client and the notification go.
KeepAlive::~KeepAlive()
{
    join();
}

void KeepAlive::_tick()
{
    const Grpc::BackupApi::KeepAlive_Response response = _api.keepAlive();
    if (response.is_server_suspended() && _notifySuspend) {
        _notifySuspend->send();
        _notifySuspend.reset();
    }
}

} // namespace DedupAgent::SuspendResume
