#include "palisor/testing/loop_device.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

LoopDevice::LoopDevice(const std::string& image, uint64_t offset, uint64_t size_limit)
{
    std::vector<std::string> argv = {"losetup", "--find", "--show"};
    if (offset != 0) {
        argv.insert(argv.end(), {"--offset", std::to_string(offset)});
    }
    if (size_limit != 0) {
        argv.insert(argv.end(), {"--sizelimit", std::to_string(size_limit)});
    }
    argv.push_back(image);
    const std::string out = runChecked(argv);
    _path = out.substr(0, out.find('\n'));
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
