// Keeps a stream alive on the backup server while the worker serves it, and tells the stream once
// when the server has suspended it.
#pragma once

#include <memory>

#include "orvik/threads/periodic_task.h"
#include "zelmdedup-agent/grpc/backup_api.h"

namespace DedupAgent {
class StreamState;
namespace Parallel {
class Notify;
}
} // namespace DedupAgent

namespace DedupAgent::SuspendResume {

class KeepAlive : public orvik::threads::PeriodicTask {
public:
    // The period is "UNITTEST_KEEPALIVE_INTERVAL_SECONDS" when set, else 600 seconds. Without a
    // notification (copy streams) the server is only kept alive.
    KeepAlive(StreamState& stream, std::shared_ptr<Parallel::Notify> notifySuspend);
    ~KeepAlive();

private:
    void _tick();

    Grpc::BackupApi _api;
    std::shared_ptr<Parallel::Notify> _notifySuspend;
};

} // namespace DedupAgent::SuspendResume
