#include <Snapshot/platform/linux/snaptool.h>

#include <agent-backup-utils/platform/device-info.h>
#include <agent-backup-utils/platform/linux/snapshot-driver.h>
#include <agent-backup-utils/utils/log.h>

namespace Snapshot {

namespace {

constexpr const char* kComponent = "snapshot";

} // namespace

int initSnapshotDriver()
{
    const agentbackuputils::SnapshotDriver::LoggerFunc logger = [](agentbackuputils::SnapshotDriver::LogType type,
                                                                   const std::string& message) {
        AB_LOG_INFO(kComponent, "log_type: %d, message: %s\n", static_cast<int>(type), message.c_str());
    };
    agentbackuputils::DeviceInfo::getInstance().initialize();
    if (agentbackuputils::SnapshotDriver::getInstance().initialize(logger, nullptr) < 0) {
        AB_LOG_ERR(kComponent, "initialize snapshot driver failed\n");
        return -1;
    }
    return 0;
}

} // namespace Snapshot
