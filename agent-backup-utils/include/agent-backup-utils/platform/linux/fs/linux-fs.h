// The base of the file-system readers that work straight from a block device.
#pragma once

#include <agent-backup-utils/platform/linux/fs/unique-fd.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace agentbackuputils {

// Reader of one file system's metadata straight from its block device. Block numbers and the
// used-block bitmap count file-system blocks from the start of the device; bit b of the bitmap is
// bit b % 8 (least significant first) of byte b / 8, set when the block is in use.
class LinuxFS {
public:
    LinuxFS() = default;
    // Closes the device and removes a mount this reader made for a path lookup.
    virtual ~LinuxFS();
    LinuxFS(const LinuxFS&) = delete;
    LinuxFS& operator=(const LinuxFS&) = delete;

    virtual void printDebug() {}
    // Opens the device with the open(2) `flags` and reads its metadata; true on success.
    virtual bool init(const std::string& bdev, int flags) = 0;
    virtual uint64_t getBlockSize() const = 0;
    virtual uint64_t getTotalBlockCount() const = 0;
    virtual const std::vector<uint8_t>& getBlockBitmap() const = 0;
    // The blocks holding the data of `path` (relative to the file system's root, beginning with
    // "/"); empty on failure or for a file without data. A symbolic link anywhere on the path is
    // refused, never followed.
    virtual std::vector<uint64_t> getFileUsedDataBlockNumbers(const std::string& path) = 0;
    virtual std::vector<uint64_t> getBadBlockNumbers() = 0;

    virtual bool isMounted() const;
    // Mounts the device read-only on `path` unless it is mounted somewhere already; 0 or -1. The
    // mount never replays a journal or log, so it never writes to the device.
    virtual int mount(const std::string& path) const;
    // Unmounts wherever the mount table shows the device; 0 when nothing is mounted.
    virtual int umount() const;

protected:
    // Where a path lookup stopped.
    enum class LookupError { None, NotAbsolute, NoMountPoint, MountFailed, StatFailed, SymbolicLink, OtherDevice };
    struct FileLookup {
        LookupError error = LookupError::None;
        // The errno of a failed mount or stat.
        int error_number = 0;
        // Mount point followed by the path, as shown in messages.
        std::string full_path;
        uint64_t inode = 0;
        mode_t mode = 0;
    };

    // 0, or a negative errno; the size of the device bounds every later read.
    int openDevice(const std::string& bdev, int flags);
    // 0, or -1 with errno when close(2) failed; 0 when nothing was open.
    int closeDevice();
    bool isDeviceOpen() const { return static_cast<bool>(m_device); }
    int deviceDescriptor() const { return m_device.get(); }
    // Bytes readable on the device; 0 when closed or unknown.
    uint64_t deviceSize() const { return m_device_size; }
    // Reads exactly `size` bytes at byte `offset`; `done` gets the bytes read. 0, -EINVAL when the
    // range starts past the end of the device, -EIO when it ends past it, or another negative errno.
    int readDevice(uint64_t offset, void* buf, size_t size, size_t& done) const;
    int readDevice(uint64_t offset, void* buf, size_t size) const;

    // The inode of the file at the absolute `path` inside the file system of `_bdev`, found
    // through its mount (mounting it read-only on "/tmp" + device path when nobody has). Nothing
    // is logged: the caller says what failed.
    FileLookup lookupFile(const std::string& path);
    // Unmounts what `lookupFile` mounted; 0 or -1 (and 0 when it mounted nothing).
    int releaseOwnMount();
    bool ownsMount() const { return m_need_umount; }

    std::string _bdev;

private:
    UniqueFd m_device;
    uint64_t m_device_size = 0;
    bool m_need_umount = false;
};

namespace LinuxFSFactory {

// A new, uninitialised reader for the file system found on the device; null when none fits.
std::unique_ptr<LinuxFS> createNewLinuxFS(const std::string& bdev);

} // namespace LinuxFSFactory

} // namespace agentbackuputils
