/*
 * Checks the functions that turn image names into records and back, and those that turn Linux
 * device paths into image names. Windows names are parsed into an ImageNameInfo and rebuilt from
 * it, and refused names must leave the record untouched. Mac names give an id and a sequence
 * number. Logical volume paths are resolved against a list of volume groups, and failed lookups
 * are checked through the captured log as well as the result.
 */
#include <Volume-Info-Manager/object-identifier.h>
#include <Volume-Info-Manager/platform/linux/disk-util.h>

#include <agent-backup-utils/utils/log.h>

#include <palisor/testing/captured_log.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One name with the fields expected from it. The rebuilt name can differ from the parsed one,
// since the path in front and some spellings are not reproduced.
struct NameCase {
    const char* name;
    ImageType type;
    const char* account;
    const char* device;
    const char* data;
    const char* disk;
    const char* offset;
    const char* volume;
    const char* index;
    const char* seq;
    const char* rebuilt; // getWinImageName of the parsed record
};

TEST(ImageNaming, ParsesBothFormsAndBuildsThemBack)
{
    // Rebuilding normalises names: "12/d/u/0_{7}" loses its path and gains ".img", "V(x)_{0}.img"
    // parses sequence 0 but is rebuilt without it, and "D(a b)Ximg" shows that the character
    // before "img" need not be a dot.
    const NameCase cases[] = {
        {"D(ab)O(1048576)V(cd)S(0)_{2}.img", VOL_BASED, "", "", "", "ab", "1048576", "cd", "0", "2",
         "D(ab)O(1048576)V(cd)S(0)_{2}.img"},
        {"7/dev-1/data-2/V(cd).img", VOL_BASED, "7", "dev-1", "data-2", "", "", "cd", "", "", "V(cd).img"},
        {"ab__|__3_{5}.img", DISK_BASED, "", "", "", "ab", "", "", "3", "5", "ab__|__3_{5}.img"},
        {"3.img", DISK_BASED, "", "", "", "", "", "", "3", "", "3.img"},
        {"12/d/u/0_{7}", DISK_BASED, "12", "d", "u", "", "", "", "0", "7", "0_{7}.img"},
        {".img", VOL_BASED, "", "", "", "", "", "", "", "", ""},
        {"7/dev-1/data-2/", VOL_BASED, "7", "dev-1", "data-2", "", "", "", "", "", ""},
        {"V(x)_{0}.img", VOL_BASED, "", "", "", "", "", "x", "", "0", "V(x).img"},
        {"D(a b)Ximg", VOL_BASED, "", "", "", "a b", "", "", "", "", "D(a b).img"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImageNameInfo info;
        // Starts with the opposite type, so a parser that leaves the type unset fails the check.
        info.type = c.type == VOL_BASED ? DISK_BASED : VOL_BASED;
        ASSERT_TRUE(parseWinObjectPath(c.name, info));
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.main_account_id, c.account);
        EXPECT_EQ(info.device_identifier, c.device);
        EXPECT_EQ(info.data_uuid, c.data);
        EXPECT_EQ(info.disk_uuid, c.disk);
        EXPECT_EQ(info.offset, c.offset);
        EXPECT_EQ(info.volume_uuid, c.volume);
        EXPECT_EQ(info.disk_index, c.index);
        EXPECT_EQ(info.image_seq, c.seq);
        EXPECT_EQ(getWinImageName(info), c.rebuilt);
    }
}

TEST(ImageNaming, RefusedNamesLeaveTheRecordAlone)
{
    const std::string long_name = "D(" + std::string(100000, 'a') + ").img";
    // "D(", ")" and ".img" take 7 characters, so this name is exactly 1024 long, a length that is
    // still accepted.
    const std::string at_limit = "D(" + std::string(1024 - 7, 'a') + ").img";
    // Several are near misses of accepted names: a lower-case d, a space before the extension, a
    // path starting with a letter where "12/d/u/0_{7}" has a number, and a "__|__" form without
    // its disk index.
    for (const std::string& name : {std::string(""), std::string("D(ab) .img"), std::string("d(ab).img"),
                                    std::string("x/y/z/3.img"), std::string("ab__|__.img"), long_name}) {
        // Cut to 40 characters because one of the names is over 100000 long.
        SCOPED_TRACE(name.substr(0, 40));
        ImageNameInfo info;
        // Preset values reveal a parser that fills in part of the record before refusing the name.
        info.disk_uuid = "kept";
        info.type = DISK_BASED;
        EXPECT_FALSE(parseWinObjectPath(name, info));
        EXPECT_EQ(info.disk_uuid, "kept");
        EXPECT_EQ(info.type, DISK_BASED);
    }
    ImageNameInfo info;
    ASSERT_TRUE(parseWinObjectPath(at_limit, info));
    EXPECT_EQ(info.disk_uuid.size(), 1024u - 7);
}

TEST(ImageNaming, SequenceOfMacNames)
{
    // A missing sequence reads as 0, and only the last group counts, so "a_{1}_{2}.img" keeps
    // "a_{1}" as its id. A sequence too large for an int discards the id as well.
    const struct {
        std::string name;
        std::pair<std::string, int> parsed;
    } cases[] = {
        {"x_{12}.img", {"x", 12}},
        {"x.img", {"x", 0}},
        {"x", {"", 0}},
        {"x_{12345678901234567890}.img", {"", 0}},
        {"a_{1}_{2}.img", {"a_{1}", 2}},
        {std::string(100000, 'x') + ".img", {"", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        EXPECT_EQ(parseMacUuidAndSequence(c.name), c.parsed);
    }
}

TEST(ImageNaming, LogicalVolumeAndBlockDevicePaths)
{
    palisor::testing::CapturedLog<agentbackuputils::Logger> log;
    ASSERT_TRUE(log.ready());
    VolumeGroup vg0;
    vg0.vg_name = "vg0";
    vg0.vg_uuid = "G0";
    // "home" comes second so that its lookup has to go past the first volume.
    vg0.lv_list = {{"root", "L1", "", 0}, {"home", "L2", "", 0}};
    VolumeGroup vg1;
    vg1.vg_name = "vg1";
    vg1.vg_uuid = "G1";
    const std::vector<VolumeGroup> groups = {vg0, vg1};

    // The volume id joins the group's uuid and the logical volume's uuid with an underscore.
    EXPECT_EQ(lvmPathToVolumeUuid("/dev/vg0/home", groups), "G0_L2");
    EXPECT_EQ(lvmPathToImageUuid("/dev/vg0/home", groups), "V(G0_L2)");
    EXPECT_EQ(lvmPathToImageName("/dev/vg0/root", groups), "V(G0_L1).img");
    EXPECT_EQ(lvmPathToImageName("/dev/vg2/root", groups), "");
    EXPECT_TRUE(log.contains("Not found vg or lv, vg: vg2, lv: root"));
    // A device mapper path is not translated: "mapper" is taken as the group and "vg0-root" as the
    // volume, so the lookup fails.
    EXPECT_EQ(lvmPathToImageName("/dev/mapper/vg0-root", groups), "");
    EXPECT_TRUE(log.contains("Not found vg or lv, vg: mapper, lv: vg0-root"));
    // A path with one component after /dev cannot be split into group and volume, which logs a
    // different message from a failed lookup.
    EXPECT_EQ(lvmPathToImageUuid("/dev/sda", groups), "");
    EXPECT_TRUE(log.contains("get vg name and lv name error: sda"));
    EXPECT_EQ(lvmPathToVolumeUuid("/dev", groups), "");

    EXPECT_EQ(volPathToImageName("/dev/sda1"), "sda.img");
    // For NVMe the "p2" partition suffix goes as a whole, while the digits belonging to the disk
    // name stay.
    EXPECT_EQ(volPathToImageName("/dev/nvme0n1p2"), "nvme0n1.img");
    EXPECT_EQ(volPathToImageName("/dev/loop0"), ".img");
}

} // namespace
