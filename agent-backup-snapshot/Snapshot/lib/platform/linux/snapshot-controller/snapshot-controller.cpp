/*
 * Takes, finishes, deletes and locates volume snapshots by passing each request to the single
 * shared SnapshotDriver. Driver status codes become booleans or an empty path, except in
 * TakeSnapshot, which leaves them in the individual snapshots.
 */
#include <Snapshot/platform/linux/snapshot-controller.h>

#include <agent-backup-utils/platform/linux/snapshot-driver.h>
#include <agent-backup-utils/utils/log.h>
#include <agent-backup-utils/utils/utils.h>

#include <ctime>

namespace Snapshot {

namespace {

constexpr const char* kComponent = "snapshot";

agentbackuputils::SnapshotDriver& driver()
{
    return agentbackuputils::SnapshotDriver::getInstance();
}

} // namespace

SnapshotController::SnapshotController() : m_impl(std::make_unique<SnapshotControllerImpl>()) {}

// A copy gets a fresh implementation object instead of sharing or duplicating the source's.
SnapshotController::SnapshotController(const SnapshotController&) : m_impl(std::make_unique<SnapshotControllerImpl>())
{}

SnapshotController::~SnapshotController() = default;

void SnapshotController::SetSnapshotAttr(bool, bool) {}

bool SnapshotController::TransitionSnapshot(const std::string& snapshot_id)
{
    return driver().doneSnapshot(snapshot_id) == 0;
}

// The return value says nothing about success: it is true even if the driver refused each volume.
// Callers must check error_code on the entries. One failure does not stop the rest.
bool SnapshotController::TakeSnapshot(std::map<std::string, Snapshot>& snapshots)
{
    for (auto& [name, snapshot] : snapshots) {
        snapshot.create_time = static_cast<int64_t>(::time(nullptr));
        snapshot.time_offset = agentbackuputils::getLocalTimeOffset();
        snapshot.error_code = driver().startSnapshot(snapshot.device_name, snapshot.id);
        if (snapshot.error_code == 0) {
            // The device lookup's status is not kept. SnapshotRunner notices a missing device by
            // the empty shadow_path.
            driver().getSnapshotDevice(snapshot.id, snapshot.shadow_path);
        }
    }
    return true;
}

bool SnapshotController::DeleteSnapshot(const std::string& snapshot_id, const std::string&)
{
    return driver().deleteSnapshot(snapshot_id) == 0;
}

std::string SnapshotController::GetSnapshotPath(const std::string& snapshot_id)
{
    std::string path;
    if (driver().getSnapshotDevice(snapshot_id, path) < 0) {
        AB_LOG_ERR(kComponent, "failed to get snapshot path for snapshot id: %s\n", snapshot_id.c_str());
        return "";
    }
    return path;
}

} // namespace Snapshot
