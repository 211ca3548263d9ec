#include "palisor/testing/block_image.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <agent-backup-utils/platform/linux/fs/unique-fd.h>

namespace palisor::testing {

namespace {

constexpr size_t kChunk = 1 << 20;

void check(bool ok, const std::string& what)
{
    if (!ok) {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }
}

using Fd = agentbackuputils::UniqueFd;

std::string canonical(const std::string& path)
{
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) {
        return path;
    }
    std::string result = real;
    std::free(real);
    return result;
}

// Thaws the frozen file system when it goes.
class Freeze {
public:
    explicit Freeze(const std::string& mount_point)
        : _fd(mount_point.empty() ? -1 : ::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (!mount_point.empty()) {
            check(_fd.get() >= 0 && ::ioctl(_fd.get(), FIFREEZE, 0) == 0, "freeze " + mount_point);
        }
    }
    ~Freeze()
    {
        if (_fd.get() >= 0) {
            ::ioctl(_fd.get(), FITHAW, 0);
        }
    }

private:
    Fd _fd;
};

size_t readUpTo(int fd, char* buffer, size_t size, uint64_t offset)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        check(got >= 0, "read");
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return done;
}

struct AlignedFree {
    void operator()(char* p) const { std::free(p); }
};

std::string nodeNumbersOf(const std::string& name)
{
    std::ifstream in("/sys/devices/virtual/block/" + name + "/dev");
    std::string numbers;
    std::getline(in, numbers);
    return numbers;
}

void makeNode(const std::string& path, const std::string& numbers)
{
    unsigned major = 0;
    unsigned minor = 0;
    char colon = 0;
    std::istringstream in(numbers);
    check(static_cast<bool>(in >> major >> colon >> minor), "device numbers of " + path);
    check(::mknod(path.c_str(), S_IFBLK | 0660, ::makedev(major, minor)) == 0 || errno == EEXIST, "mknod " + path);
}

} // namespace

std::string mountPointOf(const std::string& device)
{
    const std::string wanted = canonical(device);
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string source;
        std::string target;
        fields >> source >> target;
        if (!source.empty() && source[0] == '/' && canonical(source) == wanted) {
            return target;
        }
    }
    return "";
}

void freezeAndCopy(const std::string& device, const std::string& image)
{
    const Freeze freeze(mountPointOf(device));
    // Direct reads: the frozen file system wrote its data past the device's page cache.
    const Fd in(::open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
    check(in.get() >= 0, "open " + device);
    const Fd out(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    check(out.get() >= 0, "create " + image);
    std::unique_ptr<char, AlignedFree> buffer(static_cast<char*>(std::aligned_alloc(4096, kChunk)));
    uint64_t offset = 0;
    while (true) {
        const size_t got = readUpTo(in.get(), buffer.get(), kChunk, offset);
        for (size_t block = 0; block < got; block += 4096) {
            const size_t size = std::min<size_t>(4096, got - block);
            const char* data = buffer.get() + block;
            if (std::any_of(data, data + size, [](char c) { return c != 0; })) {
                check(::pwrite(out.get(), data, size, static_cast<off_t>(offset + block)) == static_cast<ssize_t>(size),
                      "write " + image);
            }
        }
        offset += got;
        if (got < kChunk) {
            break;
        }
    }
    check(::ftruncate(out.get(), static_cast<off_t>(offset)) == 0 && ::fsync(out.get()) == 0, "finish " + image);
}

std::vector<uint64_t> differingUnits(const std::string& a, const std::string& b, uint64_t unit)
{
    const Fd first(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
    const Fd second(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
    check(first.get() >= 0 && second.get() >= 0, "open " + a + " and " + b);
    std::vector<char> left(unit);
    std::vector<char> right(unit);
    std::vector<uint64_t> units;
    for (uint64_t index = 0;; ++index) {
        std::fill(left.begin(), left.end(), 0);
        std::fill(right.begin(), right.end(), 0);
        const size_t got_left = readUpTo(first.get(), left.data(), unit, index * unit);
        const size_t got_right = readUpTo(second.get(), right.data(), unit, index * unit);
        if (got_left == 0 && got_right == 0) {
            return units;
        }
        if (left != right) {
            units.push_back(index);
        }
    }
}

std::string attachReadOnlyLoop(const std::string& image)
{
    if (::access("/dev/loop-control", F_OK) != 0) {
        check(::mknod("/dev/loop-control", S_IFCHR | 0660, ::makedev(10, 237)) == 0, "mknod /dev/loop-control");
    }
    const Fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    check(control.get() >= 0, "open /dev/loop-control");
    const Fd backing(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    check(backing.get() >= 0, "open " + image);
    // Another process may take the free device first: ask again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        check(number >= 0, "LOOP_CTL_GET_FREE");
        const std::string name = "loop" + std::to_string(number);
        const std::string path = "/dev/" + name;
        if (::access(path.c_str(), F_OK) != 0) {
            makeNode(path, nodeNumbersOf(name));
        }
        const Fd loop(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        check(loop.get() >= 0, "open " + path);
        if (::ioctl(loop.get(), LOOP_SET_FD, backing.get()) == 0) {
            return path;
        }
        check(errno == EBUSY, "LOOP_SET_FD " + path);
    }
    throw std::runtime_error("no free loop device");
}

void detachLoop(const std::string& loop)
{
    const Fd fd(::open(loop.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0) {
        ::ioctl(fd.get(), LOOP_CLR_FD, 0);
    }
}

void makeBlockNodeLike(const std::string& path, const std::string& device)
{
    struct stat st {};
    check(::stat(device.c_str(), &st) == 0, "stat " + device);
    ::unlink(path.c_str());
    check(::mknod(path.c_str(), S_IFBLK | 0440, st.st_rdev) == 0, "mknod " + path);
}

} // namespace palisor::testing
