/*
 * Runs VolumeInfoManager against a simulated host and compares its findings with what sfdisk and
 * blkid report for the same devices. DiskHost supplies disks, file systems and mounts, FakeBin
 * answers for the LVM tools, and the captured log shows why a device was skipped. Each host is
 * fully described before host.run, and the manager is created and initialized inside that call.
 * The last test needs no host: it covers the JSON form of a single VolumeInfo.
 */
#include <Volume-Info-Manager/platform/linux/volume-info-manager.h>

#include <agent-backup-utils/platform/linux/disk-util.h>
#include <agent-backup-utils/utils/log.h>
#include <agent-backup-utils/utils/utils.h>

#include <palisor/testing/captured_log.h>
#include <palisor/testing/command.h>
#include <palisor/testing/disk_host.h>
#include <palisor/testing/fake_bin.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using palisor::testing::DiskHost;
using palisor::testing::runChecked;
using CapturedLog = palisor::testing::CapturedLog<agentbackuputils::Logger>;

constexpr uint64_t kMiB = 1ull << 20;

// What sfdisk says about one partition of a disk.
struct TablePartition {
    // Offset and length are in bytes, already multiplied by the sector size, so they compare
    // directly with VolumeInfo.
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string type;
    bool bootable = false;
};

// The partitions of the disk by device path, from `sfdisk --json`.
std::map<std::string, TablePartition> sfdiskPartitions(const std::string& disk)
{
    const Json::Value json = agentbackuputils::JsonUtils::FromString(runChecked({"sfdisk", "--json", disk}));
    const Json::Value& table = json["partitiontable"];
    // sfdisk gives start and size in sectors. With 512-byte sectors, a start of 2048 becomes
    // 1048576 bytes.
    const uint64_t sector = table["sectorsize"].asUInt64();
    std::map<std::string, TablePartition> partitions;
    for (const Json::Value& entry : table["partitions"]) {
        // An entry without a "bootable" member reads as a null value, whose asBool is false.
        partitions[entry["node"].asString()] = {entry["start"].asUInt64() * sector, entry["size"].asUInt64() * sector,
                                                entry["type"].asString(), entry["bootable"].asBool()};
    }
    return partitions;
}

// The tags blkid finds on the device ("TYPE", "UUID", ...).
std::map<std::string, std::string> blkidTags(const std::string& device)
{
    // Pointing the cache at /dev/null makes blkid probe the device itself, so tags from before a
    // format cannot appear. The exit status is ignored because a device without tags makes blkid
    // fail; the result is then an empty map.
    const palisor::testing::CommandOutput out =
        palisor::testing::runCommand({"blkid", "-c", "/dev/null", "-o", "export", device});
    std::map<std::string, std::string> tags;
    std::istringstream lines(out.out);
    std::string line;
    while (std::getline(lines, line)) {
        // Splitting at the first equals sign keeps later ones as part of the value, and lines
        // without one are dropped.
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            tags[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return tags;
}

// Returns the first match or nullptr. The pointer refers into the given vector, so it must not
// outlive that vector or a change to it.
const VolumeInfo* find(const std::vector<VolumeInfo>& volumes, const std::string& device)
{
    for (const VolumeInfo& volume : volumes) {
        if (volume.device_name == device) {
            return &volume;
        }
    }
    return nullptr;
}

// Keeps the order of the list, so comparing the result checks the order as well as the members.
std::vector<std::string> devicesOf(const std::vector<VolumeInfo>& volumes)
{
    std::vector<std::string> devices;
    for (const VolumeInfo& volume : volumes) {
        devices.push_back(volume.device_name);
    }
    return devices;
}

// Two logical volumes of one group. The test host creates a device only for "root", so "gone"
// stands for a volume that LVM reports but that has no node.
constexpr const char* kLvsReport =
    R"({"report": [{"lv": [{"lv_name":"root", "lv_uuid":"lv-root", "lv_size":"8388608", "vg_name":"vg0"},
                           {"lv_name":"gone", "lv_uuid":"lv-gone", "lv_size":"8388608", "vg_name":"vg0"}]}]})";

// Gives each test a captured log and LVM tools that report one group, vg0, with one physical
// volume and the two logical volumes above. Without root the tests are skipped in SetUp, before
// their bodies try to build a host.
class VolumeDiscoveryTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for loop devices and a private mount namespace";
        }
        ASSERT_TRUE(log.ready());
        lvm.answer(
            "vgs", 0,
            R"({"report": [{"vg": [{"vg_name":"vg0", "vg_uuid":"vg-0", "vg_extent_size":"4194304", "vg_mda_size":"1044480", "vg_size":"16777216"}]}]})");
        lvm.answer(
            "pvs", 0,
            R"({"report": [{"pv": [{"pv_name":"/dev/sdz", "pv_uuid":"pv-z", "pv_size":"16777216", "vg_name":"vg0"}]}]})");
        lvm.answer("lvs", 0, kLvsReport);
    }

    CapturedLog log;
    palisor::testing::FakeBin lvm{{"vgs", "pvs", "lvs", "vgcfgbackup"}};
};

// A BIOS host: a GPT system disk, a DOS data disk with a logical partition, an unreadable disk,
// a USB disk, a mounted whole-disk file system, a blank disk and one logical volume.
TEST_F(VolumeDiscoveryTest, DisksPartitionsWholeDiskVolumesAndLogicalVolumes)
{
    // The partition scripts are sfdisk input, one partition per line as start, size, type and boot
    // flag. An empty start means the next free place, and an empty size takes all that is left.
    DiskHost host;
    host.addDisk("sda", 360 * kMiB, "label: gpt\n,8M,U\n,16M,L\n,300M,L\n,8M,S\n");
    host.format("sda1", {"mkfs.vfat"});
    host.format("sda2", {"mkfs.ext4", "-q", "-F"});
    host.format("sda3", {"mkfs.xfs", "-q", "-f"});
    host.format("sda4", {"mkswap"});
    // The second line makes the extended partition, so the third becomes a logical one. Logical
    // partitions are numbered from 5, which is why the next file system goes to sdb5 and there is
    // no sdb3.
    host.addDisk("sdb", 340 * kMiB, "label: dos\n,16M,L,*\n,,E\n,300M,L\n");
    host.format("sdb1", {"mkfs.ext4", "-q", "-F"});
    host.format("sdb5", {"mkfs.xfs", "-q", "-f"});
    host.addUnreadableDisk("sde");
    host.addDisk("sdf", 16 * kMiB, "label: gpt\n,8M,L\n");
    host.attachByUsb("sdf");
    host.addDisk("sdc", 16 * kMiB);
    host.format("sdc", {"mkfs.ext4", "-q", "-F"});
    host.addDisk("sdd", 8 * kMiB);
    host.addLogicalVolume("vg0", "root", 8 * kMiB);
    host.format("vg0/root", {"mkfs.ext4", "-q", "-F"});
    host.mountAt("sda2", "/", "ext4");
    host.mountAt("sda3", "/data", "xfs");
    host.mountAt("sdc", "/backup", "ext4");
    // A loop device listed among the partitions has to be skipped with one log line, which is
    // counted further down.
    host.addPartitionsLine("   7        0     102400 loop0");
    // Read in 4095-character pieces, its tail would look like a disk of its own.
    host.addPartitionsLine(std::string(4100, ' ') + " 8 112 1024 sdh");

    // Fatal assertions in this lambda return from the lambda only, so nothing that depends on them
    // may follow host.run.
    host.run([&] {
        VolumeInfoManager manager;
        ASSERT_EQ(manager.initialize(), 0);
        // The system disk carries a GPT, yet the answer is true: it follows the firmware, and this
        // host was not set to EFI. The UEFI test below gets false.
        EXPECT_TRUE(manager.isSystemMbr());
        EXPECT_EQ(manager.getErrorDisks(), std::vector<std::string>{"/dev/sde"});

        const std::vector<VolumeInfo> basic = manager.getSimpleVolumes();
        // The unreadable sde, the USB disk sdf and the loop device are absent, and the logical
        // volume is reported separately as a dynamic volume. The extended partition sdb2 is still
        // present because no filter has run yet.
        EXPECT_EQ(devicesOf(basic),
                  (std::vector<std::string>{"/dev/sda1", "/dev/sda2", "/dev/sda3", "/dev/sda4", "/dev/sdb1",
                                            "/dev/sdb2", "/dev/sdb5", "/dev/sdc", "/dev/sdd"}));

        // Partitions against sfdisk and blkid.
        struct Expected {
            const char* device;
            int disk;
            int number;
            int attribute;
            const char* mount;
            bool primary;
            bool mbr;
        };
        // The system attribute is expected on the EFI partition, the root mount, the swap
        // partition and the bootable DOS partition. Only sdb1 is primary: GPT partitions do not
        // count as such, and neither do the extended partition and the logical one inside it.
        const Expected partitions[] = {
            {"/dev/sda1", 0, 1, VOLUME_ATTRIBUTE_SYSTEM | VOLUME_ATTRIBUTE_EFI, "", false, false},
            {"/dev/sda2", 0, 2, VOLUME_ATTRIBUTE_SYSTEM, "/", false, false},
            {"/dev/sda3", 0, 3, 0, "/data", false, false},
            {"/dev/sda4", 0, 4, VOLUME_ATTRIBUTE_SYSTEM, "", false, false},
            {"/dev/sdb1", 1, 1, VOLUME_ATTRIBUTE_SYSTEM, "", true, true},
            {"/dev/sdb2", 1, 2, VOLUME_ATTRIBUTE_CONTAINER, "", false, true},
            {"/dev/sdb5", 1, 5, 0, "", false, true},
        };
        std::map<std::string, TablePartition> table = sfdiskPartitions("/dev/sda");
        // The merge moves in every entry whose key is not there yet. Device paths of different
        // disks cannot collide, so the table ends up with both disks complete.
        table.merge(sfdiskPartitions("/dev/sdb"));
        for (const Expected& e : partitions) {
            SCOPED_TRACE(e.device);
            const VolumeInfo* volume = find(basic, e.device);
            ASSERT_NE(volume, nullptr);
            const TablePartition& entry = table.at(e.device);
            const std::map<std::string, std::string> tags = blkidTags(e.device);
            // A partition without a file system, such as the extended one, has no TYPE tag and is
            // expected to report an empty type.
            const std::string type = tags.count("TYPE") ? tags.at("TYPE") : "";
            EXPECT_EQ(volume->offset, entry.offset);
            EXPECT_EQ(volume->length, entry.length);
            EXPECT_EQ(volume->file_system, type);
            // The volume name is the file system UUID, but only for a supported type or vfat. For
            // other types the name must be empty even where blkid does find a UUID.
            const bool named = agentbackuputils::isSupportFileSystem(type) || type == "vfat";
            EXPECT_EQ(volume->volume_name, named ? tags.at("UUID") : "");
            EXPECT_EQ(volume->disk_number, e.disk);
            EXPECT_EQ(volume->partition_number, e.number);
            EXPECT_EQ(volume->attribute, e.attribute);
            EXPECT_EQ(volume->mount_path, e.mount);
            // The alias is the mount path when there is one and the device path otherwise: "/data"
            // for sda3, "/dev/sdb5" for sdb5.
            EXPECT_EQ(volume->alias_name, *e.mount ? e.mount : e.device);
            EXPECT_EQ(volume->is_primary_partition, e.primary);
            EXPECT_EQ(volume->is_mbr, e.mbr);
            EXPECT_EQ(volume->bytes_per_sector, 512);
            // On the DOS disk the system attribute has to agree with the boot flag. For GPT
            // partitions the left side is false, so sfdisk must report no flag there either.
            EXPECT_EQ((volume->attribute & VOLUME_ATTRIBUTE_SYSTEM) != 0 && e.mbr, entry.bootable);
        }
        // Type 5 is the DOS code for an extended partition, which confirms that the container
        // expected above really is one.
        EXPECT_EQ(table.at("/dev/sdb2").type, "5");
        EXPECT_EQ(find(basic, "/dev/sda4")->file_system, "swap");

        // Whole-disk volumes: the mounted ext4 and the blank disk; the unreadable and USB disks
        // use no number.
        const VolumeInfo* whole = find(basic, "/dev/sdc");
        ASSERT_NE(whole, nullptr);
        // sde and sdf were added before sdc, but the numbers run on from sdb's 1 to 2.
        EXPECT_EQ(whole->disk_number, 2);
        // A disk without a partition table is presented as one partition, number 1 at offset 0,
        // and counts as MBR.
        EXPECT_EQ(whole->partition_number, 1);
        EXPECT_EQ(whole->offset, 0u);
        EXPECT_EQ(whole->length, 16 * kMiB);
        EXPECT_EQ(whole->file_system, "ext4");
        EXPECT_EQ(whole->volume_name, blkidTags("/dev/sdc").at("UUID"));
        EXPECT_EQ(whole->alias_name, "/backup");
        EXPECT_TRUE(whole->is_mbr);
        const VolumeInfo* blank = find(basic, "/dev/sdd");
        ASSERT_NE(blank, nullptr);
        EXPECT_EQ(blank->disk_number, 3);
        EXPECT_EQ(blank->partition_number, 1);
        EXPECT_EQ(blank->length, 8 * kMiB);
        EXPECT_EQ(blank->file_system, "");
        EXPECT_EQ(blank->volume_name, "");
        EXPECT_EQ(blank->mount_path, "");
        EXPECT_EQ(blank->alias_name, "/dev/sdd");

        // The logical volume; the one without a device node is left out.
        const std::vector<VolumeInfo> dynamic = manager.getDynamicVolumes();
        ASSERT_EQ(dynamic.size(), 1u);
        EXPECT_EQ(dynamic[0].device_name, "/dev/vg0/root");
        // A logical volume belongs to no single disk or partition, so both numbers stay at -1, the
        // default of a VolumeInfo.
        EXPECT_EQ(dynamic[0].disk_number, -1);
        EXPECT_EQ(dynamic[0].partition_number, -1);
        EXPECT_TRUE(dynamic[0].is_mbr);
        EXPECT_EQ(dynamic[0].length, 8 * kMiB);
        EXPECT_EQ(dynamic[0].file_system, "ext4");
        EXPECT_EQ(dynamic[0].volume_name, blkidTags("/dev/vg0/root").at("UUID"));
        const VolumeGroupList groups = manager.getVolumeGroupList();
        ASSERT_EQ(groups.getList().size(), 1u);
        // Unlike the dynamic volumes, the group list keeps both logical volumes. The one without a
        // node just has no file system.
        EXPECT_EQ(groups.getList()[0].lv_list[0].file_system, "ext4");
        EXPECT_EQ(groups.getList()[0].lv_list[1].file_system, "");
        EXPECT_TRUE(log.contains("Device /dev/vg0/gone might not be user create lvm volume"));
        EXPECT_TRUE(log.contains("device /dev/sdf is removable, skip"));
        const std::string text = log.text();
        // The pattern also fixes the shape of a log line: level, two bracketed fields and a braced
        // one before the message. Counting the matches shows that the loop device was reported
        // once, not merely at least once.
        const std::regex loopLine(R"(\[INFO\]\[[^\]]+\]\([^)]+\)\{[^}]*\} device /dev/loop0 is a loop device, skip)");
        EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), loopLine), std::sregex_iterator()), 1)
            << text;

        // The layout groups copies by disk; the filter moves unsupported volumes out of the basic list only.
        const DiskLayout layout = manager.getDiskLayout();
        // The keys are the disk numbers 0 to 3, so the skipped disks have no entry and the logical
        // volume adds none.
        ASSERT_EQ(layout.size(), 4u);
        EXPECT_EQ(devicesOf(layout.at(1)), (std::vector<std::string>{"/dev/sdb1", "/dev/sdb2", "/dev/sdb5"}));
        EXPECT_EQ(devicesOf(layout.at(3)), std::vector<std::string>{"/dev/sdd"});
        // Even a default filter drops volumes without a usable file system, here the extended
        // partition and the blank disk. The vfat and swap partitions stay.
        EXPECT_EQ(manager.applyDiskFilter(DiskFilter()), 0);
        EXPECT_EQ(devicesOf(manager.getSimpleVolumes()),
                  (std::vector<std::string>{"/dev/sda1", "/dev/sda2", "/dev/sda3", "/dev/sda4", "/dev/sdb1",
                                            "/dev/sdb5", "/dev/sdc"}));
        const std::vector<VolumeInfo> excluded = manager.getExcludesVolumes();
        EXPECT_EQ(devicesOf(excluded), (std::vector<std::string>{"/dev/sdb2", "/dev/sdd"}));
        for (const VolumeInfo& volume : excluded) {
            EXPECT_TRUE(volume.is_excluded);
            EXPECT_EQ(volume.exclude_reason, ExcludeReason::UNSUPPORTED_FS);
        }
        // The layout still holds the blank disk, unmarked, although the same volume was just
        // excluded from the basic list.
        EXPECT_FALSE(manager.getDiskLayout().at(3)[0].is_excluded);

        EXPECT_EQ(devicesOf(manager.getMountedVolumes()),
                  (std::vector<std::string>{"/dev/sda2", "/dev/sda3", "/dev/sdc"}));
        // The lookup goes from file system UUID to alias. The list in basic was copied before the
        // filter ran, so it still serves for finding the UUID. An unknown name gives an empty
        // string.
        EXPECT_EQ(manager.getVolumeAliasByName(find(basic, "/dev/sda3")->volume_name), "/data");
        EXPECT_EQ(manager.getVolumeAliasByName("no-such-uuid"), "");
    });
}

// A UEFI host whose partitions are numbered against their order on the disk.
TEST_F(VolumeDiscoveryTest, EfiHostAndLayoutInDiskOrder)
{
    DiskHost host;
    // The first script line becomes vda1 at sector 20480 (10 MiB) and the second vda2 at sector
    // 2048 (1 MiB), so number order and disk order are opposite.
    host.addDisk("vda", 16 * kMiB, "label: gpt\nstart=20480, size=8192, type=L\nstart=2048, size=8192, type=L\n");
    host.setEfi(true);
    host.run([] {
        VolumeInfoManager manager;
        ASSERT_EQ(manager.initialize(), 0);
        EXPECT_FALSE(manager.isSystemMbr());
        // The simple list follows the partition numbers, whereas the layout sorts by offset and
        // puts vda2 first.
        EXPECT_EQ(devicesOf(manager.getSimpleVolumes()), (std::vector<std::string>{"/dev/vda1", "/dev/vda2"}));
        EXPECT_EQ(devicesOf(manager.getDiskLayout().at(0)), (std::vector<std::string>{"/dev/vda2", "/dev/vda1"}));
    });
}

TEST(VolumeInfoJson, DefaultRecordAndLenientReading)
{
    const Json::Value json = VolumeInfo().toJson();
    // Offset and length are written as decimal strings, which keeps 64-bit values exact for
    // readers that hold numbers as doubles.
    EXPECT_EQ(json["offset"], "0");
    EXPECT_EQ(json["length"], "0");
    EXPECT_EQ(json["disk_number"], -1);
    EXPECT_EQ(json["partition_number"], -1);
    // The is_mbr flag is not part of the JSON, so a record read back has it false whatever the
    // writer held. The round trip below shows this with a true value.
    EXPECT_FALSE(json.isMember("is_mbr"));

    VolumeInfo volume;
    volume.attribute = VOLUME_ATTRIBUTE_SYSTEM | VOLUME_ATTRIBUTE_EFI;
    volume.is_mbr = true;
    volume.device_name = "/dev/sda1";
    // The largest 64-bit value, 2^64 - 1, has to survive the round trip.
    volume.offset = 18446744073709551615ull;
    volume.length = 1048576;
    volume.sectors_per_cluster = 8;
    volume.exclude_reason = ExcludeReason::UNSUPPORTED_FS;
    VolumeInfo back;
    back.fromJson(volume.toJson());
    // Comparing the JSON forms covers the written fields only, which is why the lost is_mbr does
    // not break the equality.
    EXPECT_EQ(back.toJson(), volume.toJson());
    EXPECT_FALSE(back.is_mbr);

    Json::Value loose = volume.toJson();
    // Reading converts between booleans and integers: 1 becomes true, and true becomes disk number
    // 1.
    loose["is_primary_partition"] = 1;
    loose["disk_number"] = true;
    // Text that is not entirely a number gives 0, not the leading 12.
    loose["offset"] = "12x";
    loose.removeMember("sectors_per_cluster");
    VolumeInfo read;
    // A member missing from the JSON leaves the field as it was, so the 4 set here must remain and
    // not turn into a default.
    read.sectors_per_cluster = 4;
    read.fromJson(loose);
    EXPECT_TRUE(read.is_primary_partition);
    EXPECT_EQ(read.disk_number, 1);
    EXPECT_EQ(read.offset, 0u);
    EXPECT_EQ(read.sectors_per_cluster, 4);
}

} // namespace
