/*
 * Describes the machine and disks behind a snapshot: system data, disk layout, volume groups,
 * whether the system drive is covered, and one entry for each image to upload.
 * createDeviceSpecCollector gathers the machine data and supplies callbacks for the boot check,
 * the snapshot lookup and the image lengths, which collect then combines with the snapshot info.
 * The snapshot's base image map must be filled before collect runs.
 */
#include <Snapshot/platform/linux/device-spec-collector.h>

#include <Snapshot/platform/linux/disk-analyzer.h>
#include <Snapshot/platform/linux/snaptool.h>
#include <Snapshot/platform/snapshot-info.h>
#include <agent-backup-utils/platform/device-info.h>
#include <agent-backup-utils/utils/log.h>
#include <agent-backup-utils/utils/protobuf-json.h>
#include <agent-backup-utils/utils/utils.h>

namespace Snapshot {

namespace {

constexpr const char* kComponent = "device_spec_collector";

} // namespace

// Returns 0 on success and -1 on failure, when spec may already hold part of the data.
int DeviceSpecCollector::collect(const common::SnapshotInfo& snapshot_info, os_linux::DeviceSpec& spec, int64_t)
{
    using agentbackuputils::JsonUtils::jsonToProtobuf;
    // The snapshot getter is not required here, because it is needed only for images that have a
    // base snapshot.
    if (!_bootable_verifier || !_image_length_getter) {
        AB_LOG_ERR(kComponent, "missing dependency");
        return -1;
    }
    spec.set_os_name(agentbackuputils::DeviceInfo::getInstance().getOsVersion());
    spec.set_is_system_mbr(_is_mbr);
    spec.set_cpu_number(_cpu_number);
    spec.set_memory_size(_memory_size);
    spec.set_is_volume(false);
    // Stays false unless a mount path further down passes the verifier.
    spec.set_is_bootable(false);
    for (const auto& [disk_number, volumes] : _disk_layout) {
        os_linux::DiskLayout layout;
        for (const VolumeInfo& volume : volumes) {
            *layout.add_volumes() = jsonToProtobuf<os_linux::VolumeInfo>(volume.toJson());
        }
        (*spec.mutable_disk_layout())[std::to_string(disk_number)] = layout;
    }
    for (const VolumeGroup& group : _volume_groups) {
        *spec.add_volume_groups() = jsonToProtobuf<os_linux::VolumeGroup>(group.toJson());
    }

    const auto& info = snapshot_info.m_snapshot_info;
    std::vector<std::string> mount_paths;
    for (const auto& image : info.disk_images()) {
        if (!image.need_upload()) {
            AB_LOG_DEBUG(kComponent, "disk no need to upload, disk index: %d, disk name: %s",
                         static_cast<int>(image.disk_number()), image.image_name().c_str());
            continue;
        }
        for (const auto& interval : image.intervals()) {
            // Skipped intervals do not count, so a snapshot that only skipped the system drive is
            // not marked bootable.
            if (interval.type() != os_linux::DISK_INTERVAL_TYPE_SKIP &&
                interval.type() != os_linux::DISK_INTERVAL_TYPE_ERROR_SKIP && !interval.mount_path().empty()) {
                // Normalized like the system drive in createDeviceSpecCollector, because the
                // verifier set there compares plain strings.
                mount_paths.push_back(agentbackuputils::normalizeMountPath(interval.mount_path()));
            }
        }
    }
    for (const std::string& mount_path : mount_paths) {
        if (_bootable_verifier(mount_path)) {
            spec.set_is_bootable(true);
            break;
        }
    }

    const std::string prefix = snapshotinfo::getImagePrefix(snapshot_info, "");
    for (const auto& disk_image : info.disk_images()) {
        if (!disk_image.need_upload()) {
            continue;
        }
        os_linux::Image image;
        image.set_image_name(prefix + "/" + disk_image.image_name());
        // The map is keyed by the bare image name, not by the prefixed name placed in the spec.
        const auto base = info.base_images().find(disk_image.image_name());
        if (base == info.base_images().end()) {
            AB_LOG_ERR(kComponent, "Failed to find base image of image name: %s", image.image_name().c_str());
            return -1;
        }
        int64_t id = base->second.base_snapshot_id();
        common::SnapshotInfo base_info;
        // An id of -1 means no base snapshot and skips the lookup. If id 7 cannot be looked up, or
        // there is no getter, the error is logged and the image goes on with -1, so collection
        // does not fail.
        if (id != -1 && (!_snapshot_getter || _snapshot_getter(id, base_info) < 0)) {
            AB_LOG_ERR(kComponent, "Failed to get snapshot info of snapshot id: %ld", static_cast<long>(id));
            id = -1;
        }
        // Runs before the image is copied into the spec, so that whatever the getter sets on it is
        // included.
        _image_length_getter(id, disk_image, snapshot_info, image, base_info);
        *spec.add_images() = image;
    }
    return 0;
}

// The caller owns the returned collector. An empty snapshot getter is accepted, and collect then
// handles each image as if it had no base snapshot.
DeviceSpecCollector* createDeviceSpecCollector(VolumeInfoManager& manager, SnapshotGetter snapshot_getter)
{
    auto* collector = new DeviceSpecCollector();
    const std::string system_drive = agentbackuputils::normalizeMountPath(getSystemDrive());
    // The drive is captured by value because the verifier is called long after this function has
    // returned.
    collector->setBootableVerifier([system_drive](const std::string& path) { return path == system_drive; });
    collector->setSystemMbr(manager.isSystemMbr());
    const auto& device = agentbackuputils::DeviceInfo::getInstance();
    collector->setCpuNumber(device.getCpuNumber());
    collector->setMemorySize(device.getMemorySize());
    collector->setDiskLayout(manager.getDiskLayout());
    collector->setVolumeGroupList(manager.getVolumeGroupList().getList());
    collector->setSnapshotGetter(std::move(snapshot_getter));
    collector->setImageLengthGetter(commonImageLengthGetter);
    return collector;
}

} // namespace Snapshot
