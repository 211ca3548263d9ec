// Sparse files and loop devices over them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace palisor::testing {

// A file of `size` bytes that takes no space yet.
void makeSparseFile(const std::string& path, uint64_t size);

// A loop device over an image file (or the `size_limit` bytes from `offset` of it; 0 for the
// rest), detached when the object goes away, or its process ends, and nothing else holds it open
// (a mount of it does until its namespace ends). Needs root.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& image, uint64_t offset = 0, uint64_t size_limit = 0);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    // A loop device of a whole image that may hold the kernel's partitions of it (/dev/<loop>p<n>,
    // shown under the loop device in /sys).
    static std::unique_ptr<LoopDevice> withPartitions(const std::string& image);

    const std::string& path() const { return _path; }
    // Partition `number` of `length` bytes from `start`, unless the kernel found it in the table
    // itself; returns its node.
    std::string addPartition(int number, uint64_t start, uint64_t length) const;

private:
    LoopDevice(const std::string& image, uint64_t offset, uint64_t size_limit, bool partitions);

    std::string _path;
    int _fd = -1;
};

// A mount that lasts as long as the object; throws when the mount fails.
class ScopedMount {
public:
    ScopedMount(const std::string& device, const std::string& target, const std::string& type, unsigned long flags,
                const std::string& options = "");
    ~ScopedMount();
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

private:
    std::string _target;
};

} // namespace palisor::testing
