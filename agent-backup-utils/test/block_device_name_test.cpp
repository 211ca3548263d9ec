/*
 * Checks both directions of block device naming: splitting a path into disk name, partition number
 * and kind, and building a path from these three parts. A table of paths drives the parser tests,
 * and the assembler is checked directly. In both, -1 stands for "no partition", and an
 * unrecognised kind yields the bare "/dev/".
 */
#include <agent-backup-utils/platform/linux/block-device-name.h>

#include <gtest/gtest.h>

#include <string>

using agentbackuputils::BlockDeviceAssembler;
using agentbackuputils::BlockDeviceParser;
using agentbackuputils::BlockDeviceType;

namespace {

// One path and what the parser must make of it. `device_path` is the path rebuilt from the parsed
// parts, so it can differ from the input.
struct ParseCase {
    std::string path;
    std::string img_name;
    int partition;
    BlockDeviceType type;
    std::string device_path;
};

class BlockDeviceNameParse : public testing::TestWithParam<ParseCase> {};

TEST_P(BlockDeviceNameParse, SplitsDiskNameAndPartition)
{
    const ParseCase& c = GetParam();
    const BlockDeviceParser parser(c.path);
    EXPECT_EQ(parser.getImgName(), c.img_name);
    EXPECT_EQ(parser.getPartitionNum(), c.partition);
    EXPECT_EQ(parser.getDeviceType(), c.type);
    // Only a recognised name without a partition is a disk; an unrecognised one also has partition
    // -1, so the number alone does not decide.
    EXPECT_EQ(parser.isDisk(), c.type != BlockDeviceType::NONE && c.partition == -1);
    EXPECT_EQ(parser.getImgPath(), "/dev/" + c.img_name);
    EXPECT_EQ(parser.getDevicePath(), c.device_path);
}

// The unusual rows fix the edge cases: a trailing "p" without a number means no partition, "px"
// gives partition 0, and a number too large for an int stops at 2147483647. A bare "sdb2" gains
// the "/dev/" prefix. Names are case-sensitive, and unsupported kinds give an empty name.
INSTANTIATE_TEST_SUITE_P(
    Names, BlockDeviceNameParse,
    testing::Values(ParseCase{"/dev/sda", "sda", -1, BlockDeviceType::HD_SD, "/dev/sda"},
                    ParseCase{"/dev/sda1", "sda", 1, BlockDeviceType::HD_SD, "/dev/sda1"},
                    ParseCase{"sdb2", "sdb", 2, BlockDeviceType::HD_SD, "/dev/sdb2"},
                    ParseCase{"/dev/sdc15", "sdc", 15, BlockDeviceType::HD_SD, "/dev/sdc15"},
                    ParseCase{"/dev/xvda3", "xvda", 3, BlockDeviceType::HD_SD, "/dev/xvda3"},
                    ParseCase{"/dev/vdb", "vdb", -1, BlockDeviceType::HD_SD, "/dev/vdb"},
                    ParseCase{"/dev/hdc", "hdc", -1, BlockDeviceType::HD_SD, "/dev/hdc"},
                    ParseCase{"/dev/nvme0n1", "nvme0n1", -1, BlockDeviceType::NVME, "/dev/nvme0n1"},
                    ParseCase{"/dev/nvme0n1p2", "nvme0n1", 2, BlockDeviceType::NVME, "/dev/nvme0n1p2"},
                    ParseCase{"/dev/nvme0n1p", "nvme0n1", -1, BlockDeviceType::NVME, "/dev/nvme0n1"},
                    ParseCase{"/dev/nvme0n1px", "nvme0n1", 0, BlockDeviceType::NVME, "/dev/nvme0n1p0"},
                    ParseCase{"/dev/md127", "md127", -1, BlockDeviceType::MD, "/dev/md127"},
                    ParseCase{"/dev/md0p1", "md0", 1, BlockDeviceType::MD, "/dev/md0p1"},
                    ParseCase{"/dev/sda99999999999", "sda", 2147483647, BlockDeviceType::HD_SD, "/dev/sda2147483647"},
                    ParseCase{"/dev/dm-0", "", -1, BlockDeviceType::NONE, "/dev/"},
                    ParseCase{"/dev/loop0", "", -1, BlockDeviceType::NONE, "/dev/"},
                    ParseCase{"/dev/mmcblk0p1", "", -1, BlockDeviceType::NONE, "/dev/"},
                    ParseCase{"/dev/mapper/vg0-root", "", -1, BlockDeviceType::NONE, "/dev/"},
                    ParseCase{"/dev/SDA", "", -1, BlockDeviceType::NONE, "/dev/"},
                    ParseCase{"", "", -1, BlockDeviceType::NONE, "/dev/"}));

// The kind decides the separator: sdc and 4 join directly to sdc4, while NVMe and MD names end in
// a digit and need a "p", as in md1p3. NONE drops the name and number altogether.
TEST(BlockDeviceAssembler, BuildsThePathOfEachKind)
{
    EXPECT_EQ(BlockDeviceAssembler("sdc", 4, BlockDeviceType::HD_SD).getDevicePath(), "/dev/sdc4");
    EXPECT_EQ(BlockDeviceAssembler("sdc", -1, BlockDeviceType::HD_SD).getDevicePath(), "/dev/sdc");
    EXPECT_EQ(BlockDeviceAssembler("nvme1n1", 1, BlockDeviceType::NVME).getDevicePath(), "/dev/nvme1n1p1");
    EXPECT_EQ(BlockDeviceAssembler("md1", -1, BlockDeviceType::MD).getDevicePath(), "/dev/md1");
    EXPECT_EQ(BlockDeviceAssembler("md1", 3, BlockDeviceType::MD).getDevicePath(), "/dev/md1p3");
    EXPECT_EQ(BlockDeviceAssembler("sda", 1, BlockDeviceType::NONE).getDevicePath(), "/dev/");
}

} // namespace
