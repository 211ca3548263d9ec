#include "error-handlers/base_error_handler.h"
#include "state/backup_context.h"

namespace {

constexpr int kSnapshotMissing = 1;
constexpr int kDeviceSpecInconsistent = 2;
constexpr int kAgentVersionIncompatible = 3;

} // namespace

int SnapshotMissingHandler::handle(BackupContext* context, const orvik::exception::Exception&, int)
{
    return context->resetForFullBackup(kSnapshotMissing);
}

int DeviceSpecInConsistencyHandler::handle(BackupContext* context, const orvik::exception::Exception&, int)
{
    return context->resetForFullBackup(kDeviceSpecInconsistent);
}

int AgentVersionIncompatibleHandler::handle(BackupContext* context, const orvik::exception::Exception&, int)
{
    return context->resetForFullBackup(kAgentVersionIncompatible);
}
