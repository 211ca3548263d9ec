// Takes the snapshots of a run's volumes and copies disk byte ranges into files.
#pragma once

#include <Snapshot/platform/linux/snapshot-controller.h>
#include <Snapshot/platform/linux/snapshot-info.h>
#include <Snapshot/platform/snaptool.h>
#include <Volume-Info-Manager/platform/linux/volume-info-manager.h>

#include "linux.pb.h"

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

enum SnapshotErrorType : int32_t {
    SNAPSHOT_NO_ERROR = 0,
    SNAPSHOT_FAILED = 1,
    NO_VOLUME_TO_SNAPSHOT = 2,
    NO_VOLUME_HAS_ENOUGH_SPACE = 3,
    NO_VOLUME_HAS_DISK_FULL_ACCESS = 4,
};

namespace Snapshot {

// Copies a short byte range of a disk into a file of the working space.
class IDiskIntervalFileCreator {
public:
    virtual ~IDiskIntervalFileCreator() = default;
    // Copies [start, end) of `disk_path` into the file `interval_name`, whose full path goes to `path`:
    // 0; -1 on failure; -2 when aborted. A file that is not complete is removed.
    virtual int create(const std::string& disk_path, const std::string& interval_name, uint64_t start, uint64_t end,
                       std::string& path, const std::function<bool()>& is_abort) = 0;
};

class DiskIntervalFileCreator : public IDiskIntervalFileCreator {
public:
    int create(const std::string& disk_path, const std::string& interval_name, uint64_t start, uint64_t end,
               std::string& path, const std::function<bool()>& is_abort) override;
};

// Takes one snapshot per volume of a run and writes the outcome into the snapshot info.
class SnapshotRunner {
public:
    enum SnapshotResult : int32_t { SNAPSHOT_DONE = 0, SNAPSHOT_ERROR = 1, SNAPSHOT_PARTIAL = 2 };
    using LoggerFunc = ::Snapshot::LoggerFunc;
    using VolumeInfos = std::vector<VolumeInfo>;
    using DiskImages = google::protobuf::RepeatedPtrField<os_linux::DiskImage>;
    using VolumeSnapshotMap = std::map<std::string, Snapshot>;

    SnapshotRunner() = default;
    SnapshotRunner(const SnapshotRunner&) = delete;
    SnapshotRunner& operator=(const SnapshotRunner&) = delete;
    virtual ~SnapshotRunner();

    void setLoggerFunc(LoggerFunc logger) { m_logger = std::move(logger); }
    void setSimpleVolumes(VolumeInfos volumes) { m_basic_volumes = std::move(volumes); }
    void setDynamicVolumes(VolumeInfos volumes) { m_dynamic_volumes = std::move(volumes); }
    void setSnapshotController(std::shared_ptr<SnapshotController> controller)
    {
        m_snapshot_controller = std::move(controller);
    }
    // The runner owns the creator from now on.
    void setDiskIntervalFileCreator(IDiskIntervalFileCreator* creator);

    virtual SnapshotResult beforeSnapshot(common::SnapshotInfo& snapshot_info);
    virtual SnapshotResult snapshot(common::SnapshotInfo& snapshot_info, SnapshotErrorType& error_type,
                                    std::string& error_message, const std::function<bool()>& is_abort);
    virtual SnapshotResult afterSnapshot(common::SnapshotInfo& snapshot_info);

    static bool isSnapshotableInterval(const os_linux::DiskInterval& interval);
    VolumeSnapshotMap prepareVolumeSnapshotMap(const DiskImages& images);
    int createSnapshotFromDiskFallback(VolumeSnapshotMap& volume_snapshot_map, const DiskImages& images);
    static std::string getVolumeAliasName(const std::string& image_name, const DiskImages& images);
    void insertLog(LogType type, const Json::Value& param, bool upload_to_server);
    void addUnsupportedVolume(const os_linux::DiskInterval& interval, os_linux::SnapshotInfo& snapshot_info);

private:
    void fillIntervals(os_linux::SnapshotInfo& info, const VolumeSnapshotMap& volumes, SnapshotResult& result,
                       const std::function<bool()>& is_abort);
    void copyIntervalFile(const os_linux::DiskImage& image, os_linux::DiskInterval& interval, uint64_t create_time,
                          const std::function<bool()>& is_abort);

    LoggerFunc m_logger;
    VolumeInfos m_basic_volumes;
    VolumeInfos m_dynamic_volumes;
    std::shared_ptr<SnapshotController> m_snapshot_controller;
    std::unique_ptr<IDiskIntervalFileCreator> m_disk_interval_file_creator;
};

// A runner with its file creator and controller, logging through `logger`; owned by the caller.
SnapshotRunner* createSnapshotRunner(VolumeInfoManager& manager, SnapshotRunner::LoggerFunc logger);

} // namespace Snapshot
