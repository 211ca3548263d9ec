/*
 * Loads the built plug-in through the snapshot driver loader and takes it from initialize to
 * deInitilize, with requests for unknown names in between. Private mounts cover the install
 * folder, the store folder and /dev, so nothing on the host is used or changed. The library is
 * copied into place and named in the driver information before initialize is called.
 */
#include <agent-backup-utils/platform/linux/snapshot-driver.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "palisor/testing/fake_snapshot_driver.h"
#include "palisor/testing/isolation.h"

namespace {

// The built plug-in, loaded by the snapshot driver loader as the tool and the service load it.
TEST(PluginLibrary, LoadsThroughTheDriverLoaderAndOpensItsStore)
{
    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor", "/opt/zelmsnap", "/dev"}, [] {
        const std::string directory = "/opt/Zelmora/Palisor/lib";
        palisor::testing::FakeSnapshotDriver info(directory);
        const std::string library = directory + "/libzelmsnap.so.1";
        std::filesystem::copy_file(ZELMSNAP_LIBRARY, library);
        std::filesystem::permissions(library, std::filesystem::perms(0755));
        info.writeDriverInfo({{"path", library}, {"name", "zelmsnap"}});

        auto& driver = agentbackuputils::SnapshotDriver::getInstance();
        ASSERT_EQ(driver.initialize([](auto, const std::string&) {}, nullptr), 0);
        // Shows that the plug-in itself ran and opened its store, which the return value of
        // initialize alone would not.
        EXPECT_TRUE(std::filesystem::exists("/opt/zelmsnap/snapshot-history-db.sqlite"));
        // A marker value: the failed lookup must leave the caller's string as it was.
        std::string device = "unchanged";
        EXPECT_EQ(driver.getSnapshotDevice("unknown", device), -1);
        EXPECT_EQ(device, "unchanged");
        std::string id;
        EXPECT_EQ(driver.startSnapshot("/dev/missing", id), -22);
        std::vector<std::string> files;
        // An unknown device is not an error here, unlike in startSnapshot; the answer is 0 with an
        // empty list.
        EXPECT_EQ(driver.getSnapshotMetaFile("/dev/missing", files), 0);
        EXPECT_TRUE(files.empty());
        driver.deInitilize();
    });
}

} // namespace
