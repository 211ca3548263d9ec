// Collects the device specification that a snapshot run uploads with its images.
#pragma once

#include <Snapshot/platform/linux/snapshot-info.h>
#include <Snapshot/platform/snaptool.h>
#include <Volume-Info-Manager/platform/linux/volume-info-manager.h>

#include "linux.pb.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Snapshot {

using BootableVerifier = std::function<bool(const std::string& mount_path)>;
using ImageLengthGetter =
    std::function<int(int64_t base_snapshot_id, const os_linux::DiskImage& disk_image, const common::SnapshotInfo& info,
                      os_linux::Image& image, const common::SnapshotInfo& previous_snapshot_info)>;

// Fills the device specification of a run: host facts, disk layout, volume groups, bootability
// and the lengths of every image to upload.
class DeviceSpecCollector {
public:
    virtual ~DeviceSpecCollector() = default;

    // 0, or -1 when a callable is missing or an image to upload has no base image entry.
    virtual int collect(const common::SnapshotInfo& snapshot_info, os_linux::DeviceSpec& spec,
                        int64_t base_snapshot_id);

    void setSystemMbr(bool is_mbr) { _is_mbr = is_mbr; }
    void setCpuNumber(int cpu_number) { _cpu_number = cpu_number; }
    void setMemorySize(int memory_size) { _memory_size = memory_size; }
    void setDiskLayout(const DiskLayout& layout) { _disk_layout = layout; }
    void setVolumeGroupList(const std::vector<VolumeGroup>& groups) { _volume_groups = groups; }
    void setBootableVerifier(BootableVerifier verifier) { _bootable_verifier = std::move(verifier); }
    void setImageLengthGetter(ImageLengthGetter getter) { _image_length_getter = std::move(getter); }
    void setSnapshotGetter(SnapshotGetter getter) { _snapshot_getter = std::move(getter); }

private:
    bool _is_mbr = false;
    int _cpu_number = 0;
    int _memory_size = 0;
    DiskLayout _disk_layout;
    std::vector<VolumeGroup> _volume_groups;
    BootableVerifier _bootable_verifier;
    ImageLengthGetter _image_length_getter;
    SnapshotGetter _snapshot_getter;
};

// A collector with the host's facts and the manager's layout and groups, measuring images with
// commonImageLengthGetter; owned by the caller. The host facts must have been gathered before.
DeviceSpecCollector* createDeviceSpecCollector(VolumeInfoManager& manager, SnapshotGetter snapshot_getter);

} // namespace Snapshot
