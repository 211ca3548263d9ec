#pragma once

// Tests on a volume behind a loop device: the fixture that sets one up as root, and what the
// mount table says about it.

#include "fs_tools.h"

#include <agent-backup-utils/platform/linux/disk-util.h>

#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace abu_test {

// Where the mount table has the device mounted; empty when nowhere.
inline std::string mountPathOf(const std::string& device)
{
    std::string mount_path;
    EXPECT_EQ(agentbackuputils::getMountPath(device, mount_path), 0);
    return mount_path;
}

// The line of /proc/self/mountinfo for the mount point; empty when nothing is mounted there.
inline std::string mountInfoLine(const std::string& mount_point)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" " + mount_point + " ") != std::string::npos) {
            return line;
        }
    }
    return {};
}

// A loop device over the image file that `makeImage` writes; skipped when not root.
class LoopVolumeTest : public testing::Test {
protected:
    explicit LoopVolumeTest(const std::string& image_name) : image(dir / image_name) {}

    virtual void makeImage() = 0;

    void SetUp() override
    {
        if (!isRoot()) {
            GTEST_SKIP() << "needs root to mount a loop device";
        }
        makeImage();
        loop = std::make_unique<LoopDevice>(image);
    }

    // Where a reader mounts the device itself when nobody has mounted it.
    std::string ownMountPoint() const { return "/tmp" + loop->path(); }

    // Runs `body` in a private mount namespace in which the folder of the readers' own mount points is a fresh one:
    // what a reader leaves there never reaches the machine, and no other test can remove it under a reader.
    void withOwnMountFolder(const std::function<void()>& body) const
    {
        palisor::testing::runInPrivateMounts({ownMountPoint().substr(0, ownMountPoint().rfind('/'))}, body);
    }

    palisor::testing::TempDir dir;
    const std::string image;
    std::unique_ptr<LoopDevice> loop;
};

} // namespace abu_test
