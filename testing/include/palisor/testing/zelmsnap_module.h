// Stand-in for the snapshot kernel module over real devices.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "palisor/testing/loop_device.h"
#include "zelmsnap/module-control.h"

namespace palisor::testing {

// Stand-in for the snapshot kernel module, installed with zelmsnap::setModuleControl. It honours the
// control requests on real devices: setup and the transition to snapshot freeze the mounted file
// system, copy the device into a frozen image under `image_dir` and expose it as /dev/zelmsnap<minor>,
// a read-only loop device that this object holds: it detaches itself once hidden, or once this object or its process
// ends. The COW file at the given path gets a 4096-byte header and one 8-byte entry
// per 4 KiB block, set at the next transition to snapshot where the device differs from the frozen
// image. Needs root and a private /dev.
class ZelmsnapModule final : public zelmsnap::ModuleControl {
public:
    explicit ZelmsnapModule(std::string image_dir);
    ~ZelmsnapModule() override;
    ZelmsnapModule(const ZelmsnapModule&) = delete;
    ZelmsnapModule& operator=(const ZelmsnapModule&) = delete;

    int request(unsigned long number, void* record) override;

    // The next request of that number fails with -1 and `error` in errno.
    void failNext(unsigned long number, int error) { _failures[number] = error; }
    // What the information request reports for a held minor.
    void setError(unsigned minor, int error) { _minors.at(minor).error = error; }
    void setStop(unsigned minor, bool stop) { _minors.at(minor).stop = stop; }
    bool holds(unsigned minor) const { return _minors.contains(minor); }
    // Request numbers received, oldest first.
    const std::vector<unsigned long>& requests() const { return _requests; }

private:
    struct Minor {
        std::string bdev;
        std::string cow;
        std::string image;
        std::unique_ptr<LoopDevice> loop;
        bool snapshot = false;
        int error = 0;
        bool stop = false;
    };

    int setup(const zelmsnap::SetupParams& params);
    int reload(const zelmsnap::ReloadParams& params, bool snapshot);
    int transitionToSnapshot(const zelmsnap::TransitionSnapshotParams& params);
    int transitionToIncremental(unsigned minor);
    int destroy(unsigned minor);
    int information(zelmsnap::elastio_snap_info& info);

    std::string freeze(unsigned minor, const std::string& bdev);
    void expose(unsigned minor, Minor& held);
    void hide(unsigned minor, Minor& held);

    std::string _imageDir;
    unsigned _images = 0;
    std::map<unsigned, Minor> _minors;
    std::map<unsigned long, int> _failures;
    std::vector<unsigned long> _requests;
};

} // namespace palisor::testing
