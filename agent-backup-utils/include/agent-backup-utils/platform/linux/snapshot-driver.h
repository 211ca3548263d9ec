// The loader of the snapshot driver plug-in and the check of its kernel module.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agentbackuputils {

// The one road to the snapshot driver plug-in: reads the driver information file, loads the
// library, binds its ten entry points and forwards to them. Also owns the one-shot background
// check of the kernel module the plug-in drives.
// initialize and deInitilize run alone; between them the forwarding calls may come from several threads, as
// far as the plug-in allows, and the module check runs on its own thread under its own lock.
class SnapshotDriver {
public:
    enum LogType : int32_t {
        PC_DRIVER_CHECK_START = 0,
        PC_DRIVER_TRY_INSTALL = 1,
        PC_DRIVER_CHECK_FINISH = 2,
    };
    using LoggerFunc = std::function<void(LogType, const std::string&)>;

    // The plug-in and the loader are built with the same standard library.
    using InitLibFn = int (*)();
    using ReleaseLibFn = int (*)();
    using StartSnapshotFn = int (*)(const std::string& bdev, std::string& snapshot_id);
    using DoneSnapshotFn = int (*)(const std::string& snapshot_id);
    using DeleteSnapshotFn = int (*)(const std::string& snapshot_id);
    using GetChangedBitmapFn = int (*)(const std::string& from, const std::string& to, std::vector<char>& bitmap,
                                       uint64_t& block_size);
    using GetSnapshotStatusFn = int (*)(const std::string& snapshot_device, int& error);
    using GetSnapshotDeviceFn = int (*)(const std::string& snapshot_id, std::string& snapshot_device);
    using GetSnapshotMetaFileFn = int (*)(const std::string& bdev, std::vector<std::string>& files);
    using ShouldStopSnapshotAndKeepCBTFn = int (*)(const std::string& snapshot_device, bool& is_cancelled);

    static SnapshotDriver& getInstance();

    // The plug-in's initLib result when all ten entry points were bound, else -1. The callback
    // and the abort flag serve only the module check; both may be empty.
    int initialize(LoggerFunc logger, const std::atomic<bool>* abort_flag);
    // Waits for the module check, then calls the plug-in's releaseLib (-1 when unbound).
    int deInitilize();

    // Each returns -1 without touching its arguments when its entry point is not bound.
    int startSnapshot(const std::string& bdev, std::string& snapshot_id);
    int doneSnapshot(const std::string& snapshot_id);
    int deleteSnapshot(const std::string& snapshot_id);
    // `from` is the newer snapshot, `to` the older one; one bit per `block_size` bytes.
    int getChangedBitmap(const std::string& from, const std::string& to, std::vector<char>& bitmap,
                         uint64_t& block_size);
    int getSnapshotStatus(const std::string& snapshot_device, int& error);
    int getSnapshotDevice(const std::string& snapshot_id, std::string& snapshot_device);
    // Paths relative to the volume's root.
    int getSnapshotMetaFile(const std::string& bdev, std::vector<std::string>& files);
    int shouldStopSnapshotAndKeepCBT(const std::string& snapshot_device, bool& is_cancelled);

    // Runs checkDriverLoaded on a thread of its own; deInitilize joins it.
    void startCheckingDriver(const std::string& kernel_version, const std::string& os_type);
    // Makes sure the kernel module is loaded, building and installing it when it is not.
    void checkDriverLoaded(const std::string& kernel_version, const std::string& os_type);
    // Whether the module check has finished, whatever its outcome.
    bool isDriverChecked();

    ~SnapshotDriver();
    SnapshotDriver(const SnapshotDriver&) = delete;
    SnapshotDriver& operator=(const SnapshotDriver&) = delete;

private:
    SnapshotDriver() = default;

    void notify(LogType type);

    void* _handle = nullptr;
    InitLibFn _init_lib = nullptr;
    ReleaseLibFn _release_lib = nullptr;
    StartSnapshotFn _start_snapshot = nullptr;
    DoneSnapshotFn _done_snapshot = nullptr;
    DeleteSnapshotFn _delete_snapshot = nullptr;
    GetChangedBitmapFn _get_changed_bitmap = nullptr;
    GetSnapshotStatusFn _get_snapshot_status = nullptr;
    GetSnapshotDeviceFn _get_snapshot_device = nullptr;
    GetSnapshotMetaFileFn _get_snapshot_meta_file = nullptr;
    ShouldStopSnapshotAndKeepCBTFn _should_stop_snapshot_and_keep_cbt = nullptr;
    LoggerFunc _logger;
    const std::atomic<bool>* _abort_flag = nullptr;
    std::string _driver_version;
    std::string _driver_name;
    std::thread _driver_check_thread;
    // Guards the module check's state and its thread.
    std::mutex _driver_check_mutex;
    bool _driver_checked = false;
};

} // namespace agentbackuputils
