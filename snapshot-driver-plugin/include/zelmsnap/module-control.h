// The control requests of the snapshot kernel module and the plug-in's calls that send them.
#pragma once

#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zelmsnap {

// Records of the kernel module's control requests, in the module's native x86-64 layout.
struct SetupParams {
    const char* bdev;
    const char* cow;
    uint64_t fallocated_space;
    uint64_t cache_size;
    uint32_t minor;
    uint8_t flags;
};

struct ReloadParams {
    const char* bdev;
    const char* cow;
    uint64_t cache_size;
    uint32_t minor;
    uint8_t flags;
};

struct TransitionSnapshotParams {
    const char* cow;
    uint64_t fallocated_space;
    uint32_t minor;
};

struct elastio_snap_info {
    uint8_t stop;
    uint32_t minor;
    uint8_t reserved0[8];
    uint64_t state;
    int32_t error;
    uint8_t reserved1[8260];
};

inline constexpr uint64_t kStateSnapshot = 1;
inline constexpr uint64_t kStateActive = 2;
inline constexpr uint64_t kStateUnverified = 4;

inline constexpr unsigned long kIoctlSetupSnapshot = _IOW('A', 1, SetupParams);
inline constexpr unsigned long kIoctlReloadSnapshot = _IOW('A', 2, ReloadParams);
inline constexpr unsigned long kIoctlReloadIncremental = _IOW('A', 3, ReloadParams);
inline constexpr unsigned long kIoctlDestroy = _IOW('A', 4, uint32_t);
inline constexpr unsigned long kIoctlTransitionIncremental = _IOW('A', 5, uint32_t);
inline constexpr unsigned long kIoctlTransitionSnapshot = _IOW('A', 6, TransitionSnapshotParams);
inline constexpr unsigned long kIoctlGetInfo = _IOR('A', 8, elastio_snap_info);

static_assert(sizeof(SetupParams) == 40 && offsetof(SetupParams, minor) == 32 && offsetof(SetupParams, flags) == 36);
static_assert(sizeof(ReloadParams) == 32 && offsetof(ReloadParams, minor) == 24 && offsetof(ReloadParams, flags) == 28);
static_assert(sizeof(TransitionSnapshotParams) == 24 && offsetof(TransitionSnapshotParams, minor) == 16);
static_assert(sizeof(elastio_snap_info) == 8288 && offsetof(elastio_snap_info, minor) == 4 &&
              offsetof(elastio_snap_info, state) == 16 && offsetof(elastio_snap_info, error) == 24);
static_assert(kIoctlSetupSnapshot == 0x40284101 && kIoctlReloadSnapshot == 0x40204102 &&
              kIoctlReloadIncremental == 0x40204103 && kIoctlDestroy == 0x40044104 &&
              kIoctlTransitionIncremental == 0x40044105 && kIoctlTransitionSnapshot == 0x40184106 &&
              kIoctlGetInfo == 0xA0604108);

// Where the module's requests go. The production form sends each to "/dev/zelmsnap-ctl" with ioctl:
// the request's result (0, or -1 with errno), or -77 when the control device cannot be opened.
class ModuleControl {
public:
    virtual ~ModuleControl() = default;
    virtual int request(unsigned long number, void* record) = 0;
};

// The process's module; the control device unless replaced (tests stand in for the module).
ModuleControl& moduleControl();
void setModuleControl(std::unique_ptr<ModuleControl> control);

// The module requests; each builds its record and sends it once.
int setupSnapshot(unsigned minor, const std::string& bdev, const std::string& cow);
int reloadSnapshot(unsigned minor, const std::string& bdev, const std::string& cow);
int reloadIncremental(unsigned minor, const std::string& bdev, const std::string& cow);
int destroySnapshot(unsigned minor);
int transitionIncremental(unsigned minor);
int transitionSnapshot(unsigned minor, const std::string& cow);
// -22 without a request when `info` is null.
int getSnapshotInfo(unsigned minor, elastio_snap_info* info);

} // namespace zelmsnap
