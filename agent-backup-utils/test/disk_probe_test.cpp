#include <agent-backup-utils/platform/linux/disk-util.h>

#include "support/captured_log.h"
#include "support/fs_tools.h"

#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace abu = agentbackuputils;

namespace {

constexpr uint64_t kImageSize = 8ull << 20;
constexpr const char* kUuid = "0b7e5f7e-94d1-4c1e-9b3a-5e4f0d2c1a77";

// An 8 MiB ext4 image with a known UUID.
std::string makeExt4Image(const palisor::testing::TempDir& dir)
{
    const std::string image = dir / "ext4.img";
    abu_test::makeSparseFile(image, kImageSize);
    abu_test::runChecked({"mkfs.ext4", "-q", "-F", "-U", kUuid, image});
    return image;
}

// A 4 MiB disk image with a DOS partition table (identifier 0x1234abcd) and one partition.
std::string makeDosDisk(const palisor::testing::TempDir& dir)
{
    std::vector<unsigned char> disk(4u << 20, 0);
    const unsigned char id[] = {0xcd, 0xab, 0x34, 0x12};
    std::copy(std::begin(id), std::end(id), disk.begin() + 440);
    unsigned char* entry = disk.data() + 446;
    entry[4] = 0x83;
    const uint32_t start = 2048;
    const uint32_t sectors = 4096;
    for (int i = 0; i < 4; ++i) {
        entry[8 + i] = static_cast<unsigned char>(start >> (8 * i));
        entry[12 + i] = static_cast<unsigned char>(sectors >> (8 * i));
    }
    disk[510] = 0x55;
    disk[511] = 0xaa;
    const std::string image = dir / "disk.img";
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
    return image;
}

TEST(DiskProbe, FileSystemTypeUuidAndSizeOfAnImage)
{
    palisor::testing::TempDir dir;
    const std::string image = makeExt4Image(dir);
    std::string type = "stale";
    abu::getFileSystem(image, type);
    EXPECT_EQ(type, "ext4");
    std::string uuid;
    abu::getVolumeName(image, uuid);
    EXPECT_EQ(uuid, kUuid);
    uint64_t size = 0;
    EXPECT_EQ(abu::getBlockDeviceSize(image, size), 0);
    EXPECT_EQ(size, kImageSize);

    const std::string blank = dir / "blank.img";
    std::ofstream(blank).close();
    ASSERT_EQ(::truncate(blank.c_str(), 1 << 20), 0);
    type = "stale";
    abu::getFileSystem(blank, type);
    EXPECT_EQ(type, "");
    uuid = "kept";
    abu::getVolumeName(blank, uuid);
    EXPECT_EQ(uuid, "kept");
}

TEST(DiskProbe, MissingDeviceFailsAndIsLogged)
{
    abu_test::CapturedLog log;
    const std::string missing = "/dev/q1-no-such-device";
    uint64_t size = 7;
    EXPECT_EQ(abu::getBlockDeviceSize(missing, size), -1);
    EXPECT_EQ(size, 7u);
    EXPECT_TRUE(log.contains("failed to get probe from " + missing + "(")) << log.text();
    std::string base = "kept";
    EXPECT_EQ(abu::getBaseBlockDevicePath("q1-no-such-device", base), -1);
    EXPECT_EQ(base, "kept");
    std::string uuid = "kept";
    abu::getVolumeName(missing, uuid);
    EXPECT_EQ(uuid, "kept");
    EXPECT_TRUE(log.contains("Cannot get tags of device " + missing)) << log.text();
    std::string id = "kept";
    EXPECT_EQ(abu::getDiskIdentifier(missing, id), -1);
    EXPECT_EQ(id, "kept");
    EXPECT_TRUE(log.contains("acces device " + missing + " error")) << log.text();
}

TEST(DiskProbe, DiskLabelIdentifier)
{
    abu_test::CapturedLog log;
    palisor::testing::TempDir dir;
    const std::string disk = makeDosDisk(dir);
    const std::string before = palisor::testing::readFile(disk);
    std::string id;
    EXPECT_EQ(abu::getDiskIdentifier(disk, id), 0);
    EXPECT_EQ(id, "0x1234abcd");
    EXPECT_EQ(palisor::testing::readFile(disk), before);

    const std::string unlabelled = makeExt4Image(dir);
    id = "kept";
    EXPECT_EQ(abu::getDiskIdentifier(unlabelled, id), 1);
    EXPECT_EQ(id, "kept");
    EXPECT_TRUE(log.contains(unlabelled + " not found disk label")) << log.text();

    // Names of other kinds ask for "/dev/" itself and give nothing.
    EXPECT_EQ(abu::getDiskUuid("/dev/loop0"), "");
    EXPECT_EQ(abu::getDiskUuid("/dev/sdq9"), "");
}

TEST(DiskProbe, DiskLabelIsReadWithoutWriteAccess)
{
    palisor::testing::TempDir dir;
    const std::string disk = makeDosDisk(dir);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(disk.c_str(), 0444), 0);
    palisor::testing::runAsUnprivileged([&] {
        std::string id;
        EXPECT_EQ(abu::getDiskIdentifier(disk, id), 0);
        EXPECT_EQ(id, "0x1234abcd");
    });
}

TEST(DiskProbe, WholeDiskAndDeviceListOfALoopDevice)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a loop device";
    }
    palisor::testing::TempDir dir;
    const abu_test::LoopDevice loop(makeExt4Image(dir));
    std::string base;
    EXPECT_EQ(abu::getBaseBlockDevicePath(loop.path().substr(5), base), 0);
    EXPECT_EQ(base, loop.path());
    uint64_t size = 0;
    EXPECT_EQ(abu::getBlockDeviceSize(loop.path(), size), 0);
    EXPECT_EQ(size, kImageSize);
    std::string type;
    abu::getFileSystem(loop.path(), type);
    EXPECT_EQ(type, "ext4");

    std::vector<std::string> devices;
    EXPECT_EQ(abu::getFSBlockDevicePath(devices), 0);
    EXPECT_NE(std::find(devices.begin(), devices.end(), loop.path()), devices.end());

    std::string root = "kept";
    EXPECT_EQ(abu::getRootBlockDevice(root), 0);
    if (root != "kept") {
        std::string mount_path;
        EXPECT_EQ(abu::getMountPath(root, mount_path), 0);
        EXPECT_EQ(mount_path, "/");
    }
}

} // namespace
