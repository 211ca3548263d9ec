/*
 * Tests the probes for system memory, a process's resident size, reserved memory, mount points and
 * disk space. Many pair a prepared file in a temporary directory, where exact numbers can be
 * expected, with a run on the real machine, where bounds or a separate system call serve as the
 * reference. The memory figures build on one another: kB lines become byte counts, and the tracker
 * takes a process's resident size from its declared peak to find what it may still claim.
 */
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "orvik/dir_util.h"
#include "orvik/exception/exception"
#include "orvik/resource_context/dedup_resource_context.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "resource/disk.h"
#include "resource/memory.h"
#include "resource/memory_tracker.h"
#include "resource/mount.h"

namespace {

using orvik::Path;
using namespace orvik::resource;

TEST(MemInfoTest, LinesAreKeyAndLeadingNumber)
{
    struct Case {
        std::string line;
        std::optional<std::pair<std::string, uint64_t>> parsed;
    };
    // The number must follow the first colon after nothing but blanks, so "a:b:1" yields nothing.
    // The unit is ignored: values stay in the file's kB, and a bare count such as HugePages_Total
    // parses too. The last number doesn't fit in 64 bits and is rejected rather than wrapped.
    const std::vector<Case> cases = {
        {"MemTotal:       8000 kB", std::make_pair("MemTotal", 8000)},
        {"HugePages_Total:       0", std::make_pair("HugePages_Total", 0)},
        {"VmRSS:\t  12 kB", std::make_pair("VmRSS", 12)},
        {"Foo: bar", std::nullopt},
        {"a:b:1", std::nullopt},
        {"NoColon 5", std::nullopt},
        {"Empty:   ", std::nullopt},
        {"", std::nullopt},
        {"Huge: 99999999999999999999999 kB", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<MemInfoLine> parsed = parseMemInfoLine(c.line);
        // An ASSERT, because going on after a mismatch could dereference an empty expected value.
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->key, c.parsed->first);
            EXPECT_EQ(parsed->value, c.parsed->second);
        }
    }
}

TEST(MemInfoTest, SystemMemoryFromAvailableOrEstimated)
{
    const palisor::testing::TempDir dir;
    struct Case {
        const char* name;
        std::string text;
        uint64_t available;
        uint64_t total;
    };
    // MemAvailable is used if present, and the first of two equal keys wins: 400, not 1. Without
    // it the estimate is free, buffers, cached and reclaimable memory less shared memory: 100 + 50
    // + 200 + 50 - 100 = 300. The last case comes to 10 - 900 and must stop at 0 instead of
    // wrapping to a huge unsigned number.
    const std::vector<Case> cases = {
        {"reported", "MemTotal: 1000 kB\nMemFree: 1 kB\nMemAvailable: 400 kB\nMemAvailable: 1 kB\n", 400, 1000},
        {"estimated",
         "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 200 kB\nSReclaimable: 50 kB\nShmem: 100 kB\n",
         300, 1000},
        {"estimate below zero", "MemTotal: 1000 kB\nMemFree: 10 kB\nShmem: 900 kB\n", 0, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / c.name;
        orvik::writeFile(file, c.text);
        const SystemMem mem = getSystemMem(file);
        // The table counts in kB like the file, but the result is in bytes: 400 becomes 409600.
        EXPECT_EQ(mem.available, c.available * 1024);
        EXPECT_EQ(mem.total, c.total * 1024);
    }
    orvik::writeFile(dir / "no_total", "MemFree: 1 kB\n");
    // Caught by hand because the message matters too. The slash binds tighter than the plus, so
    // the expected text ends in the full path of the file.
    try {
        getSystemMem(dir / "no_total");
        ADD_FAILURE() << "a file without MemTotal was accepted";
    } catch (const orvik::exception::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("MemTotal missing in " + dir / "no_total"), std::string::npos);
    }
    // A missing file gives an empty result here, not an exception.
    EXPECT_TRUE(parseMemInfo(dir / "missing").empty());
}

TEST(MemInfoTest, ThisMachinesMemoryIsSane)
{
    struct sysinfo info {};
    ASSERT_EQ(::sysinfo(&info), 0);
    const SystemMem mem = getSystemMem(MemInfoPath);
    // sysinfo counts in units of mem_unit bytes. The cast comes before the multiplication so that
    // the product is computed in 64 bits.
    EXPECT_EQ(mem.total, static_cast<uint64_t>(info.totalram) * info.mem_unit);
    EXPECT_GT(mem.available, 0u);
    EXPECT_LE(mem.available, mem.total);
}

Path procStatus(pid_t pid)
{
    return Path("/proc/" + std::to_string(pid) + "/status");
}

TEST(VmRSSTest, ResidentSizeFromTheStatusFile)
{
    const palisor::testing::TempDir dir;
    orvik::writeFile(dir / "status", "Name:\ttest\nVmPeak:\t 9999 kB\nVmRSS:\t     2048 kB\nVmRSS:\t 1 kB\n");
    orvik::writeFile(dir / "no_rss", "Name:\ttest\n");
    // These getters ignore the pid and point at prepared files. The first VmRSS line wins, so 2048
    // kB comes back as 2097152 bytes. A file without that line and a missing file both give
    // nullopt.
    EXPECT_EQ(getVmRSS(1, [&](pid_t) { return Path(dir / "status"); }), 2048u * 1024);
    EXPECT_EQ(getVmRSS(1, [&](pid_t) { return Path(dir / "no_rss"); }), std::nullopt);
    EXPECT_EQ(getVmRSS(1, [&](pid_t) { return Path(dir / "missing"); }), std::nullopt);

    const std::optional<uint64_t> own = getVmRSS(::getpid(), procStatus);
    ASSERT_TRUE(own.has_value());
    EXPECT_GT(*own, 0u);
    // The kernel reports the size in whole kB, so the byte count must be a multiple of 1024.
    EXPECT_EQ(*own % 1024, 0u);
}

TEST(MemoryTrackerTest, ReservedIsWhatTrackedProcessesMayStillGrowInto)
{
    // The fake reader captures this variable by reference and returns it for any pid, so each
    // assignment below changes what the next update sees for all tracked processes.
    std::optional<uint64_t> rss = 300;
    MemoryTracker tracker([&](pid_t, StatusFilePathGetter) { return rss; }, [](pid_t) { return Path(); });
    EXPECT_TRUE(tracker.add(7, 1000));
    // A second add for a tracked pid is refused and leaves the first peak of 1000 in place. The
    // resident size stays 0 until the first update.
    EXPECT_FALSE(tracker.add(7, 5));
    EXPECT_EQ(tracker.getProcessMemory(7)->peakBytes, 1000u);
    EXPECT_EQ(tracker.getProcessMemory(7)->currentVmRSS, 0u);

    // 1000 - 300 = 700. The call also stores the size it has just read, as the next line shows.
    EXPECT_EQ(tracker.getUpdatedReservedByte(), 700u);
    EXPECT_EQ(tracker.getProcessMemory(7)->currentVmRSS, 300u);
    // An unreadable size counts as 0, so the full peak is reserved. A process above its peak, 1500
    // against 1000, adds 0 and not a negative amount.
    rss = std::nullopt;
    EXPECT_EQ(tracker.getUpdatedReservedByte(), 1000u);
    rss = 1500;
    EXPECT_EQ(tracker.getUpdatedReservedByte(), 0u);

    // The reserve is summed per process: 1000 - 100 plus 500 - 100. Removing a pid that is already
    // gone has no effect.
    rss = 100;
    EXPECT_TRUE(tracker.add(8, 500));
    EXPECT_EQ(tracker.getUpdatedReservedByte(), 900u + 400u);
    tracker.remove(7);
    tracker.remove(7);
    EXPECT_EQ(tracker.getUpdatedReservedByte(), 400u);
    EXPECT_EQ(tracker.getProcessMemory(7), std::nullopt);
}

TEST(MemoryTrackerTest, TracksARealProcessThroughItsStatusFile)
{
    MemoryTracker tracker(&getVmRSS, &procStatus);
    // With a peak of four times the present size, the result stays between the bounds unless the
    // process quadruples between the two readings.
    const uint64_t ownRss = *getVmRSS(::getpid(), &procStatus);
    ASSERT_TRUE(tracker.add(::getpid(), ownRss * 4));
    const uint64_t reserved = tracker.getUpdatedReservedByte();
    EXPECT_GT(reserved, 0u);
    EXPECT_LT(reserved, ownRss * 4);
}

TEST(MountedMapTest, CountsEntriesPerMountPoint)
{
    const palisor::testing::TempDir dir;
    const std::string table = dir / "mounts";
    // The table holds a literal \040, the octal escape for a blank in a mount table. It must be
    // decoded for "/mnt/a b" to be found below.
    orvik::writeFile(table, "tmpfs /mnt/x tmpfs rw 0 0\n"
                            "none /mnt/x ramfs rw 0 0\n"
                            "/dev/vdb /mnt/a\\040b ext4 rw 0 0\n");
    MountedMap mounted(table);
    EXPECT_EQ(mounted.count(Path("/mnt/x")), 2u);
    EXPECT_TRUE(mounted.isMounted(Path("/mnt/x")));
    // A doubled slash inside the path still matches, but a trailing one doesn't.
    EXPECT_TRUE(mounted.isMounted(Path("/mnt//x")));
    EXPECT_FALSE(mounted.isMounted(Path("/mnt/x/")));
    EXPECT_EQ(mounted.count(Path("/mnt/y")), 0u);
    EXPECT_TRUE(mounted.isMounted(Path("/mnt/a b")));

    // A snapshot: it changes on update only, and a failed update keeps the old one.
    orvik::writeFile(table, "tmpfs /mnt/y tmpfs rw 0 0\n");
    EXPECT_TRUE(mounted.isMounted(Path("/mnt/x")));
    mounted.update();
    EXPECT_FALSE(mounted.isMounted(Path("/mnt/x")));
    EXPECT_EQ(mounted.count(Path("/mnt/y")), 1u);
    Path(table).unlink();
    EXPECT_THROW(mounted.update(), orvik::exception::FileNotExist);
    EXPECT_TRUE(mounted.isMounted(Path("/mnt/y")));

    // The constructor reads the table itself, so a missing file already fails there.
    EXPECT_THROW(MountedMap(Path(dir / "missing")), orvik::exception::FileNotExist);
}

TEST(MountedMapTest, ThisMachinesRootIsMounted)
{
    const MountedMap mounted(Path("/proc/self/mounts"));
    EXPECT_TRUE(mounted.isMounted(Path("/")));
    EXPECT_GE(mounted.count(Path("/proc")), 1u);
}

TEST(DiskProbeTest, DataVolumeSpaceWhateverTheRepositoryKind)
{
    palisor::testing::runInPrivateMounts({"/pv"}, [] {
        // The reference is taken inside the private mounts, so it describes the same /pv that the
        // probe sees. Block counts are in units of f_frsize, hence the products below. Free space
        // can change between the two calls, so it is only checked against bounds.
        struct statvfs expected {};
        ASSERT_EQ(::statvfs("/pv", &expected), 0);
        const orvik::DedupResourceContext context("account", std::nullopt);
        for (const char* shared : {"false", "true"}) {
            SCOPED_TRACE(shared);
            ASSERT_EQ(::setenv("REPO_IS_TARN_SHARE", shared, 1), 0);
            const orvik::os::DiskSize size = getDiskSpace(context);
            EXPECT_EQ(size.totalBytes, static_cast<uint64_t>(expected.f_blocks) * expected.f_frsize);
            EXPECT_GT(size.totalFreeBytes, 0u);
            EXPECT_LE(size.totalFreeBytes, size.totalBytes);
        }
        const orvik::os::DiskSize share = getShareDiskSpace(context);
        EXPECT_EQ(share.totalBytes, static_cast<uint64_t>(expected.f_blocks) * expected.f_frsize);
    });
}

} // namespace
