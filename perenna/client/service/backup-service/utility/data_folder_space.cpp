#include "utility/data_folder_space.h"

#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "error-handlers/error_handler_factory.h"
#include "orvik/exception/exception"
#include "platform/paths.h"
#include "state/plan_store_failures.h"

namespace DataFolderSpace {

namespace {

// A commit writes its journal and the changed pages: less room than this cannot take one.
constexpr uint64_t kCommitRoom = 1024 * 1024;

// The last backup failed for want of room.
std::atomic<bool> gLastRunFull{false};

} // namespace

bool isFull()
{
    struct statvfs space {};
    if (::statvfs(Paths::instance().getDataDir().c_str(), &space) != 0) {
        return false;
    }
    return static_cast<uint64_t>(space.f_bavail) * space.f_frsize < kCommitRoom;
}

bool failRunIfFull(BackupContext* context, const std::string& action)
{
    if (!isFull()) {
        return false;
    }
    ErrorHandlerFactory::handleException(
        context, action, orvik::exception::NoSpace(std::string("no space left in the data folder")), ENOSPC);
    // The run frees some room as it ends, so the folder's own check no longer shows why it failed.
    gLastRunFull = true;
    return true;
}

bool lastRunFoundItFull()
{
    return gLastRunFull;
}

void backupStarts()
{
    gLastRunFull = false;
}

bool planWaitsForRoom()
{
    return PlanStoreFailures::instance().holdsUnstoredPlan() && isFull();
}

} // namespace DataFolderSpace
