#include <agent-backup-utils/platform/linux/disk-util.h>
#include <agent-backup-utils/platform/linux/excluded-file.h>
#include <agent-backup-utils/platform/linux/snapshot-driver.h>

#include "support/captured_log.h"

#include <palisor/testing/fake_snapshot_driver.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace abu = agentbackuputils;
using abu::ExcludedFile;

namespace {

// A volume "q1-vol" (a tmpfs) with two swap files, another volume with one, and a swap partition,
// as the kernel's swap list would show them; the snapshot driver stand-in is installed and knows
// two data files of its own. Runs in a private mount namespace.
void withSwapVolumes(const std::function<void(const std::string& root, palisor::testing::FakeSnapshotDriver&)>& body)
{
    palisor::testing::TempDir dir;
    const std::string root = dir.path();
    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor", root}, [&] {
        for (const auto& [source, target] : {std::pair{"q1-vol", "/vol"}, std::pair{"q1-other", "/other"}}) {
            ::mkdir((root + target).c_str(), 0755);
            ASSERT_EQ(::mount(source, (root + target).c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
        }
        ::mkdir((root + "/vol/sub").c_str(), 0755);
        for (const char* file : {"/vol/swapfile", "/vol/sub/swap2", "/other/swapfile"}) {
            palisor::testing::writeFile(root + file, "swap");
        }
        palisor::testing::writeFile(root + "/swaps",
                                    "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                                    "/dev/q1-vol                             partition\t1048572\t\t0\t\t-2\n" +
                                        root + "/vol/swapfile file\t\t1024\t\t0\t\t-3\n" + root +
                                        "/other/swapfile file\t\t1024\t\t0\t\t-4\n" + root +
                                        "/vol/sub/swap2 file\t\t1024\t\t0\t\t-5\n");
        ASSERT_EQ(::mount((root + "/swaps").c_str(), "/proc/swaps", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);

        palisor::testing::FakeSnapshotDriver fake("/opt/Zelmora/Palisor/lib");
        fake.writeDriverInfo();
        fake.set("meta_files", "/.zelmsnap_data/cow-1,/.zelmsnap_data/cow-2");
        body(root, fake);
    });
}

TEST(ExcludedFiles, SwapFilesOfTheDeviceOnly)
{
    withSwapVolumes([](const std::string& root, palisor::testing::FakeSnapshotDriver&) {
        std::vector<std::string> files = {"kept"};
        EXPECT_EQ(abu::getSwapFiles("q1-vol", files), 0);
        EXPECT_EQ(files, (std::vector<std::string>{"kept", root + "/vol/swapfile", root + "/vol/sub/swap2"}));
        files.clear();
        EXPECT_EQ(abu::getSwapFiles("/dev/q1-vol", files), 0);
        EXPECT_TRUE(files.empty());
    });
}

TEST(ExcludedFiles, DriverFilesThenSwapFilesRelativeToTheVolume)
{
    withSwapVolumes([](const std::string&, palisor::testing::FakeSnapshotDriver& fake) {
        ASSERT_EQ(abu::SnapshotDriver::getInstance().initialize(nullptr, nullptr), 0);
        const std::vector<ExcludedFile> expected = {{"/.zelmsnap_data/cow-1", nullptr},
                                                    {"/.zelmsnap_data/cow-2", nullptr},
                                                    {"/swapfile", abu::swapDataBlockFilter},
                                                    {"/sub/swap2", abu::swapDataBlockFilter}};
        EXPECT_EQ(abu::getExcludedFileFromSnapshot("q1-vol"), expected);
        EXPECT_EQ(fake.calls().back(), "getSnapshotMetaFile q1-vol");

        fake.set("meta_files", "");
        EXPECT_TRUE(abu::getExcludedFileFromSnapshot("q1-unmounted").empty());
    });
}

TEST(ExcludedFiles, FailingDriverLeavesTheSwapFiles)
{
    withSwapVolumes([](const std::string&, palisor::testing::FakeSnapshotDriver& fake) {
        abu_test::CapturedLog log;
        fake.set("getSnapshotMetaFile", "-1");
        ASSERT_EQ(abu::SnapshotDriver::getInstance().initialize(nullptr, nullptr), 0);
        const std::vector<ExcludedFile> expected = {{"/swapfile", abu::swapDataBlockFilter},
                                                    {"/sub/swap2", abu::swapDataBlockFilter}};
        EXPECT_EQ(abu::getExcludedFileFromSnapshot("q1-vol"), expected);
        EXPECT_TRUE(log.contains("Failed to get snapshot meta file of device 'q1-vol'")) << log.text();
    });
}

TEST(ExcludedFiles, UnreadableSwapListLeavesTheDriverFiles)
{
    withSwapVolumes([](const std::string&, palisor::testing::FakeSnapshotDriver&) {
        abu_test::CapturedLog log;
        ASSERT_EQ(abu::SnapshotDriver::getInstance().initialize(nullptr, nullptr), 0);
        ASSERT_EQ(::umount2("/proc", MNT_DETACH), 0) << std::strerror(errno);
        const std::vector<ExcludedFile> expected = {{"/.zelmsnap_data/cow-1", nullptr},
                                                    {"/.zelmsnap_data/cow-2", nullptr}};
        EXPECT_EQ(abu::getExcludedFileFromSnapshot("q1-vol"), expected);
        EXPECT_TRUE(log.contains("Failed to open /proc/swaps")) << log.text();
        EXPECT_TRUE(log.contains("Failed to get swap files for 'q1-vol'")) << log.text();
        EXPECT_FALSE(log.contains("Failed to get mount path")) << log.text();
    });
}

} // namespace
