#pragma once

#include "fs_tools.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace abu_test {

// A loop device over a fresh, empty 320 MiB XFS image; skipped when not root.
class XfsLoopDeviceTest : public testing::Test {
protected:
    static constexpr uint64_t kImageSize = 320ull * 1024 * 1024;

    void SetUp() override
    {
        if (!isRoot()) {
            GTEST_SKIP() << "needs root to mount a loop device";
        }
        makeXfsImage(image, kImageSize, {});
        loop = std::make_unique<LoopDevice>(image);
    }

    TempDir dir;
    std::string image = dir.file("xfs.img");
    std::unique_ptr<LoopDevice> loop;
};

} // namespace abu_test
