// A host's disks and partitions made of image files and loop devices.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "palisor/testing/loop_device.h"
#include "palisor/testing/temp_dir.h"

namespace palisor::testing {

// A host's block storage built from image files, for code that discovers disks on the real system
// paths. Each disk is an image file, partitioned with `sfdisk` when given a script; a loop device is
// attached per disk, and a partitioned disk's partitions are the kernel's partitions of that loop
// device, so /sys shows them inside their disk as on a host. `run` presents
// them, in a forked child with a private mount namespace and root directory, as /dev/<disk> and
// /dev/<disk><n> nodes with their own /proc/partitions, /sys/class/block links (USB ones under a
// "/usb" path), /sys/firmware/efi only when asked for, /dev/<group>/<volume> nodes for logical
// volumes and the file systems mounted where asked. Needs root; the test checks first.
class DiskHost {
public:
    // The image files live in a folder below `parent` (a disk-backed one for images of many GiB).
    explicit DiskHost(const std::string& parent = "/tmp");
    ~DiskHost();
    DiskHost(const DiskHost&) = delete;
    DiskHost& operator=(const DiskHost&) = delete;

    // A disk of `size` bytes named like a kernel disk ("sda", "vdb", "nvme0n1"), partitioned by
    // `sfdisk` with `script` when it is not empty.
    void addDisk(const std::string& name, uint64_t size, const std::string& script = "");
    // A disk listed in /proc/partitions whose node cannot be opened.
    void addUnreadableDisk(const std::string& name);
    // The disk hangs off a USB controller.
    void attachByUsb(const std::string& disk);
    // A logical volume node /dev/<group>/<volume> over an image of `size` bytes.
    void addLogicalVolume(const std::string& group, const std::string& volume, uint64_t size);
    // Runs `mkfs` (argv without the device) on a device: "sda1", "sda", "<group>/<volume>".
    void format(const std::string& device, std::vector<std::string> mkfs);
    // Mounts the device at `path` of the presented host, in call order.
    void mountAt(const std::string& device, const std::string& path, const std::string& type);
    // Whether /sys/firmware/efi exists (default: no).
    void setEfi(bool efi) { _efi = efi; }
    // An extra line of /proc/partitions.
    void addPartitionsLine(const std::string& line) { _extraLines.push_back(line); }

    // The image file of a disk.
    std::string imageOf(const std::string& disk) const;
    // Runs `body` where the host is presented; failures reach the calling test.
    void run(const std::function<void()>& body) const;

private:
    struct Node {
        std::string name; // below /dev
        dev_t device = 0;
        uint64_t size = 0;
        bool disk = false;
    };

    void attach(const std::string& name, std::unique_ptr<LoopDevice> loop, uint64_t size, bool disk);
    void addNode(const std::string& name, const std::string& device, uint64_t size, bool disk);
    void present() const;
    std::string partitionsFile() const;

    TempDir _dir;
    std::vector<std::unique_ptr<LoopDevice>> _loops;
    std::vector<Node> _nodes;
    std::map<std::string, std::string> _loopOf;
    std::vector<std::string> _usbDisks;
    std::vector<std::string> _extraLines;
    std::vector<std::vector<std::string>> _mounts; // device, path, type
    bool _efi = false;
};

} // namespace palisor::testing
