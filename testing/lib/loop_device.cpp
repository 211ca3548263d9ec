#include "palisor/testing/loop_device.h"

#include <fcntl.h>
#include <linux/blkpg.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "palisor/testing/command.h"

namespace palisor::testing {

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

namespace {

std::vector<std::string> losetupArguments(const std::string& image, uint64_t offset, uint64_t size_limit)
{
    std::vector<std::string> argv = {"losetup", "--find", "--show"};
    if (offset != 0) {
        argv.insert(argv.end(), {"--offset", std::to_string(offset)});
    }
    if (size_limit != 0) {
        argv.insert(argv.end(), {"--sizelimit", std::to_string(size_limit)});
    }
    argv.push_back(image);
    return argv;
}

} // namespace

LoopDevice::LoopDevice(const std::string& image, uint64_t offset, uint64_t size_limit)
    : LoopDevice(losetupArguments(image, offset, size_limit))
{}

LoopDevice::LoopDevice(std::vector<std::string> argv)
{
    const std::string out = runChecked(argv);
    _path = out.substr(0, out.find('\n'));
}

std::unique_ptr<LoopDevice> LoopDevice::withPartitions(const std::string& image)
{
    std::vector<std::string> argv = losetupArguments(image, 0, 0);
    argv.insert(argv.end() - 1, "--partscan");
    return std::unique_ptr<LoopDevice>(new LoopDevice(std::move(argv)));
}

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

LoopDevice::~LoopDevice()
{
    runCommand({"losetup", "-d", _path});
}

ScopedMount::ScopedMount(const std::string& device, const std::string& target, const std::string& type,
                         unsigned long flags, const std::string& options)
    : _target(target)
{
    if (::mount(device.c_str(), target.c_str(), type.c_str(), flags, options.c_str()) != 0) {
        throw std::runtime_error("mount " + device + " on " + target + ": " + std::strerror(errno));
    }
}

ScopedMount::~ScopedMount()
{
    ::umount2(_target.c_str(), 0);
}

} // namespace palisor::testing
