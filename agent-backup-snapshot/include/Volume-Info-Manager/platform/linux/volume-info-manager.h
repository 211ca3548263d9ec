// Discovery of the host's disks and volumes for a snapshot run.
#pragma once

#include <Volume-Info-Manager/platform/linux/volume-group.h>
#include <Volume-Info-Manager/platform/linux/volume-info.h>

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

class VolumeInfoManagerImpl;

// The host's disks, partitions, whole-disk file systems and LVM logical volumes, discovered once
// by `initialize`. Copies of a handle share one state.
class VolumeInfoManager {
public:
    VolumeInfoManager();

    // 0 done, -1 failed (the lists keep what was found before the failure).
    int initialize();
    // Moves basic volumes with unsupported file systems to the excluded list; always 0.
    int applyDiskFilter(const DiskFilter& filter);

    DiskLayout getDiskLayout() const;
    void setDiskLayout(const DiskLayout& layout);
    std::vector<VolumeInfo> getSimpleVolumes() const;
    void setSimpleVolumes(const std::vector<VolumeInfo>& volumes);
    std::vector<VolumeInfo> getDynamicVolumes() const;
    void setDynamicVolumes(const std::vector<VolumeInfo>& volumes);
    std::vector<VolumeInfo> getExcludesVolumes() const;
    void setExcludesVolumes(const std::vector<VolumeInfo>& volumes);
    std::vector<std::string> getErrorDisks() const;
    VolumeGroupList getVolumeGroupList() const;
    void setVolumeGroupList(const std::vector<VolumeGroup>& groups);
    bool isSystemMbr() const;
    void setIsSystemMbr(bool is_mbr);

    // Basic then logical volumes with a mount path.
    std::vector<VolumeInfo> getMountedVolumes() const;
    // The alias of the first basic, then logical, volume with that volume name; empty when none.
    std::string getVolumeAliasByName(const std::string& volume_name) const;
    // Examines one disk and appends its volumes; 0 or -1.
    int checkDisk(const std::string& device);
    void dump() const;

private:
    std::shared_ptr<VolumeInfoManagerImpl> _impl;
};

// Whether the file system of this device number is one that discovery finds: on a partition or the whole of a disk
// it examines (named in /proc/partitions, of a known disk kind, not on USB or FireWire), or on an LVM logical volume.
// Reads /proc/partitions and sysfs only, nothing that a frozen file system holds.
bool isDiscoveredVolumeDevice(dev_t device);
