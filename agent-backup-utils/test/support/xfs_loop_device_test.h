#pragma once

#include "fs_tools.h"
#include "loop_volume_test.h"

#include <cstdint>
#include <string>
#include <vector>

namespace abu_test {

// A loop device over a fresh, empty 320 MiB XFS image (version 5 unless a test chooses); skipped
// when not root.
class XfsLoopDeviceTest : public LoopVolumeTest {
protected:
    static constexpr uint64_t kImageSize = 320ull * 1024 * 1024;

    XfsLoopDeviceTest() : LoopVolumeTest("xfs.img") {}

    virtual std::vector<std::string> mkfsOptions() const { return {}; }
    void makeImage() override { makeXfsImage(image, kImageSize, mkfsOptions()); }
};

} // namespace abu_test
