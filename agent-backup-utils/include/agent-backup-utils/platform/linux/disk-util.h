// Questions about block devices, mounts and swap files of the running system. Nothing is cached:
// every call asks the system again. int results are 0 on success and -1 on failure unless noted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace agentbackuputils {

// One row of the mount table; source and target in libmount's pretty form.
struct MountEntry {
    uint64_t id = 0;
    uint64_t parent_id = 0;
    std::string src;
    std::string dst;
    // The device number of the mounted file system, as its files report it.
    dev_t device = 0;
};

// Appends one entry per mount, in mount-table order.
int getMountList(std::vector<MountEntry>& mounts);
// The first mount path of the device that is not mounted over; `mount_path` is left unchanged
// when there is none. Always 0.
int getMountPathfromList(const std::string& bdev, const std::vector<MountEntry>& mounts, std::string& mount_path);
// Appends every mount path of the device that is not mounted over. Always 0.
int getMountPathsfromList(const std::string& bdev, const std::vector<MountEntry>& mounts,
                          std::vector<std::string>& mount_paths);
int getMountPath(const std::string& bdev, std::string& mount_path);
int getMountPaths(const std::string& bdev, std::vector<std::string>& mount_paths);
// The source of the mount that holds the file (longest mount path made of whole leading path
// components of `file_path`, on the file's device when it exists); empty when none. Always 0.
int getFileBlockDevice(const std::string& file_path, std::string& bdev);

int getBlockDeviceSize(const std::string& bdev, uint64_t& size);
// The whole disk that holds the device; a bare name gets "/dev/" in front.
int getBaseBlockDevicePath(const std::string& bdev, std::string& base_bdev);
// The file-system type name, empty when none is recognised.
void getFileSystem(const std::string& bdev, std::string& fs_type);
// The device's "UUID" tag; `volume_name` is left unchanged when there is none.
void getVolumeName(const std::string& bdev, std::string& volume_name);
// Appends the path of every block device that libblkid finds.
int getFSBlockDevicePath(std::vector<std::string>& bdevs);
// The first block device mounted at "/"; 0 also when none is found.
int getRootBlockDevice(std::string& bdev);
// The partition-table label identifier of a disk: 0 found, 1 no label, -1 failure.
int getDiskIdentifier(const std::string& disk, std::string& identifier);
// The label identifier of the disk that holds the device; empty on failure or without a label.
std::string getDiskUuid(const std::string& bdev);

bool isSystemPath(const std::string& path);
bool isBootPath(const std::string& path);
bool isEFIPath(const std::string& path);
bool isSystemDrivePath(const std::string& path);
// ext2, ext3, ext4 and xfs.
bool isSupportFileSystem(const std::string& fs_type);

// Appends the swap files (not swap partitions) in use that lie on the device.
int getSwapFiles(const std::string& bdev, std::vector<std::string>& swap_files);
// Drops the leading blocks of a swap file (its header page and one more) from the blocks about
// to be excluded, so that they stay in the backup.
void swapDataBlockFilter(std::vector<uint64_t>& blocks, uint64_t block_size);

} // namespace agentbackuputils
