// Lays discovered disks and logical volumes out as the images a backup uploads.
#pragma once

#include <Snapshot/platform/linux/snapshot-info.h>
#include <Snapshot/platform/snaptool.h>
#include <Volume-Info-Manager/object-identifier.h>
#include <Volume-Info-Manager/platform/linux/volume-info-manager.h>

#include "linux.pb.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Snapshot {

// The length of the whole disk that holds a device; negative on failure.
using DiskLengthGetter = std::function<int(const std::string& device, uint64_t& length)>;

// Lays the discovered disks and logical volumes out as images of one disk interval each, named as
// earlier backups named them, and decides which of them the task uploads.
class DiskAnalyzer {
public:
    void setSourceType(BackupSourceType source_type) { _source_type = source_type; }
    void setCustomVolumes(const std::vector<std::string>& volumes) { _custom_volumes = volumes; }
    void setDiskLengthGetter(DiskLengthGetter getter) { _disk_length_getter = std::move(getter); }

    // Appends the images of every disk and logical volume to the record and sorts its images.
    void analyzeDisk(VolumeInfoManager& manager, common::SnapshotInfo& snapshot_info);
    // Whether the task selects the volume mounted at `mount_path`.
    bool isVolumeInCustomList(const std::string& mount_path) const;
    // Whether this interval by itself makes its disk needed.
    bool isIntervalNeedUpload(const os_linux::DiskInterval& interval) const;

private:
    using Images = std::vector<os_linux::DiskImage>;

    void applyDiskFilter(VolumeInfoManager& manager);
    void analyzePhysicalDisk(int disk_number, const std::vector<VolumeInfo>& volumes,
                             common::SnapshotInfo& snapshot_info);
    void analyzeLogicalVolume(const VolumeInfo& volume, const std::vector<VolumeGroup>& groups,
                              common::SnapshotInfo& snapshot_info);
    void insertHeader(uint64_t start, uint64_t next, uint64_t& cursor, os_linux::DiskImage& image_template,
                      Images& images, ImageNameInfo& name_info);
    void insertGap(uint64_t start, uint64_t end, uint64_t& cursor, os_linux::DiskImage& image_template, Images& images,
                   ImageNameInfo& name_info);
    void insertVolume(const VolumeInfo& volume, const std::string& volume_uuid, uint64_t& cursor,
                      os_linux::DiskImage& image_template, Images& images, ImageNameInfo& name_info);
    void insertSwapVolume(const VolumeInfo& volume, const std::string& volume_uuid, uint64_t& cursor,
                          os_linux::DiskImage& image_template, Images& images, ImageNameInfo& name_info);
    void pushInterval(os_linux::DiskImage& image_template, const os_linux::DiskInterval& interval, Images& images,
                      const ImageNameInfo& name_info);
    // Appends the images of one disk or logical volume, all skipped when none of them is needed.
    void pushNeedUploadImages(const Images& images, common::SnapshotInfo& snapshot_info) const;

    BackupSourceType _source_type = snapshot::BACKUP_SOURCE_NONE;
    DiskLengthGetter _disk_length_getter;
    std::vector<std::string> _custom_volumes;
};

// An analyzer for the task, measuring disks with getDiskLength. The manager is not read.
std::unique_ptr<DiskAnalyzer> createDiskAnalyzer(VolumeInfoManager& manager, const Task& task);
// The length of the whole disk that holds the device; 0, or -1 on failure.
int getDiskLength(const std::string& device, uint64_t& length);
// The system drive's mount path, "/".
std::string getSystemDrive();

} // namespace Snapshot
