/*
 * Imitates a block snapshot module in user space: request takes an ioctl number with its record
 * and answers with 0, or with -1 and errno. Each minor has a device, a COW file and an image,
 * which is a frozen copy of the device. In snapshot state the image is also offered as a read-only
 * block device; in incremental state only its file is kept, as the base for finding changed
 * blocks. Setup or reload creates a minor, the transitions switch its state and destroy removes
 * it.
 */
#include "palisor/testing/zelmsnap_module.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "palisor/testing/block_image.h"

namespace palisor::testing {

namespace {

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kHeader = 4096;

uint64_t sizeOf(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t size = fd >= 0 ? ::lseek(fd, 0, SEEK_END) : -1;
    if (fd >= 0) {
        ::close(fd);
    }
    if (size < 0) {
        throw std::runtime_error("size of " + path);
    }
    return static_cast<uint64_t>(size);
}

// A COW file with its header and an index of zero entries, one per block of the device.
void createCow(const std::string& path, uint64_t device_size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Rounding up gives a partial last block its own entry: a device of 10000 bytes has 3 blocks,
    // so the file gets 4096 + 3 * 8 = 4120 bytes. The file was truncated first, so all of it reads
    // as zeros.
    const bool sized =
        fd >= 0 && ::ftruncate(fd, static_cast<off_t>(kHeader + (device_size + kBlock - 1) / kBlock * 8)) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!sized) {
        throw std::runtime_error("create " + path);
    }
}

void markChanged(const std::string& cow, const std::vector<uint64_t>& blocks)
{
    const int fd = ::open(cow.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("open " + cow);
    }
    const uint64_t changed = 1;
    // A block's number gives the place of its entry: block 5 is at 4096 + 5 * 8 = 4136. Entries of
    // blocks not listed keep their value.
    for (const uint64_t block : blocks) {
        ::pwrite(fd, &changed, sizeof(changed), static_cast<off_t>(kHeader + block * 8));
    }
    ::fsync(fd);
    ::close(fd);
}

int fail(int error)
{
    errno = error;
    return -1;
}

} // namespace

ZelmsnapModule::ZelmsnapModule(std::string image_dir) : _imageDir(std::move(image_dir)) {}

ZelmsnapModule::~ZelmsnapModule()
{
    for (auto& [minor, held] : _minors) {
        hide(minor, held);
        ::unlink(held.image.c_str());
    }
}

int ZelmsnapModule::request(unsigned long number, void* record)
{
    _requests.push_back(number);
    // A planned failure is used up by one request and leaves the minors untouched; the next
    // request with that number is carried out. The number is recorded either way.
    if (const auto failure = _failures.find(number); failure != _failures.end()) {
        const int error = failure->second;
        _failures.erase(failure);
        return fail(error);
    }
    try {
        // The number alone decides how the untyped record is read, so the caller must pass the
        // matching type.
        switch (number) {
        case zelmsnap::kIoctlSetupSnapshot:
            return setup(*static_cast<zelmsnap::SetupParams*>(record));
        case zelmsnap::kIoctlReloadSnapshot:
            return reload(*static_cast<zelmsnap::ReloadParams*>(record), true);
        case zelmsnap::kIoctlReloadIncremental:
            return reload(*static_cast<zelmsnap::ReloadParams*>(record), false);
        case zelmsnap::kIoctlDestroy:
            return destroy(*static_cast<uint32_t*>(record));
        case zelmsnap::kIoctlTransitionIncremental:
            return transitionToIncremental(*static_cast<uint32_t*>(record));
        case zelmsnap::kIoctlTransitionSnapshot:
            return transitionToSnapshot(*static_cast<zelmsnap::TransitionSnapshotParams*>(record));
        case zelmsnap::kIoctlGetInfo:
            return information(*static_cast<zelmsnap::elastio_snap_info*>(record));
        default:
            return fail(ENOTTY);
        }
    } catch (const std::exception&) {
        return fail(EIO);
    }
}

std::string ZelmsnapModule::freeze(unsigned minor, const std::string& bdev)
{
    // The counter keeps the names apart while one minor has two images, as in transitionToSnapshot
    // before the old one is removed.
    const std::string image =
        _imageDir + "/zelmsnap" + std::to_string(minor) + "-" + std::to_string(++_images) + ".img";
    freezeAndCopy(bdev, image);
    return image;
}

void ZelmsnapModule::expose(unsigned minor, Minor& held)
{
    held.loop = LoopDevice::readOnly(held.image);
    makeBlockNodeLike("/dev/zelmsnap" + std::to_string(minor), held.loop->path());
    held.snapshot = true;
}

void ZelmsnapModule::hide(unsigned minor, Minor& held)
{
    // A minor in incremental state has no loop device, so destroy and the destructor can hide any
    // minor without checking its state.
    if (held.loop) {
        ::unlink(("/dev/zelmsnap" + std::to_string(minor)).c_str());
        held.loop.reset();
    }
    held.snapshot = false;
}

int ZelmsnapModule::setup(const zelmsnap::SetupParams& params)
{
    if (_minors.contains(params.minor)) {
        return fail(EBUSY);
    }
    Minor held;
    held.bdev = params.bdev;
    held.cow = params.cow;
    createCow(held.cow, sizeOf(held.bdev));
    held.image = freeze(params.minor, held.bdev);
    expose(params.minor, held);
    // Stored only at the end: if a step before throws, request answers EIO and the minor number is
    // still free.
    _minors[params.minor] = std::move(held);
    return 0;
}

int ZelmsnapModule::reload(const zelmsnap::ReloadParams& params, bool snapshot)
{
    if (_minors.contains(params.minor)) {
        return fail(EBUSY);
    }
    Minor held;
    held.bdev = params.bdev;
    // Unlike in setup, the path is taken relative to the device's mount point, and no COW file is
    // created.
    held.cow = mountPointOf(held.bdev) + params.cow;
    held.image = freeze(params.minor, held.bdev);
    if (snapshot) {
        expose(params.minor, held);
    }
    _minors[params.minor] = std::move(held);
    return 0;
}

int ZelmsnapModule::transitionToSnapshot(const zelmsnap::TransitionSnapshotParams& params)
{
    const auto found = _minors.find(params.minor);
    if (found == _minors.end()) {
        return fail(ENOENT);
    }
    Minor& held = found->second;
    if (held.snapshot) {
        return fail(EINVAL);
    }
    const std::string image = freeze(params.minor, held.bdev);
    // The order matters: the old image must still exist for the comparison, and held.cow must
    // still name the old COW file, as that is where the blocks changed since the old image are
    // marked. Only then does a new COW file take over.
    markChanged(held.cow, differingUnits(held.image, image, kBlock));
    ::unlink(held.image.c_str());
    held.image = image;
    held.cow = params.cow;
    createCow(held.cow, sizeOf(held.bdev));
    expose(params.minor, held);
    return 0;
}

int ZelmsnapModule::transitionToIncremental(unsigned minor)
{
    const auto found = _minors.find(minor);
    if (found == _minors.end()) {
        return fail(ENOENT);
    }
    if (!found->second.snapshot) {
        return fail(EINVAL);
    }
    // The image file stays, because transitionToSnapshot compares the next image with it.
    hide(minor, found->second);
    return 0;
}

int ZelmsnapModule::destroy(unsigned minor)
{
    const auto found = _minors.find(minor);
    if (found == _minors.end()) {
        return fail(ENOENT);
    }
    // Only the device node, the loop device and the image go; the COW file is left in place.
    hide(minor, found->second);
    ::unlink(found->second.image.c_str());
    _minors.erase(found);
    return 0;
}

int ZelmsnapModule::information(zelmsnap::elastio_snap_info& info)
{
    const auto found = _minors.find(info.minor);
    if (found == _minors.end()) {
        return fail(ENOENT);
    }
    info.stop = found->second.stop ? 1 : 0;
    info.state = zelmsnap::kStateActive | (found->second.snapshot ? zelmsnap::kStateSnapshot : 0);
    info.error = found->second.error;
    return 0;
}

} // namespace palisor::testing
