#pragma once

#include <Snapshot/platform/linux/snaptool.h>
#include <agent-backup-utils/platform/linux/snapshot-driver.h>
#include <agent-backup-utils/utils/log.h>

namespace Snapshot {

// The driver loaded for one operation, released when the session goes.
class DriverSession {
public:
    DriverSession() : _loaded(initSnapshotDriver() >= 0)
    {
        if (!_loaded) {
            AB_LOG_ERR("snapshot", "Cannot initialize SnapshotDriver\n");
        }
    }
    ~DriverSession()
    {
        if (_loaded) {
            agentbackuputils::SnapshotDriver::getInstance().deInitilize();
        }
    }
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;
    bool loaded() const { return _loaded; }

private:
    bool _loaded;
};

} // namespace Snapshot
