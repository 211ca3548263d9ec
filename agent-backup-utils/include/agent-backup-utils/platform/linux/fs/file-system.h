// The file-system reader of one device, chosen by what the device holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace agentbackuputils {

// Owns the initialised reader of one device's file system. Without a fitting reader every query
// answers as for an empty file system.
class FileSystem {
public:
    explicit FileSystem(const std::string& bdev);
    ~FileSystem();
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    // Whether a reader exists and read the file system.
    bool isInitialized() const;
    uint64_t getBlockSize() const;
    uint64_t getTotalBlockCount() const;
    bool isMounted() const;
    std::vector<uint64_t> getFileUsedDataBlocks(const std::string& path);
    // Mounts the device on `path` when `mount` is true, else unmounts it (`path` unused).
    int mount(const std::string& path, bool mount);

private:
    class FileSystemImpl;
    std::unique_ptr<FileSystemImpl> m_impl;
};

} // namespace agentbackuputils
