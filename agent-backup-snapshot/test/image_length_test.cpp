/*
 * Checks the lengths that Snapshot::commonImageLengthGetter fills in for a disk image, and the
 * answer Snapshot::needBackup gives. The first two tests use interval lists built in memory. The
 * fixture tests put a real ext4 file behind one snapshot interval and work out the expected
 * figures separately, by walking the volume in 4 KiB steps over a used-block bitmap and a
 * changed-block pattern. Where a base snapshot takes part, a fake driver inside private mounts is
 * given its answers, initialised, used for a measurement and released, in that order.
 */
#include <Snapshot/platform/linux/snaptool.h>

#include <agent-backup-utils/platform/linux/snapshot-driver.h>
#include <agent-backup-utils/platform/used-context.h>
#include <agent-backup-utils/utils/log.h>

#include <palisor/testing/captured_log.h>
#include <palisor/testing/command.h>
#include <palisor/testing/fake_snapshot_driver.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/loop_device.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

using CapturedLog = palisor::testing::CapturedLog<agentbackuputils::Logger>;
using os_linux::DiskIntervalType;

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kLength = 32 * kMiB;
constexpr uint64_t kChangedBlock = 65536;
constexpr const char* kDisk = "5D5E2B8A-1C3F-4E6B-9A7D-2F1E0C3B4A59";
constexpr const char* kVolume = "c530601b-46ec-4f5e-a627-933b096af338";

// Lays the intervals end to end from offset 0, each starting where the one before it stopped. The
// image size stays 64 MiB whatever they add up to, so a test can tell the image's own length from
// the sum of its intervals.
os_linux::DiskImage imageOf(const std::vector<std::pair<DiskIntervalType, uint64_t>>& intervals)
{
    os_linux::DiskImage image;
    image.set_size(64 * kMiB);
    uint64_t at = 0;
    for (const auto& [type, length] : intervals) {
        auto* interval = image.add_intervals();
        interval->set_type(type);
        interval->set_source_start(at);
        interval->set_source_end(at + length);
        at += length;
    }
    return image;
}

// Runs the length getter and returns the image it filled. The defaults stand for a first backup,
// with -1 as the base id; tests with a base pass its id and its record. The status is checked with
// EXPECT because gtest's ASSERT macros work only in functions that return void.
os_linux::Image measure(const os_linux::DiskImage& disk_image, int64_t base_id = -1,
                        const common::SnapshotInfo& info = {}, const common::SnapshotInfo& previous = {})
{
    os_linux::Image image;
    EXPECT_EQ(Snapshot::commonImageLengthGetter(base_id, disk_image, info, image, previous), 0);
    return image;
}

// Puts the lengths in one list, so a single comparison covers them and a failure prints them
// together. Expected lists must keep this order, with the image size first and the excluded length
// fourth.
std::vector<uint64_t> lengthsOf(const os_linux::Image& image)
{
    return {image.length(),         image.used_length(),     image.original_used_length(), image.excluded_length(),
            image.changed_length(), image.transfer_length(), image.transfer_length_4k()};
}

TEST(ImageLength, IntervalsThatAreNotSnapshotsCountWholeOrNothing)
{
    using os_linux::DISK_INTERVAL_TYPE_DISK;
    using os_linux::DISK_INTERVAL_TYPE_ERROR_SKIP;
    using os_linux::DISK_INTERVAL_TYPE_FILE;
    using os_linux::DISK_INTERVAL_TYPE_SKIP;
    using os_linux::DISK_INTERVAL_TYPE_UNKNOWN;
    struct Case {
        const char* name;
        std::vector<std::pair<DiskIntervalType, uint64_t>> intervals;
        uint64_t counted;
    };
    // In the last case the file's 4096 bytes and the 3 MiB of unknown type count, while both
    // skipped kinds add nothing: 3145728 + 4096 = 3149824.
    const std::vector<Case> cases = {
        {"skip only", {{DISK_INTERVAL_TYPE_SKIP, 8 * kMiB}}, 0},
        {"one disk interval", {{DISK_INTERVAL_TYPE_DISK, kMiB}}, kMiB},
        {"file, unknown and skipped",
         {{DISK_INTERVAL_TYPE_FILE, 4096},
          {DISK_INTERVAL_TYPE_ERROR_SKIP, kMiB},
          {DISK_INTERVAL_TYPE_UNKNOWN, 3 * kMiB},
          {DISK_INTERVAL_TYPE_SKIP, kMiB}},
         3 * kMiB + 4096},
    };
    for (const auto& c : cases) {
        const uint64_t n = c.counted;
        // The transfer length is not rounded here: 3 MiB + 4096 stays as it is, whereas for the
        // snapshot intervals below it comes in whole 1 MiB units.
        EXPECT_EQ(lengthsOf(measure(imageOf(c.intervals))), (std::vector<uint64_t>{64 * kMiB, n, n, 0, n, n, n}))
            << c.name;
    }
}

TEST(ImageLength, NeedBackupWhenAnyIntervalIsRead)
{
    using os_linux::DISK_INTERVAL_TYPE_ERROR_SKIP;
    using os_linux::DISK_INTERVAL_TYPE_SKIP;
    using os_linux::DISK_INTERVAL_TYPE_UNKNOWN;
    struct Case {
        std::vector<DiskIntervalType> types;
        bool need;
    };
    // An unknown interval does not call for a backup, although the length test above counts its
    // bytes. The two rules differ on this type.
    const std::vector<Case> cases = {
        {{}, false},
        {{DISK_INTERVAL_TYPE_SKIP, DISK_INTERVAL_TYPE_SKIP}, false},
        {{DISK_INTERVAL_TYPE_UNKNOWN, DISK_INTERVAL_TYPE_ERROR_SKIP}, false},
        {{DISK_INTERVAL_TYPE_SKIP, os_linux::DISK_INTERVAL_TYPE_FILE}, true},
        {{os_linux::DISK_INTERVAL_TYPE_DISK}, true},
        {{DISK_INTERVAL_TYPE_ERROR_SKIP, os_linux::DISK_INTERVAL_TYPE_SNAPSHOT}, true},
    };
    for (const auto& c : cases) {
        common::SnapshotInfo info;
        // An image without intervals goes first and each type gets an image of its own, so a true
        // answer requires looking past the first image.
        info.m_snapshot_info.add_disk_images();
        for (const auto type : c.types) {
            info.m_snapshot_info.add_disk_images()->add_intervals()->set_type(type);
        }
        EXPECT_EQ(Snapshot::needBackup(info), c.need) << c.types.size();
    }
}

// Used blocks and block size as dumpe2fs reports them.
struct ExtFacts {
    uint64_t used_blocks = 0;
    uint64_t block_size = 0;
};

// Gives an independent count of used blocks, taken from the superblock summary instead of the
// bitmap code under test.
ExtFacts dumpe2fs(const std::string& image)
{
    // The matches below hold iterators into this string, so it has to be a named object that
    // outlives them.
    const std::string out = palisor::testing::runChecked({"dumpe2fs", "-h", image});
    std::smatch count;
    std::smatch free;
    std::smatch size;
    // The capital B matters: dumpe2fs also prints a "Reserved block count:" line, which this
    // pattern does not match.
    EXPECT_TRUE(std::regex_search(out, count, std::regex("Block count:\\s+(\\d+)")));
    EXPECT_TRUE(std::regex_search(out, free, std::regex("Free blocks:\\s+(\\d+)")));
    EXPECT_TRUE(std::regex_search(out, size, std::regex("Block size:\\s+(\\d+)")));
    // Used blocks are the total less the free ones. A failed search above does not stop the
    // function, and stoull would then throw here on the unmatched group.
    return {std::stoull(count[1]) - std::stoull(free[1]), std::stoull(size[1])};
}

// Whether block `index` of `block_size` bytes is set, counting blocks past the bitmap as set.
bool bitAt(const agentbackuputils::BitmapContext& context, uint64_t byte_offset)
{
    const uint64_t bit = byte_offset / context.getBlockSize();
    // The range test comes first so the bitmap is not read past its end. Bits are numbered from
    // the low end of each byte: with 4096-byte blocks, offset 40960 is bit 10, which is bit 2 of
    // byte 1.
    return bit >= context.getBitmapLength() * 8 || (context.getBitmap()[bit / 8] >> (bit % 8) & 1) != 0;
}

// A 32 MiB ext4 image with 6 MiB of files, snapshotted as one interval of a named image.
class SnapshotIntervalLength : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running as well.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for a private mount namespace";
        }
        palisor::testing::makeSparseFile(_image, kLength);
        // The block size is fixed at 4096 because countOf steps by that amount and the
        // first-backup test asserts it. -F lets mkfs work on a regular file.
        palisor::testing::runChecked({"mkfs.ext4", "-q", "-F", "-b", "4096", _image});
        const std::string data = _dir / "data";
        palisor::testing::runChecked({"dd", "if=/dev/urandom", "of=" + data, "bs=1M", "count=6", "status=none"});
        // debugfs writes into the image directly, so the file system need not be mounted.
        palisor::testing::runChecked({"debugfs", "-w", "-R", "write " + data + " data", _image});
        // This comes after the data is written, so that the reference bitmap covers the 6 MiB file
        // too.
        ASSERT_EQ(_used.initialize(_image), 0);
    }

    // Builds a record with one image whose single interval spans the whole volume; the start is
    // left at its default of 0. Current and base records differ only in id and snapshot id.
    common::SnapshotInfo infoWith(uint64_t id, const std::string& snapshot_id) const
    {
        common::SnapshotInfo info;
        info.m_snapshot_info.set_id(id);
        auto* image = info.m_snapshot_info.add_disk_images();
        image->set_disk_number(0);
        image->set_size(kLength);
        image->set_image_name(std::string("D(") + kDisk + ")O(1048576)V(" + kVolume + ")S(0).img");
        auto* interval = image->add_intervals();
        interval->set_volume_name(kVolume);
        interval->set_snapshot_id(snapshot_id);
        interval->set_type(os_linux::DISK_INTERVAL_TYPE_SNAPSHOT);
        // Used blocks are looked up through this path; one test points it at a missing file to
        // make them unavailable.
        interval->set_path(_image);
        interval->set_source_end(kLength);
        return info;
    }

    // Counts 4 KiB blocks and 1 MiB units that `keep` selects.
    static std::pair<uint64_t, uint64_t> countOf(const std::function<bool(uint64_t offset)>& keep)
    {
        uint64_t blocks = 0;
        uint64_t units = 0;
        for (uint64_t unit = 0; unit < kLength; unit += kMiB) {
            uint64_t in_unit = 0;
            for (uint64_t at = unit; at < unit + kMiB; at += 4096) {
                in_unit += keep(at) ? 1 : 0;
            }
            blocks += in_unit;
            units += in_unit != 0 ? 1 : 0;
        }
        // Both results are in bytes. If `keep` picks only offsets 0 and 4096, the pair is 8192 and
        // 1 MiB, because one selected block makes its whole unit count.
        return {blocks * 4096, units * kMiB};
    }

    palisor::testing::TempDir _dir;
    // Declared after _dir because members are initialised in declaration order and this one uses
    // the directory.
    std::string _image = _dir / "ext4.img";
    agentbackuputils::UsedContext _used;
};

TEST_F(SnapshotIntervalLength, FirstBackupCountsUsedBlocksAsDumpe2fsDoes)
{
    const common::SnapshotInfo info = infoWith(8, "current");
    const os_linux::Image image = measure(info.m_snapshot_info.disk_images(0), -1, info);
    const ExtFacts facts = dumpe2fs(_image);
    ASSERT_EQ(facts.block_size, 4096u);
    // The bitmap read by the fixture gives the expected transfer, while dumpe2fs gives the
    // expected used length, so two sources have to agree.
    const auto [used, units] = countOf([&](uint64_t at) { return bitAt(_used, at); });
    EXPECT_NEAR(static_cast<double>(image.used_length()), static_cast<double>(facts.used_blocks * 4096), 1.0);
    EXPECT_EQ(image.original_used_length(), image.used_length());
    EXPECT_EQ(image.excluded_length(), 0u);
    // Without a base the whole volume counts as changed, used or not.
    EXPECT_EQ(image.changed_length(), kLength);
    EXPECT_NEAR(static_cast<double>(image.transfer_length_4k()), static_cast<double>(used), 1.0);
    EXPECT_NEAR(static_cast<double>(image.transfer_length()), static_cast<double>(units), 1.0);
    // Shows that the image has at least one 1 MiB unit with no used block, so the rounded figure
    // still leaves something out.
    EXPECT_LT(image.transfer_length(), kLength);
}

// The driver's bitmap at 64 KiB a bit: alternate 64 KiB blocks changed, and only the first
// `covered_bytes` of the volume covered.
TEST_F(SnapshotIntervalLength, ChangedBlocksCutTheTransferAndAShortBitmapCountsItsTail)
{
    struct Case {
        const char* name;
        // Bytes of the volume the driver's bitmap describes; everything after them has to count as
        // changed.
        uint64_t covered;
        bool used_available;
    };
    const std::vector<Case> cases = {
        {"full bitmap", kLength, true},
        {"bitmap of half the volume", kLength / 2, true},
        {"used blocks not available", kLength / 2, false},
    };
    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor"}, [&] {
        palisor::testing::FakeSnapshotDriver fake("/opt/Zelmora/Palisor/lib");
        fake.writeDriverInfo();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::string hex;
            // One hex pair covers eight 64 KiB blocks, so the full volume takes 64 pairs and half
            // of it 32. 0x55 sets bits 0, 2, 4 and 6, the even blocks that `changed` selects
            // below.
            for (uint64_t byte = 0; byte < c.covered / kChangedBlock / 8; ++byte) {
                hex += "55";
            }
            fake.set("bitmap", hex);
            fake.set("block_size", std::to_string(kChangedBlock));
            // Initialised anew for each case once its bitmap is set, and paired with the
            // deInitilize call after the measurement.
            ASSERT_EQ(agentbackuputils::SnapshotDriver::getInstance().initialize({}, nullptr), 0);
            common::SnapshotInfo info = infoWith(8, "current");
            if (!c.used_available) {
                info.m_snapshot_info.mutable_disk_images(0)->mutable_intervals(0)->set_path(_dir / "missing");
            }
            const os_linux::Image image = measure(info.m_snapshot_info.disk_images(0), 7, info, infoWith(7, "base"));
            agentbackuputils::SnapshotDriver::getInstance().deInitilize();

            const auto changed = [&](uint64_t at) { return at >= c.covered || (at / kChangedBlock) % 2 == 0; };
            // With the full bitmap 16 MiB are changed. With half of it the figure is 24 MiB: 8
            // from the covered half and all 16 of the tail.
            const auto [changed_bytes, changed_units] = countOf(changed);
            EXPECT_NEAR(static_cast<double>(image.changed_length()), static_cast<double>(changed_bytes), 1.0);
            // A block is sent if it is both used and changed. When used blocks cannot be read,
            // each block passes as used and the change pattern alone decides.
            const auto [both, both_units] =
                countOf([&](uint64_t at) { return (!c.used_available || bitAt(_used, at)) && changed(at); });
            EXPECT_NEAR(static_cast<double>(image.transfer_length_4k()), static_cast<double>(both), 1.0);
            EXPECT_NEAR(static_cast<double>(image.transfer_length()), static_cast<double>(both_units), 1.0);
            EXPECT_LE(image.transfer_length_4k(), image.changed_length());
            // The used length falls back to the whole volume exactly when the used blocks are
            // unavailable.
            EXPECT_EQ(image.used_length() == kLength, !c.used_available);
        }
        // The current snapshot id comes before the base id in the driver's call.
        const auto calls = fake.calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "getChangedBitmap current base"), calls.end());
    });
}

TEST_F(SnapshotIntervalLength, ADriverWithoutBitmapMeansAWholeChange)
{
    CapturedLog log;
    ASSERT_TRUE(log.ready());
    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor"}, [&] {
        palisor::testing::FakeSnapshotDriver fake("/opt/Zelmora/Palisor/lib");
        fake.writeDriverInfo();
        // Makes the bitmap query fail with -5. The measurement must still return 0, as measure()
        // checks, and fall back to a whole change.
        fake.set("getChangedBitmap", "-5");
        ASSERT_EQ(agentbackuputils::SnapshotDriver::getInstance().initialize({}, nullptr), 0);
        const common::SnapshotInfo info = infoWith(8, "current");
        const os_linux::Image image = measure(info.m_snapshot_info.disk_images(0), 7, info, infoWith(7, "base"));
        agentbackuputils::SnapshotDriver::getInstance().deInitilize();
        EXPECT_EQ(image.changed_length(), kLength);
        // With everything changed, the used blocks alone decide what is sent.
        EXPECT_EQ(image.transfer_length_4k(), image.used_length());
        EXPECT_TRUE(log.contains("Failed to query cbt context"));
    });
}

} // namespace
