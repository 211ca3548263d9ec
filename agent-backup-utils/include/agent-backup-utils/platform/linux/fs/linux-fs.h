#pragma once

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
    virtual ~LinuxFS() = default;
    LinuxFS(const LinuxFS&) = delete;
    LinuxFS& operator=(const LinuxFS&) = delete;

    virtual void printDebug() {}
    // Opens the device with the open(2) `flags` and reads its metadata; true on success.
    virtual bool init(const std::string& bdev, int flags) = 0;
    virtual uint64_t getBlockSize() const = 0;
    virtual uint64_t getTotalBlockCount() const = 0;
    virtual const std::vector<uint8_t>& getBlockBitmap() const = 0;
    // The blocks holding the data of `path` (relative to the file system's root, beginning with
    // "/"); empty on failure or for a file without data.
    virtual std::vector<uint64_t> getFileUsedDataBlockNumbers(const std::string& path) = 0;
    virtual std::vector<uint64_t> getBadBlockNumbers() = 0;

    virtual bool isMounted() const;
    // Mounts the device read-only on `path` unless it is mounted somewhere already; 0 or -1.
    virtual int mount(const std::string& path) const;
    // Unmounts wherever the mount table shows the device; 0 when nothing is mounted.
    virtual int umount() const;

protected:
    std::string _bdev;
};

namespace LinuxFSFactory {

// A new, uninitialised reader for the file system found on the device; null when none fits.
std::unique_ptr<LinuxFS> createNewLinuxFS(const std::string& bdev);

} // namespace LinuxFSFactory

} // namespace agentbackuputils
