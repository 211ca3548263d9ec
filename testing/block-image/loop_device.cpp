/*
 * Turns image files into block devices through the kernel's loop driver and mounts them. A
 * LoopDevice opens its image, asks the control device for a free number, makes the node if /dev
 * lacks it and configures the device in one ioctl, then keeps only the device's own descriptor.
 * Closing that descriptor lets the kernel detach the device once its other users, such as a
 * ScopedMount, are gone; after keepAttached it stays until detachLoop. Setup failures throw with
 * the errno text, while the destructors and detachLoop ignore errors.
 */
#include "palisor/testing/loop_device.h"

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace palisor::testing {

// An existing file is emptied first, so that all `size` bytes read as zeros; ftruncate only sets
// the length and writes no data.
void makeSparseFile(const std::string& path, uint64_t size)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!sized) {
        throw std::runtime_error("cannot create " + path);
    }
}

void makeLoopNode(const std::string& path)
{
    if (::access(path.c_str(), F_OK) == 0) {
        return;
    }
    const std::string name = std::filesystem::path(path).filename();
    // The kernel lists the numbers as major:minor, so a file holding 7:3 gives major 7 and minor
    // 3.
    std::ifstream numbers("/sys/devices/virtual/block/" + name + "/dev");
    unsigned major = 0;
    unsigned minor = 0;
    char colon = 0;
    // EEXIST means that another process made the node after the access check above, which serves
    // as well.
    if (!(numbers >> major >> colon >> minor) ||
        (::mknod(path.c_str(), S_IFBLK | 0660, ::makedev(major, minor)) != 0 && errno != EEXIST)) {
        throw std::runtime_error("cannot make the node " + path + ": " + std::strerror(errno));
    }
}

namespace {

// The image opened for the device: read-write unless `readOnly`, or read-only when the file may not be written.
int openBacking(const std::string& image, bool& readOnly)
{
    int fd = readOnly ? -1 : ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    // The flag is also a result: the caller must configure a read-only device when only a
    // read-only descriptor could be had. Other errors, such as a missing image, leave it alone and
    // end in the throw below.
    readOnly = readOnly || (fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM));
    if (readOnly) {
        fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        throw std::runtime_error("cannot open " + image + ": " + std::strerror(errno));
    }
    return fd;
}

// A free loop device configured over `backing` in one step; -1 with errno EBUSY when another process took it first.
int configureFree(int control, int backing, const loop_config& config, std::string& path)
{
    // The kernel only names a free number and does not reserve it, so another process can
    // configure the same device before the ioctl below.
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
        throw std::runtime_error(std::string("no free loop device: ") + std::strerror(errno));
    }
    path = "/dev/loop" + std::to_string(number);
    makeLoopNode(path);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    }
    loop_config mine = config;
    mine.fd = static_cast<uint32_t>(backing);
    if (::ioctl(fd, LOOP_CONFIGURE, &mine) == 0) {
        return fd;
    }
    // Saved at once because close may change errno, and the caller's retry depends on telling
    // EBUSY from a real failure.
    const int err = errno;
    ::close(fd);
    if (err != EBUSY) {
        throw std::runtime_error("cannot set up " + path + ": " + std::strerror(err));
    }
    errno = err;
    return -1;
}

// The loop control device, its node made where /dev lacks it.
int openControl()
{
    constexpr const char* kControl = "/dev/loop-control";
    if (::access(kControl, F_OK) != 0 && ::mknod(kControl, S_IFCHR | 0660, ::makedev(10, 237)) != 0 &&
        errno != EEXIST) {
        return -1;
    }
    return ::open(kControl, O_RDWR | O_CLOEXEC);
}

} // namespace

LoopDevice::LoopDevice(const std::string& image, uint64_t offset, uint64_t size_limit)
    : LoopDevice(image, Setup{offset, size_limit})
{}

// When a constructor throws, its destructor does not run, so each failing path here closes the
// descriptors opened so far.
LoopDevice::LoopDevice(const std::string& image, const Setup& setup)
{
    // A copy, since openBacking may turn it on; the flags below use this value and not the one in
    // `setup`.
    bool readOnly = setup.readOnly;
    const int backing = openBacking(image, readOnly);
    const int control = openControl();
    if (control < 0) {
        const int err = errno;
        ::close(backing);
        throw std::runtime_error(std::string("cannot open /dev/loop-control: ") + std::strerror(err));
    }
    loop_config config{};
    config.info.lo_offset = setup.offset;
    // A limit of 0 lets the device reach to the end of the image.
    config.info.lo_sizelimit = setup.sizeLimit;
    // The device detaches itself once nothing holds it open: this object's descriptor goes with its process, whatever
    // ends that, and the namespace's mounts of it with the namespace.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (setup.partitions ? LO_FLAGS_PARTSCAN : 0) |
                           (readOnly ? LO_FLAGS_READ_ONLY : 0) |
                           (setup.reads == LoopReads::direct ? LO_FLAGS_DIRECT_IO : 0);
    // The config starts zeroed and the last byte is never written, so the name stays terminated; a
    // longer path is cut, which does no harm as the image is passed by descriptor.
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
    try {
        // Each try loses only to another process that took the same free device.
        while ((_fd = configureFree(control, backing, config, _path)) < 0) {
        }
    } catch (...) {
        ::close(control);
        ::close(backing);
        throw;
    }
    ::close(control);
    ::close(backing);
}

std::unique_ptr<LoopDevice> LoopDevice::withPartitions(const std::string& image)
{
    Setup setup;
    setup.partitions = true;
    return std::unique_ptr<LoopDevice>(new LoopDevice(image, setup));
}

std::unique_ptr<LoopDevice> LoopDevice::readOnly(const std::string& image, LoopReads reads)
{
    Setup setup;
    setup.readOnly = true;
    setup.reads = reads;
    return std::unique_ptr<LoopDevice>(new LoopDevice(image, setup));
}

// `start` and `length` are in bytes, not sectors: a partition at sector 2048 of 512 bytes starts
// at 1048576. Number 1 on /dev/loop3 returns /dev/loop3p1. A partition the kernel already knows
// under that number is taken as it is, without comparing its range.
std::string LoopDevice::addPartition(int number, uint64_t start, uint64_t length) const
{
    const std::string loop = std::filesystem::path(_path).filename();
    const std::string node = _path + "p" + std::to_string(number);
    // A kernel without the table's parser scans nothing: the partition is added as the table says.
    if (!std::filesystem::exists("/sys/block/" + loop + "/" + loop + "p" + std::to_string(number))) {
        const int fd = ::open(_path.c_str(), O_RDONLY | O_CLOEXEC);
        blkpg_partition partition{};
        partition.start = static_cast<long long>(start);
        partition.length = static_cast<long long>(length);
        partition.pno = number;
        blkpg_ioctl_arg request{};
        request.op = BLKPG_ADD_PARTITION;
        request.datalen = sizeof(partition);
        request.data = &partition;
        const bool added = fd >= 0 && ::ioctl(fd, BLKPG, &request) == 0;
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        if (!added) {
            throw std::runtime_error("cannot add partition " + node + ": " + std::strerror(error));
        }
    }
    return node;
}

// The status is read first and written back with one flag cleared, because the ioctl sets the
// offset and size limit too. From then on the destructor's close no longer detaches the device,
// and the caller has to pass the returned path to detachLoop.
std::string LoopDevice::keepAttached()
{
    loop_info64 info{};
    if (::ioctl(_fd, LOOP_GET_STATUS64, &info) != 0) {
        throw std::runtime_error("cannot read the status of " + _path + ": " + std::strerror(errno));
    }
    info.lo_flags &= ~static_cast<uint32_t>(LO_FLAGS_AUTOCLEAR);
    if (::ioctl(_fd, LOOP_SET_STATUS64, &info) != 0) {
        throw std::runtime_error("cannot keep " + _path + " attached: " + std::strerror(errno));
    }
    return _path;
}

LoopDevice::~LoopDevice()
{
    ::close(_fd);
}

void detachLoop(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::ioctl(fd, LOOP_CLR_FD, 0);
        ::close(fd);
    }
}

ScopedMount::ScopedMount(const std::string& device, const std::string& target, const std::string& type,
                         unsigned long flags, const std::string& options)
    : _target(target)
{
    if (::mount(device.c_str(), target.c_str(), type.c_str(), flags, options.c_str()) != 0) {
        throw std::runtime_error("mount " + device + " on " + target + ": " + std::strerror(errno));
    }
}

// A plain unmount fails while the mount is busy, and that failure is ignored. Declared after its
// LoopDevice, a mount is destroyed first and so lets the device go.
ScopedMount::~ScopedMount()
{
    ::umount2(_target.c_str(), 0);
}

} // namespace palisor::testing
