#include <agent-backup-utils/platform/linux/driver-check.h>
#include <agent-backup-utils/platform/linux/snapshot-driver.h>
#include <agent-backup-utils/platform/unix/executor.h>
#include <agent-backup-utils/utils/log.h>

#include <exception>

namespace agentbackuputils {

namespace {
constexpr const char* kComponent = "snapshot_driver";
}

void SnapshotDriver::notify(LogType type)
{
    if (!_logger) {
        return;
    }
    // The callback runs on the check thread, where an escaping exception would end the process.
    try {
        _logger(type, "{}");
    } catch (const std::exception& e) {
        AB_LOG_ERR(kComponent, "driver check callback failed: %s", e.what());
    }
}

void SnapshotDriver::startCheckingDriver(const std::string& kernel_version, const std::string& os_type)
{
    if (_driver_check_thread.joinable()) {
        return;
    }
    _driver_check_thread = std::thread(&SnapshotDriver::checkDriverLoaded, this, kernel_version, os_type);
}

void SnapshotDriver::checkDriverLoaded(const std::string& kernel_version, const std::string& os_type)
{
    AB_LOG_INFO(kComponent, "start checkDriverLoaded");
    notify(PC_DRIVER_CHECK_START);

    const std::atomic<bool> never_abort{false};
    Executor executor;
    executor.setAbortflag(_abort_flag ? _abort_flag : &never_abort);

    std::string modules;
    if (!isValidDriverToken(_driver_name)) {
        AB_LOG_ERR(kComponent, "invalid driver name '%s'", _driver_name.c_str());
        AB_LOG_ERR(kComponent, "check driver loaded failed");
    } else if (listModules(executor, modules) != 0) {
        AB_LOG_ERR(kComponent, "listModules failed");
        AB_LOG_ERR(kComponent, "check driver loaded failed");
    } else if (isModuleLoaded(modules, _driver_name)) {
        AB_LOG_INFO(kComponent, "Driver is already loaded.");
    } else {
        notify(PC_DRIVER_TRY_INSTALL);
        // Each step runs only when the ones before it succeeded.
        [[maybe_unused]] const bool installed =
            checkAndInstallKernelHeader(executor, kernel_version, os_type) == 0 &&
            checkAndInstallToDKMS(executor, kernel_version, _driver_name, _driver_version) == 0 &&
            backupAndUpdateInitrd(executor, kernel_version, os_type) == 0 && loadDriver(executor, _driver_name) == 0;
    }

    notify(PC_DRIVER_CHECK_FINISH);
    std::lock_guard<std::mutex> lock(_driver_check_mutex);
    AB_LOG_INFO(kComponent, "check driver loaded done");
    _driver_checked = true;
}

bool SnapshotDriver::isDriverChecked()
{
    std::lock_guard<std::mutex> lock(_driver_check_mutex);
    return _driver_checked;
}

} // namespace agentbackuputils
