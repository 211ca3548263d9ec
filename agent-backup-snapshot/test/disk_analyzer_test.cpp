/*
 * Checks how the analyzer cuts disks and logical volumes into ranges, each becoming an image, and
 * which of them a backup source type uploads. The tests load a volume manager with made-up or
 * discovered volumes, set a length getter, run analyzeDisk on a snapshot info and compare the
 * resulting images with listed ranges. The ranges of a disk join without holes from byte 0 to its
 * length, so gaps and the tail are covered too. The getter has to be set first, because a disk of
 * unknown length yields no images. Tests that need loop devices skip that part without root.
 */
#include <Snapshot/platform/linux/disk-analyzer.h>

#include <agent-backup-utils/platform/linux/block-device-name.h>
#include <agent-backup-utils/platform/linux/disk-util.h>
#include <agent-backup-utils/utils/log.h>

#include <palisor/testing/captured_log.h>
#include <palisor/testing/disk_host.h>
#include <palisor/testing/fake_bin.h>
#include <palisor/testing/loop_device.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using os_linux::DISK_INTERVAL_TYPE_FILE;
using os_linux::DISK_INTERVAL_TYPE_SKIP;
using os_linux::DISK_INTERVAL_TYPE_SNAPSHOT;
using os_linux::DiskIntervalType;
using CapturedLog = palisor::testing::CapturedLog<agentbackuputils::Logger>;

constexpr uint64_t kMiB = 1048576;
// Swap is split after its first page, so the expected offsets follow the page size of the running
// machine instead of a fixed 4096.
const uint64_t kPage = static_cast<uint64_t>(::getpagesize());

// The alias falls back to the device when there is no mount path. Swap or a system path sets the
// lowest attribute bit on top of the caller's flags, so plain swap gets attribute 1.
VolumeInfo volume(const std::string& device, uint64_t offset, uint64_t length, const std::string& file_system,
                  const std::string& mount_path, const std::string& uuid, int attribute = 0)
{
    VolumeInfo v;
    v.device_name = device;
    v.offset = offset;
    v.length = length;
    v.file_system = file_system;
    v.mount_path = mount_path;
    v.alias_name = mount_path.empty() ? device : mount_path;
    v.volume_name = uuid;
    v.attribute = attribute | (file_system == "swap" || agentbackuputils::isSystemPath(mount_path) ? 1 : 0);
    return v;
}

// The name the analyzer gives a range of a physical disk without a readable label id.
std::string name(uint64_t offset, const std::string& uuid, int disk)
{
    return "O(" + std::to_string(offset) + ")" + (uuid.empty() ? "" : "V(" + uuid + ")") + "S(" + std::to_string(disk) +
           ").img";
}

// One expected image. The end is exclusive, so the length is end - start, and disk_number is -1
// for a logical volume.
struct Row {
    std::string image_name;
    int64_t disk_number;
    uint64_t start;
    uint64_t end;
    DiskIntervalType type;
    std::string file_system;
};

// Devices that no machine running the tests has, so that no disk label is read.
const std::string kGpt = "/dev/sdy";
const std::string kMbr = "/dev/sdz";

// A GPT disk 0 (EFI, "/" behind a 1-byte and a 1 MiB gap, "/data" behind a 1 MiB gap, swap), an
// MBR disk 1 (an unmounted partition at sector 63, an extended partition holding "/home"), a disk
// 2 whose length cannot be read, and two logical volumes ("/srv" and swap).
class DiskAnalyzerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log.ready());
        DiskLayout layout;
        // Sets up gaps of different sizes. Partition 1 ends at 9 MiB and partition 2 starts at 10
        // MiB + 1, which leaves 1 MiB + 1 byte. Partition 3 follows after exactly 1 MiB, and swap
        // starts at the very byte where partition 3 ends, 51 MiB + 1, so no gap image comes
        // between them.
        layout[0] = {
            volume(kGpt + "1", kMiB, 8 * kMiB, "vfat", "", "EFI", VOLUME_ATTRIBUTE_SYSTEM | VOLUME_ATTRIBUTE_EFI),
            volume(kGpt + "2", 10 * kMiB + 1, 20 * kMiB, "ext4", "/", "ROOT"),
            volume(kGpt + "3", 31 * kMiB + 1, 20 * kMiB, "xfs", "/data", "DATA"),
            volume(kGpt + "4", 51 * kMiB + 1, 8 * kMiB, "swap", "", "")};
        // The extended partition runs from 16 MiB to 64 MiB, the end of the disk, and partition 5
        // lies inside it. As a container it gets no image of its own; the space around partition 5
        // is listed as gaps.
        layout[1] = {volume(kMbr + "1", 63 * 512, 10 * kMiB, "ext4", "", "Z1"),
                     volume(kMbr + "2", 16 * kMiB, 48 * kMiB, "", "", "", VOLUME_ATTRIBUTE_CONTAINER),
                     volume(kMbr + "5", 17 * kMiB, 8 * kMiB, "xfs", "/home", "Z5")};
        for (VolumeInfo& v : layout[1]) {
            v.is_mbr = true;
        }
        layout[2] = {volume("/dev/sdx1", kMiB, kMiB, "ext4", "/opt", "X")};
        manager.setDiskLayout(layout);
        // These volumes and the group's entries below have to agree by name: /dev/vg0/root is
        // "root" in "vg0". The image name is then built from the group and volume uuids, G0_L1,
        // and not from the "R" given here.
        manager.setDynamicVolumes({volume("/dev/vg0/root", 0, 16 * kMiB, "ext4", "/srv", "R"),
                                   volume("/dev/vg0/swap", 0, 8 * kMiB, "swap", "", "")});
        VolumeGroup vg0;
        vg0.vg_name = "vg0";
        vg0.vg_uuid = "G0";
        vg0.lv_list = {{"root", "L1", "ext4", 16 * kMiB}, {"swap", "L2", "swap", 8 * kMiB}};
        manager.setVolumeGroupList({vg0});
    }

    std::vector<os_linux::DiskImage> analyze(snapshot::BackupSourceType source, const std::vector<std::string>& custom)
    {
        Snapshot::Task task;
        task.source_type = source;
        task.custom_volume = custom;
        const std::unique_ptr<Snapshot::DiskAnalyzer> analyzer = Snapshot::createDiskAnalyzer(manager, task);
        // Keyed by the first partition of each disk, the device with which the analyzer asks for
        // the length of the whole disk. /dev/sdx1 is not in the map, so disk 2 gets -1 and
        // contributes no image.
        analyzer->setDiskLengthGetter([](const std::string& device, uint64_t& length) {
            const std::map<std::string, uint64_t> lengths = {{kGpt + "1", 100 * kMiB}, {kMbr + "1", 64 * kMiB}};
            const auto it = lengths.find(device);
            if (it == lengths.end()) {
                return -1;
            }
            length = it->second;
            return 0;
        });
        common::SnapshotInfo info;
        analyzer->analyzeDisk(manager, info);
        return {info.m_snapshot_info.disk_images().begin(), info.m_snapshot_info.disk_images().end()};
    }

    // Every image in final order, as a bare-metal run lays them out.
    static std::vector<Row> layout()
    {
        const uint64_t swap = 51 * kMiB + 1;
        // Sector 63 is byte 32256, so this partition ends at 10 MiB + 32256. The gap from there to
        // 16 MiB is cut at 15 MiB.
        const uint64_t sdz1_end = 63 * 512 + 10 * kMiB;
        // When a gap or tail is longer than 1 MiB, its last 1 MiB is an image of its own. Before
        // ROOT, the gap from 9 MiB to 10 MiB + 1 is cut at 9 MiB + 1; the tail of disk 0, from 59
        // MiB + 1 to 100 MiB, is cut at 99 MiB. The gap of exactly 1 MiB before DATA stays whole.
        // Logical volumes come last, with swap ahead of the other one although the manager lists
        // it second.
        return {
            {name(0, "", 0), 0, 0, kMiB, DISK_INTERVAL_TYPE_FILE, ""},
            {name(kMiB, "EFI", 0), 0, kMiB, 9 * kMiB, DISK_INTERVAL_TYPE_SNAPSHOT, "vfat"},
            {name(9 * kMiB, "", 0), 0, 9 * kMiB, 9 * kMiB + 1, DISK_INTERVAL_TYPE_FILE, ""},
            {name(9 * kMiB + 1, "", 0), 0, 9 * kMiB + 1, 10 * kMiB + 1, DISK_INTERVAL_TYPE_FILE, ""},
            {name(10 * kMiB + 1, "ROOT", 0), 0, 10 * kMiB + 1, 30 * kMiB + 1, DISK_INTERVAL_TYPE_SNAPSHOT, "ext4"},
            {name(30 * kMiB + 1, "", 0), 0, 30 * kMiB + 1, 31 * kMiB + 1, DISK_INTERVAL_TYPE_FILE, ""},
            {name(31 * kMiB + 1, "DATA", 0), 0, 31 * kMiB + 1, 51 * kMiB + 1, DISK_INTERVAL_TYPE_SNAPSHOT, "xfs"},
            {name(swap, "", 0), 0, swap, swap + kPage, DISK_INTERVAL_TYPE_FILE, "swap_partition_header"},
            {name(swap + kPage, "", 0), 0, swap + kPage, 59 * kMiB + 1, DISK_INTERVAL_TYPE_FILE, "swap_partition_body"},
            {name(59 * kMiB + 1, "", 0), 0, 59 * kMiB + 1, 99 * kMiB, DISK_INTERVAL_TYPE_FILE, ""},
            {name(99 * kMiB, "", 0), 0, 99 * kMiB, 100 * kMiB, DISK_INTERVAL_TYPE_FILE, ""},
            {name(0, "", 1), 1, 0, 63 * 512, DISK_INTERVAL_TYPE_FILE, ""},
            {name(63 * 512, "Z1", 1), 1, 63 * 512, sdz1_end, DISK_INTERVAL_TYPE_SNAPSHOT, "ext4"},
            {name(sdz1_end, "", 1), 1, sdz1_end, 15 * kMiB, DISK_INTERVAL_TYPE_FILE, ""},
            {name(15 * kMiB, "", 1), 1, 15 * kMiB, 16 * kMiB, DISK_INTERVAL_TYPE_FILE, ""},
            {name(16 * kMiB, "", 1), 1, 16 * kMiB, 17 * kMiB, DISK_INTERVAL_TYPE_FILE, ""},
            {name(17 * kMiB, "Z5", 1), 1, 17 * kMiB, 25 * kMiB, DISK_INTERVAL_TYPE_SNAPSHOT, "xfs"},
            {name(25 * kMiB, "", 1), 1, 25 * kMiB, 63 * kMiB, DISK_INTERVAL_TYPE_FILE, ""},
            {name(63 * kMiB, "", 1), 1, 63 * kMiB, 64 * kMiB, DISK_INTERVAL_TYPE_FILE, ""},
            {"O(0)V(G0_L2).img", -1, 0, kPage, DISK_INTERVAL_TYPE_FILE, "swap_partition_header"},
            {"O(" + std::to_string(kPage) + ")V(G0_L2).img", -1, kPage, 8 * kMiB, DISK_INTERVAL_TYPE_FILE,
             "swap_partition_body"},
            {"V(G0_L1).img", -1, 0, 16 * kMiB, DISK_INTERVAL_TYPE_SNAPSHOT, "ext4"},
        };
    }

    CapturedLog log;
    VolumeInfoManager manager;
};

TEST_F(DiskAnalyzerTest, IntervalsNamesAndUploadsPerSourceType)
{
    // All eight ranges of disk 1. Neither of the two restricted runs selects a volume there, and
    // the gaps are skipped with the partitions, whereas disk 0 holds a selected volume in both
    // runs and keeps its gaps.
    const std::set<std::string> disk1 = {
        name(0, "", 1),         name(63 * 512, "Z1", 1), name(63 * 512 + 10 * kMiB, "", 1),
        name(15 * kMiB, "", 1), name(16 * kMiB, "", 1),  name(17 * kMiB, "Z5", 1),
        name(25 * kMiB, "", 1), name(63 * kMiB, "", 1)};
    const std::string lv_swap_header = "O(0)V(G0_L2).img";
    const std::string lv_swap_body = "O(" + std::to_string(kPage) + ")V(G0_L2).img";
    // Swap differs by place: on disk 0 it is uploaded in all three runs, while the logical swap
    // volume is skipped in the custom run.
    struct Case {
        snapshot::BackupSourceType source;
        std::vector<std::string> custom;
        std::set<std::string> skipped; // SKIP and no upload; every other image keeps its type and is uploaded
    } cases[] = {
        {snapshot::BACKUP_SOURCE_BAREMETAL, {}, {}},
        {snapshot::BACKUP_SOURCE_SYSVOL, {}, {name(31 * kMiB + 1, "DATA", 0), "V(G0_L1).img"}},
        {snapshot::BACKUP_SOURCE_CUSVOL,
         {"/data"},
         {name(10 * kMiB + 1, "ROOT", 0), "V(G0_L1).img", lv_swap_header, lv_swap_body}},
    };
    cases[1].skipped.insert(disk1.begin(), disk1.end());
    cases[2].skipped.insert(disk1.begin(), disk1.end());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // gtest has already run SetUp once. Calling it again loads the same volumes anew before
        // each case, so nothing an earlier analysis did to the manager carries over.
        SetUp();
        const std::vector<os_linux::DiskImage> images = analyze(c.source, c.custom);
        const std::vector<Row> rows = layout();
        ASSERT_EQ(images.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            const os_linux::DiskImage& image = images[i];
            SCOPED_TRACE(row.image_name);
            EXPECT_EQ(image.image_name(), row.image_name);
            EXPECT_EQ(image.disk_number(), row.disk_number);
            ASSERT_EQ(image.intervals_size(), 1);
            const os_linux::DiskInterval& interval = image.intervals(0);
            EXPECT_EQ(interval.disk_start(), row.start);
            EXPECT_EQ(interval.disk_end(), row.end);
            // Source offsets count from the start of the range, while the destination repeats the
            // position on the disk. ROOT lies at 10 MiB + 1 to 30 MiB + 1 and so has a source of 0
            // to 20 MiB.
            EXPECT_EQ(interval.source_start(), 0u);
            EXPECT_EQ(interval.source_end(), row.end - row.start);
            EXPECT_EQ(interval.destination_start(), row.start);
            EXPECT_EQ(interval.destination_end(), row.end);
            EXPECT_EQ(interval.file_system(), row.file_system);
            const bool skipped = c.skipped.count(row.image_name) != 0;
            EXPECT_EQ(interval.type(), skipped ? DISK_INTERVAL_TYPE_SKIP : row.type);
            EXPECT_EQ(image.need_upload(), !skipped);
        }
        EXPECT_TRUE(log.contains("getDiskLength failed"));
    }
}

// The fixed positions used here follow the order of layout(): 4 is ROOT, 7 the swap header, 11 the
// first range of disk 1, and the last one the volume mounted at /srv. A change to the fixture's
// volumes can shift them.
TEST_F(DiskAnalyzerTest, ImageTemplatesAndVolumeMembers)
{
    const std::vector<os_linux::DiskImage> images = analyze(snapshot::BACKUP_SOURCE_BAREMETAL, {});
    ASSERT_EQ(images.size(), layout().size());
    // The size is that of the whole disk, not of the range: this image covers 1 MiB of the 100.
    // For a logical volume it is the volume's own length.
    EXPECT_EQ(images[0].size(), 100 * kMiB);
    EXPECT_EQ(images[0].device_name(), "sdy");
    EXPECT_EQ(images[0].disk_layout(), "GPT");
    EXPECT_FALSE(images[0].is_mbr());
    EXPECT_EQ(images[11].device_name(), "sdz");
    EXPECT_EQ(images[11].disk_layout(), "MBR");
    EXPECT_EQ(images[11].size(), 64 * kMiB);
    EXPECT_EQ(images.back().device_name(), "vg0/root");
    EXPECT_EQ(images.back().disk_layout(), "GPT");
    EXPECT_EQ(images.back().size(), 16 * kMiB);

    const os_linux::DiskInterval& root = images[4].intervals(0);
    EXPECT_EQ(root.device_name(), kGpt + "2");
    EXPECT_EQ(root.mount_path(), "/");
    EXPECT_EQ(root.alias_name(), "/");
    EXPECT_EQ(root.volume_name(), "ROOT");
    EXPECT_TRUE(root.is_system());
    EXPECT_TRUE(root.is_system_drive());
    // Swap and EFI count as system through their attributes, without a mount path. Of the three
    // volumes looked at here, just the one at "/" is also the system drive.
    const os_linux::DiskInterval& swap = images[7].intervals(0);
    EXPECT_EQ(swap.device_name(), kGpt + "4");
    EXPECT_TRUE(swap.is_system());
    EXPECT_FALSE(swap.is_system_drive());
    const os_linux::DiskInterval& efi = images[1].intervals(0);
    EXPECT_TRUE(efi.is_system());
    EXPECT_FALSE(efi.is_system_drive());
    EXPECT_EQ(images[0].intervals(0).device_name(), "");
    EXPECT_TRUE(log.contains("getDiskLength failed"));
}

TEST_F(DiskAnalyzerTest, SelectedVolumes)
{
    // The rows pin the edges of the choice. An unmounted volume, given as "", is selected for bare
    // metal; "/dat" is not selected by "/data", so a shared prefix is not enough; and "/" as a
    // custom entry brings in "/boot/x" but not "/data".
    struct Case {
        snapshot::BackupSourceType source;
        std::vector<std::string> custom;
        std::map<std::string, bool> selected;
    } cases[] = {
        {snapshot::BACKUP_SOURCE_BAREMETAL, {}, {{"/data", true}, {"", true}}},
        {snapshot::BACKUP_SOURCE_SYSVOL, {}, {{"/", true}, {"/boot", true}, {"/boot/efi", true}, {"/data", false}}},
        {snapshot::BACKUP_SOURCE_CUSVOL, {"/data"}, {{"/", false}, {"/boot", false}, {"/data", true}, {"/dat", false}}},
        {snapshot::BACKUP_SOURCE_CUSVOL, {"/", "/srv"}, {{"/boot/x", true}, {"/srv", true}, {"/data", false}}},
        {snapshot::BACKUP_SOURCE_NONE, {}, {{"/", false}}},
    };
    for (const Case& c : cases) {
        Snapshot::DiskAnalyzer analyzer;
        analyzer.setSourceType(c.source);
        analyzer.setCustomVolumes(c.custom);
        for (const auto& [path, selected] : c.selected) {
            EXPECT_EQ(analyzer.isVolumeInCustomList(path), selected) << c.source << " " << path;
        }
    }
}

// Edge layouts of one disk: each gives exactly these ranges.
TEST(DiskAnalyzerEdges, HeadersTailsContainersAndSwapSizes)
{
    struct Range {
        uint64_t start;
        uint64_t end;
        std::string file_system;
    };
    struct Case {
        const char* what;
        uint64_t length;
        std::vector<VolumeInfo> volumes;
        std::vector<Range> ranges;
    };
    // Covers 40 to 100 MiB, up to the end of the disk in the case that uses it, and holds no
    // logical partition. Its space is cut like a tail, at 99 MiB.
    VolumeInfo extended = volume("/dev/sdy2", 40 * kMiB, 60 * kMiB, "", "", "", VOLUME_ATTRIBUTE_CONTAINER);
    // With 4096-byte pages, a swap partition of 4096 bytes gives a header and no empty body, while
    // one of 3584 bytes is too small for a header and is listed as body only. A whole-disk file
    // system leaves neither a leading gap nor a tail, and a tail of exactly 1 MiB is not cut.
    const Case cases[] = {
        {"one partition from 1 MiB to 99 MiB",
         100 * kMiB,
         {volume("/dev/sdy1", kMiB, 98 * kMiB, "ext4", "/", "A")},
         {{0, kMiB, ""}, {kMiB, 99 * kMiB, "ext4"}, {99 * kMiB, 100 * kMiB, ""}}},
        {"whole-disk file system",
         8 * kMiB,
         {volume("/dev/sdy", 0, 8 * kMiB, "ext4", "/", "A")},
         {{0, 8 * kMiB, "ext4"}}},
        {"extended partition last",
         100 * kMiB,
         {volume("/dev/sdy1", kMiB, 39 * kMiB, "ext4", "/", "A"), extended},
         {{0, kMiB, ""}, {kMiB, 40 * kMiB, "ext4"}, {40 * kMiB, 99 * kMiB, ""}, {99 * kMiB, 100 * kMiB, ""}}},
        {"swap of one page, 1 MiB behind it",
         2 * kMiB + kPage,
         {volume("/dev/sdy1", kMiB, kPage, "swap", "", "")},
         {{0, kMiB, ""}, {kMiB, kMiB + kPage, "swap_partition_header"}, {kMiB + kPage, 2 * kMiB + kPage, ""}}},
        {"swap below one page, 1 MiB behind it",
         2 * kMiB + kPage - 512,
         {volume("/dev/sdy1", kMiB, kPage - 512, "swap", "", "")},
         {{0, kMiB, ""},
          {kMiB, kMiB + kPage - 512, "swap_partition_body"},
          {kMiB + kPage - 512, 2 * kMiB + kPage - 512, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VolumeInfoManager manager;
        manager.setDiskLayout({{0, c.volumes}});
        Snapshot::DiskAnalyzer analyzer;
        analyzer.setSourceType(snapshot::BACKUP_SOURCE_BAREMETAL);
        const uint64_t length = c.length;
        analyzer.setDiskLengthGetter([length](const std::string&, uint64_t& out) {
            out = length;
            return 0;
        });
        common::SnapshotInfo info;
        analyzer.analyzeDisk(manager, info);
        const auto& images = info.m_snapshot_info.disk_images();
        ASSERT_EQ(static_cast<size_t>(images.size()), c.ranges.size());
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            EXPECT_EQ(images[i].intervals(0).disk_start(), c.ranges[i].start) << i;
            EXPECT_EQ(images[i].intervals(0).disk_end(), c.ranges[i].end) << i;
            EXPECT_EQ(images[i].intervals(0).file_system(), c.ranges[i].file_system) << i;
        }
    }
}

TEST(DiskAnalyzerEdges, UnmountedDisksAreNotUploadedAndNoGetterDropsDisks)
{
    CapturedLog log;
    ASSERT_TRUE(log.ready());
    VolumeInfoManager manager;
    manager.setDiskLayout({{0, {volume("/dev/sdy1", kMiB, kMiB, "ext4", "", "A")}}});
    Snapshot::DiskAnalyzer analyzer;
    analyzer.setSourceType(snapshot::BACKUP_SOURCE_BAREMETAL);
    common::SnapshotInfo info;
    // With no getter set, the disk is dropped and logged in the same way as when a getter reports
    // failure.
    analyzer.analyzeDisk(manager, info);
    EXPECT_EQ(info.m_snapshot_info.disk_images_size(), 0);
    EXPECT_TRUE(log.contains("getDiskLength failed"));

    analyzer.setDiskLengthGetter([](const std::string&, uint64_t& out) {
        out = 4 * kMiB;
        return 0;
    });
    analyzer.analyzeDisk(manager, info);
    // The 4 MiB disk splits at each MiB, the last two ranges being its cut tail. Nothing is
    // uploaded, even for bare metal, because no volume of the disk is mounted. The unmounted
    // partition in the fixture above is uploaded, as its disk also holds "/home".
    ASSERT_EQ(info.m_snapshot_info.disk_images_size(), 4);
    for (const os_linux::DiskImage& image : info.m_snapshot_info.disk_images()) {
        EXPECT_EQ(image.intervals(0).type(), DISK_INTERVAL_TYPE_SKIP);
        EXPECT_FALSE(image.need_upload());
    }
}

// Discovery and analysis of a real GPT disk: the names carry the disk's label id.
TEST(DiskAnalyzerOnHost, NamesCarryTheDiskLabelId)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for loop devices and a private mount namespace";
    }
    const std::string guid = "5D5E2B8A-1C3F-4E6B-9A7D-2F1E0C3B4A59";
    palisor::testing::FakeBin lvm({"vgs", "pvs", "lvs"});
    lvm.answer("vgs", 5);
    palisor::testing::DiskHost host;
    // The script names no start, so the partition lands at the default of 1 MiB, hence O(1048576)
    // below. It ends at 17 MiB, and the 40 MiB disk gives four images: 0 to 1, 1 to 17, 17 to 39
    // and 39 to 40 MiB.
    host.addDisk("sda", 40 * kMiB, "label: gpt\nlabel-id: " + guid + "\n,16M,L\n");
    host.format("sda1", {"mkfs.ext4", "-q", "-F"});
    host.mountAt("sda1", "/", "ext4");
    host.run([&] {
        VolumeInfoManager manager;
        ASSERT_EQ(manager.initialize(), 0);
        Snapshot::Task task;
        task.source_type = snapshot::BACKUP_SOURCE_SYSVOL;
        const std::unique_ptr<Snapshot::DiskAnalyzer> analyzer = Snapshot::createDiskAnalyzer(manager, task);
        // Each partition here is a loop device of its own, so the disk is measured by its name.
        analyzer->setDiskLengthGetter([](const std::string& device, uint64_t& length) {
            return agentbackuputils::getBlockDeviceSize(
                "/dev/" + agentbackuputils::BlockDeviceParser(device).getImgName(), length);
        });
        common::SnapshotInfo info;
        analyzer->analyzeDisk(manager, info);
        const auto& images = info.m_snapshot_info.disk_images();
        ASSERT_EQ(images.size(), 4);
        // Formatting the partition creates this uuid, so the test has to read it back from
        // discovery before it can build the expected name.
        const std::string uuid = manager.getSimpleVolumes().at(0).volume_name;
        EXPECT_EQ(images[0].image_name(), "D(" + guid + ")O(0)S(0).img");
        EXPECT_EQ(images[1].image_name(), "D(" + guid + ")O(1048576)V(" + uuid + ")S(0).img");
        EXPECT_EQ(images[1].intervals(0).type(), DISK_INTERVAL_TYPE_SNAPSHOT);
        EXPECT_EQ(images[1].intervals(0).mount_paths_size(), 1);
        EXPECT_EQ(images[1].intervals(0).mount_paths(0), "/");
        EXPECT_EQ(images[3].intervals(0).disk_end(), 40 * kMiB);
        for (const os_linux::DiskImage& image : images) {
            EXPECT_TRUE(image.need_upload());
            EXPECT_EQ(image.device_name(), "sda");
        }
    });
}

TEST(DiskLength, WholeDiskOfALoopDeviceAndFailures)
{
    CapturedLog log;
    ASSERT_TRUE(log.ready());
    // The 7 is a marker: a failed call has to return -1 and leave the output as it was.
    uint64_t length = 7;
    EXPECT_EQ(Snapshot::getDiskLength("/dev/palisor-no-such-disk", length), -1);
    EXPECT_EQ(length, 7u);
    EXPECT_TRUE(log.contains("cannot get base path of device: /dev/palisor-no-such-disk"));
    EXPECT_EQ(Snapshot::getSystemDrive(), "/");
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a loop device";
    }
    palisor::testing::TempDir dir;
    palisor::testing::makeSparseFile(dir / "disk.img", 12 * kMiB);
    palisor::testing::LoopDevice loop(dir / "disk.img");
    EXPECT_EQ(Snapshot::getDiskLength(loop.path(), length), 0);
    EXPECT_EQ(length, 12 * kMiB);
}

} // namespace
