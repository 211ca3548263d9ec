// Sparse files and loop devices over them. Built without GoogleTest, so that a plug-in can link them too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace palisor::testing {

// A file of `size` bytes that takes no space yet.
void makeSparseFile(const std::string& path, uint64_t size);

// How a read-only loop device reads its image: through the page cache, or straight from the image's blocks. A fresh
// clone has nothing in the page cache, and reading it through that cache costs the loop's one kernel worker a copy of
// every block: far more than a snapshot module, which hands each read to the volume's own device.
enum class LoopReads { buffered, direct };

// Makes the node of the loop device `path` ("/dev/loop<n>") where it is missing, as in a private /dev.
void makeLoopNode(const std::string& path);

// A loop device over an image file (or the `size_limit` bytes from `offset` of it; 0 for the
// rest), detached when the object goes away, or its process ends, and nothing else holds it open
// (a mount of it does until its namespace ends). The nodes it needs are made where /dev lacks them. Needs root.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& image, uint64_t offset = 0, uint64_t size_limit = 0);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    // A loop device of a whole image that may hold the kernel's partitions of it (/dev/<loop>p<n>,
    // shown under the loop device in /sys).
    static std::unique_ptr<LoopDevice> withPartitions(const std::string& image);
    // A read-only loop device of a whole image, reading it as `reads` says (the kernel picks the block size direct
    // reads of the image need).
    static std::unique_ptr<LoopDevice> readOnly(const std::string& image, LoopReads reads = LoopReads::buffered);

    const std::string& path() const { return _path; }
    // Leaves the device attached once this object and its process have gone, until detachLoop; its path.
    std::string keepAttached();
    // Partition `number` of `length` bytes from `start`, unless the kernel found it in the table
    // itself; returns its node.
    std::string addPartition(int number, uint64_t start, uint64_t length) const;

private:
    struct Setup {
        uint64_t offset = 0;
        uint64_t sizeLimit = 0;
        bool partitions = false;
        bool readOnly = false;
        LoopReads reads = LoopReads::buffered;
    };
    LoopDevice(const std::string& image, const Setup& setup);

    std::string _path;
    int _fd = -1;
};

// Detaches a loop device that keepAttached left; nothing when it is no longer attached.
void detachLoop(const std::string& path);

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
