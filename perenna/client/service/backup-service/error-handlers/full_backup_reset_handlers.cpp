#include "error-handlers/base_error_handler.h"
#include "helper/stream_helper_holder.h"
#include "state/backup_context.h"

namespace {

constexpr int kSnapshotMissing = 1;
constexpr int kDeviceSpecInconsistent = 2;
constexpr int kAgentVersionIncompatible = 3;

// The run starts over in full on a new stream: the reset lets the current one go once the snapshot is marked failed.
int resetForFullBackup(BackupContext* context, int kind)
{
    return context->resetForFullBackup(kind, [] { StreamHelperHolder::instance().reset(); });
}

} // namespace

int SnapshotMissingHandler::handle(BackupContext* context, const orvik::exception::Exception&, int)
{
    return resetForFullBackup(context, kSnapshotMissing);
}

int DeviceSpecInConsistencyHandler::handle(BackupContext* context, const orvik::exception::Exception&, int)
{
    return resetForFullBackup(context, kDeviceSpecInconsistent);
}

int AgentVersionIncompatibleHandler::handle(BackupContext* context, const orvik::exception::Exception&, int)
{
    return resetForFullBackup(context, kAgentVersionIncompatible);
}
