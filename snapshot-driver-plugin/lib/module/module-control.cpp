/*
 * Sends requests to the snapshot module as ioctl calls on its control device. Each free function
 * packs its arguments into the record its request takes and hands it to the current ModuleControl,
 * which is the real device unless setModuleControl has put another in its place. The result of the
 * request goes back to the caller unchanged.
 */
#include "zelmsnap/module-control.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zelmsnap {

namespace {

class ControlDevice final : public ModuleControl {
public:
    int request(unsigned long number, void* record) override
    {
        const int fd = ::open("/dev/zelmsnap-ctl", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // Sets a control device that cannot be opened apart from the -1 of a failed ioctl.
            return -77;
        }
        const int result = ::ioctl(fd, number, record);
        // close may overwrite errno, and the entry points turn the errno of a failed request into
        // their own result.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return result;
    }
};

std::unique_ptr<ModuleControl>& current()
{
    // Created on first use, so it does not depend on the order in which static objects are
    // initialised.
    static std::unique_ptr<ModuleControl> control = std::make_unique<ControlDevice>();
    return control;
}

int reload(unsigned long number, unsigned minor, const std::string& bdev, const std::string& cow)
{
    ReloadParams params{};
    params.bdev = bdev.c_str();
    params.cow = cow.c_str();
    params.minor = minor;
    return moduleControl().request(number, &params);
}

int minorRequest(unsigned long number, unsigned minor)
{
    uint32_t value = minor;
    return moduleControl().request(number, &value);
}

} // namespace

ModuleControl& moduleControl()
{
    return *current();
}

// Null brings the real device back. The previous control is destroyed here while moduleControl
// hands out plain references, so replace it when no request is running.
void setModuleControl(std::unique_ptr<ModuleControl> control)
{
    current() = control ? std::move(control) : std::make_unique<ControlDevice>();
}

int setupSnapshot(unsigned minor, const std::string& bdev, const std::string& cow)
{
    SetupParams params{};
    params.bdev = bdev.c_str();
    params.cow = cow.c_str();
    params.minor = minor;
    return moduleControl().request(kIoctlSetupSnapshot, &params);
}

int reloadSnapshot(unsigned minor, const std::string& bdev, const std::string& cow)
{
    return reload(kIoctlReloadSnapshot, minor, bdev, cow);
}

int reloadIncremental(unsigned minor, const std::string& bdev, const std::string& cow)
{
    return reload(kIoctlReloadIncremental, minor, bdev, cow);
}

int destroySnapshot(unsigned minor)
{
    return minorRequest(kIoctlDestroy, minor);
}

int transitionIncremental(unsigned minor)
{
    return minorRequest(kIoctlTransitionIncremental, minor);
}

int transitionSnapshot(unsigned minor, const std::string& cow)
{
    TransitionSnapshotParams params{};
    params.cow = cow.c_str();
    params.minor = minor;
    return moduleControl().request(kIoctlTransitionSnapshot, &params);
}

int getSnapshotInfo(unsigned minor, elastio_snap_info* info)
{
    if (!info) {
        return -22;
    }
    // The record works in both directions: the minor selects the snapshot, and the answer arrives
    // in the same struct.
    info->minor = minor;
    return moduleControl().request(kIoctlGetInfo, info);
}

} // namespace zelmsnap
