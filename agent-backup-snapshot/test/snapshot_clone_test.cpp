// The snapshot stand-ins' cheap snapshot: a reflink clone of the volume's file and a changed-unit list that reads only
// what the clones do not share, checked against the frozen copy and the whole comparison of the copies.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "palisor/testing/block_image.h"
#include "palisor/testing/command.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loop_device.h"
#include "palisor/testing/random_bytes.h"
#include "palisor/testing/temp_dir.h"

namespace {

constexpr uint64_t kUnit = 65536;
constexpr uint64_t kUnits = 128;
// 128 units of 64 KiB make an 8 MiB volume.
constexpr uint64_t kVolumeSize = kUnits * kUnit;
// Units left as a hole in the first version of the volume.
constexpr uint64_t kHoleFirst = 20;
// Inclusive, so the hole is units 20 to 23 and data starts again at unit 24.
constexpr uint64_t kHoleLast = 23;
constexpr const char* kMountPoint = "/tmp/palisor-clone-test";

// What a write puts down. Same writes back the bytes already there, so blocks may stop being
// shared while the contents stay equal; such units must not be reported as changed.
enum class Bytes { Random, Zeros, Same };

struct Write {
    uint64_t offset;
    uint64_t length;
    Bytes bytes = Bytes::Random;
};

struct Case {
    const char* name;
    std::vector<Write> writes;
};

// Gives 13 writes, in units 0, 10 and so on up to 120. Each covers the middle 32 KiB of its unit,
// leaving 16 KiB untouched on either side.
std::vector<Write> everyTenthUnitHalf()
{
    std::vector<Write> writes;
    for (uint64_t at = 0; at + kUnit / 2 <= kVolumeSize; at += 10 * kUnit) {
        writes.push_back({at + kUnit / 4, kUnit / 2});
    }
    return writes;
}

const std::vector<Case>& cases()
{
    // Offsets are chosen around unit borders. The write across two units starts 4096 bytes before
    // the end of unit 7 and ends 4096 bytes into unit 8, so both must be listed. In the case with
    // equal bytes, units 9 and 10 are rewritten unchanged and only unit 30 counts.
    static const std::vector<Case> all = {
        {"nothing changed", {}},
        {"one whole unit", {{3 * kUnit, kUnit}}},
        {"a 4 KiB block inside a unit", {{5 * kUnit + 8192, 4096}}},
        {"a write across two units", {{7 * kUnit + kUnit - 4096, 8192}}},
        {"a run of whole units", {{40 * kUnit, 16 * kUnit}}},
        {"the last unit", {{kVolumeSize - kUnit, kUnit}}},
        {"into the hole", {{(kHoleFirst + 1) * kUnit + 4096, 4096}}},
        {"zeros over data", {{60 * kUnit, kUnit, Bytes::Zeros}}},
        {"the same bytes written again", {{9 * kUnit, 2 * kUnit, Bytes::Same}, {30 * kUnit + 4096, 4096}}},
        {"half of every tenth unit", everyTenthUnitHalf()},
    };
    return all;
}

// Overwrites bytes in place, in a file or on a block device. The path must exist already, since
// nothing is created or truncated. A failed open ends only this helper, not the calling test.
void writeAt(const std::string& path, uint64_t offset, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::string readAt(const std::string& path, uint64_t offset, uint64_t length)
{
    return palisor::testing::readFile(path).substr(offset, length);
}

// The first version of the volume: random data but for a hole.
void makeVolume(const std::string& path)
{
    // Sets the full size first, so the units that the two writes below pass over remain a hole.
    palisor::testing::makeSparseFile(path, kVolumeSize);
    writeAt(path, 0, palisor::testing::randomBytes(kHoleFirst * kUnit, 1));
    writeAt(path, (kHoleLast + 1) * kUnit, palisor::testing::randomBytes(kVolumeSize - (kHoleLast + 1) * kUnit, 2));
}

// The units whose bytes the writes changed.
std::set<uint64_t> unitsOf(const std::vector<Write>& writes)
{
    std::set<uint64_t> units;
    for (const Write& write : writes) {
        // Rewriting equal bytes leaves the contents as they were, so these units are not expected
        // in the list.
        if (write.bytes == Bytes::Same) {
            continue;
        }
        // The last unit is found from the last byte written, hence the -1. Writing the whole of
        // unit 3 ends at the first byte of unit 4, and without it unit 4 would be counted too.
        // Writes must be at least one byte long.
        for (uint64_t unit = write.offset / kUnit; unit <= (write.offset + write.length - 1) / kUnit; ++unit) {
            units.insert(unit);
        }
    }
    return units;
}

// The free space of the file system mounted at `path` with nothing of it pending: XFS frees the blocks of removed
// files in the background, and a freeze waits for that work to end.
uint64_t freeBytes(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::ioctl(fd, FIFREEZE, 0), 0) << path;
    // Thawed at once, because writes to the file system block for as long as it is frozen.
    EXPECT_EQ(::ioctl(fd, FITHAW, 0), 0) << path;
    ::close(fd);
    struct statvfs st {};
    EXPECT_EQ(::statvfs(path.c_str(), &st), 0);
    // f_bavail counts blocks of f_frsize bytes, so the product is in bytes.
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Runs `body` with a reflink XFS mounted at kMountPoint; skips where the kernel or tools cannot make one.
void onReflinkFileSystem(const std::function<void()>& body)
{
    const palisor::testing::TempDir scratch("/var/tmp");
    const std::string image = scratch.path() + "/xfs.img";
    palisor::testing::makeSparseFile(image, 512ull << 20);
    palisor::testing::runInPrivateMounts({kMountPoint}, [&] {
        const palisor::testing::LoopDevice device(image);
        // Either step may fail where XFS or reflink support is absent. The skip returns from this
        // lambda before anything has been mounted, so there is nothing to unmount.
        if (palisor::testing::runCommand({"mkfs.xfs", "-q", "-m", "reflink=1", device.path()}).status != 0 ||
            ::mount(device.path().c_str(), kMountPoint, "xfs", 0, nullptr) != 0) {
            GTEST_SKIP() << "no reflink XFS on this kernel";
        }
        // The body has to close its files and loop devices before it returns, because the unmount
        // that follows uses no flags and fails on a busy file system. An ASSERT or skip inside the
        // body returns here, so the unmount still runs.
        body();
        ::umount2(kMountPoint, 0);
    });
}

// For each case, takes a clone and a full copy before the writes and again after them. The clones
// must match the copies, and the changed units found from the clones must match both a full
// comparison of the copies and the units worked out from the writes.
TEST(SnapshotClone, CloneHoldsWhatTheFrozenCopyHoldsAndItsChangedUnitsAreTheWrittenOnes)
{
    onReflinkFileSystem([] {
        const std::string dir = kMountPoint;
        for (const Case& c : cases()) {
            SCOPED_TRACE(c.name);
            const std::string volume = dir + "/volume.img";
            makeVolume(volume);
            const palisor::testing::LoopDevice device(volume);

            // Taken once the volume exists, so that the difference below is the cost of the clone
            // alone.
            const uint64_t before = freeBytes(dir);
            if (!palisor::testing::freezeAndClone(device.path(), dir + "/base-clone.img")) {
                GTEST_SKIP() << "the kernel cannot clone on XFS";
            }
            // A clone may use up to 1 MiB here, far less than a copy of the volume's data. This
            // has to be checked before the full copy is made, as that does take up space.
            EXPECT_LT(before - freeBytes(dir), kVolumeSize / 8) << "the clone copied the volume";
            palisor::testing::freezeAndCopy(device.path(), dir + "/base-copy.img");
            // Counts up from 10, so these bytes differ from the volume's own, which use seeds 1
            // and 2, and from each other.
            uint32_t seed = 10;
            for (const Write& write : c.writes) {
                // Bytes to repeat are read from the backing file, while the write itself goes
                // through the loop device that is then frozen and cloned.
                const std::string bytes = write.bytes == Bytes::Zeros ? std::string(write.length, '\0')
                                          : write.bytes == Bytes::Same
                                              ? readAt(volume, write.offset, write.length)
                                              : palisor::testing::randomBytes(write.length, seed++);
                writeAt(device.path(), write.offset, bytes);
            }
            // A failure is no longer a reason to skip, since the first clone has shown that the
            // kernel can do it.
            ASSERT_TRUE(palisor::testing::freezeAndClone(device.path(), dir + "/next-clone.img"));
            palisor::testing::freezeAndCopy(device.path(), dir + "/next-copy.img");

            EXPECT_EQ(palisor::testing::readFile(dir + "/base-clone.img"),
                      palisor::testing::readFile(dir + "/base-copy.img"));
            EXPECT_EQ(palisor::testing::readFile(dir + "/next-clone.img"),
                      palisor::testing::readFile(dir + "/next-copy.img"));
            const auto ofClones =
                palisor::testing::differingUnitsOfClones(dir + "/base-clone.img", dir + "/next-clone.img", kUnit);
            EXPECT_EQ(ofClones,
                      palisor::testing::differingUnits(dir + "/base-copy.img", dir + "/next-copy.img", kUnit));
            const std::set<uint64_t> written = unitsOf(c.writes);
            EXPECT_EQ(std::set<uint64_t>(ofClones.begin(), ofClones.end()), written);
            // Removed after each case because the next one uses the same names.
            for (const char* name :
                 {"/volume.img", "/base-clone.img", "/base-copy.img", "/next-clone.img", "/next-copy.img"}) {
                std::filesystem::remove(dir + name);
            }
        }
    });
}

// Each refusal must also leave no image file behind, so a caller can fall back to a full copy at
// the same path.
TEST(SnapshotClone, NoCloneWhereTheDeviceIsNotAWholeFileOrTheImageIsElsewhere)
{
    onReflinkFileSystem([] {
        const std::string dir = kMountPoint;
        const std::string volume = dir + "/volume.img";
        makeVolume(volume);
        // A directory outside the XFS mount; a reflink cannot span two file systems.
        const palisor::testing::TempDir elsewhere("/tmp");
        const palisor::testing::LoopDevice whole(volume);
        // Covers only four units of the file, starting at unit 1, so cloning the whole file would
        // give a different image from the device.
        const palisor::testing::LoopDevice part(volume, kUnit, 4 * kUnit);
        const struct {
            const char* name;
            std::string device;
            std::string image;
        } refused[] = {
            {"part of a file", part.path(), dir + "/part.img"},
            {"another file system", whole.path(), elsewhere.path() + "/other.img"},
            {"not a block device", volume, dir + "/file.img"},
        };
        for (const auto& r : refused) {
            SCOPED_TRACE(r.name);
            EXPECT_FALSE(palisor::testing::freezeAndClone(r.device, r.image));
            EXPECT_FALSE(std::filesystem::exists(r.image));
        }
    });
}

// Uses /dev/shm because tmpfs cannot report extents, which leaves the contents as the only thing
// to compare.
TEST(SnapshotClone, FilesWithoutExtentMapsAreComparedWhole)
{
    const palisor::testing::TempDir dir("/dev/shm");
    const std::string a = dir.path() + "/a.img";
    const std::string b = dir.path() + "/b.img";
    palisor::testing::writeFile(a, palisor::testing::randomBytes(8 * kUnit, 3));
    std::string changed = palisor::testing::readFile(a);
    // Flips one bit in unit 2, the smallest change a comparison can miss.
    changed[2 * kUnit + 17] ^= 1;
    // Makes the second file half a unit longer than the first one's 8 units, so unit 8 exists only
    // there and must be listed as different.
    changed += std::string(kUnit / 2, 'x');
    palisor::testing::writeFile(b, changed);
    const std::vector<uint64_t> expected = {2, 8};
    EXPECT_EQ(palisor::testing::differingUnitsOfClones(a, b, kUnit), expected);
    EXPECT_EQ(palisor::testing::differingUnits(a, b, kUnit), expected);
}

} // namespace
