#pragma once

#include <Volume-Info-Manager/platform/linux/volume-group.h>
#include <Volume-Info-Manager/platform/linux/volume-info.h>

#include <agent-backup-utils/platform/linux/disk-util.h>

#include <string>
#include <vector>

struct fdisk_context;

// The discovery state behind VolumeInfoManager. Discovery only reads: partition tables through
// libfdisk contexts assigned read-only, file systems through probing, the mount table,
// /proc/partitions, /sys/class/block, /sys/firmware/efi and the LVM reports.
class VolumeInfoManagerImpl {
public:
    int initialize();
    int applyDiskFilter(const DiskFilter& filter);
    int checkDisk(const std::string& device);
    std::vector<VolumeInfo> getMountedVolumes() const;
    std::string getVolumeAliasByName(const std::string& volume_name) const;
    void dump() const;

    std::vector<VolumeInfo> m_basic_volumes;
    std::vector<VolumeInfo> m_dynamic_volumes;
    std::vector<VolumeInfo> m_excluded_volumes;
    std::vector<std::string> m_error_disks;
    std::vector<agentbackuputils::MountEntry> m_mount_list;
    DiskLayout m_disk_layout;
    VolumeGroupList m_volume_groups;
    // True when the host booted without UEFI.
    bool m_system_is_mbr = false;
    DiskNumber m_disk_number = 0;

private:
    int checkDisks();
    void checkLogicalVolumes();
    int checkDiskPartitions(fdisk_context* context, bool is_mbr);
    int checkDiskVolume(const std::string& device, fdisk_context* context, bool is_dynamic,
                        const std::string& file_system);
    int checkLogicalVolume(const std::string& path);
    // Empty when the file system is empty or the device is not mounted.
    std::string mountPathOf(const std::string& device, const std::string& file_system) const;
};

// -1 when the device's sysfs path cannot be resolved; `removable` is set for USB and FireWire disks.
int isDiskRemovable(const std::string& name, bool& removable);
