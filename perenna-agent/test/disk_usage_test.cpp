/*
 * Tests the guard that stops a backup when its disk runs low. A DiskUsage takes its threshold from
 * the environment when it is built, so the tests set the variable first and then report written
 * sizes or ask for a check. Data bytes add up until they reach a GiB, which makes a check of the
 * free space due; a check that passes starts the count again, one that fails stays due. Tests that
 * need a known amount of free space run on a small tmpfs in private mounts, with their logs kept
 * outside it.
 */
#include "zelmdedup-agent/util/disk_usage.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "orvik/exception/exception"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"

namespace {

using DedupAgent::DiskUsage;
using palisor::testing::ScopedEnv;

constexpr uint64_t GiB = 1073741824;
constexpr uint64_t MiB = 1048576;

uint64_t available(const std::string& path)
{
    return std::filesystem::space(path).available;
}

class DiskGuard : public ::testing::Test {
protected:
    // Runs `body` with an 8 MiB tmpfs at `root` and a scratch directory beside it for logs.
    void onSmallDisk(const std::optional<std::string>& threshold, const std::function<void()>& body)
    {
        palisor::testing::runInPrivateMounts({root}, [&] {
            // The assertion returns from this lambda only, so if the mount fails the body does not
            // run and cannot fill the real disk under root.
            ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0);
            const ScopedEnv env("ORVIK_NO_SPACE_THRESHOLD", threshold);
            body();
        });
    }

    palisor::testing::TempDir scratch;
    std::string root = scratch / "repo";
};

TEST_F(DiskGuard, TheThresholdComesFromTheEnvironment)
{
    // Unset gives the default of 1 GiB. Parsing skips leading blanks and stops at the first
    // character that is not a digit, so " 123abc" gives 123. The closing bracket pins the whole
    // number: 1234 would not match.
    struct Case {
        std::optional<std::string> value;
        const char* logged;
    } const cases[] = {
        {std::nullopt, "_noSpaceThreshold[1073741824]."},
        {"4096", "_noSpaceThreshold[4096]."},
        {" 123abc", "_noSpaceThreshold[123]."},
    };
    const palisor::testing::TempDir dir;
    for (const Case& c : cases) {
        const palisor::testing::CapturedLog<Logger> log;
        const ScopedEnv env("ORVIK_NO_SPACE_THRESHOLD", c.value);
        const DiskUsage guard(dir.path());
        EXPECT_TRUE(log.contains("[INFO][disk_usage.cpp:")) << log.text();
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
    {
        const ScopedEnv env("ORVIK_NO_SPACE_THRESHOLD", "none");
        EXPECT_THROW(DiskUsage guard(dir.path()), std::invalid_argument);
    }
    {
        const ScopedEnv env("ORVIK_NO_SPACE_THRESHOLD", "99999999999999999999999");
        EXPECT_THROW(DiskUsage guard(dir.path()), std::out_of_range);
    }
}

TEST_F(DiskGuard, OnlyAFullGibibyteOfDataTriggersACheck)
{
    // A threshold above the whole disk: every check fails, so a throw shows that a check ran.
    onSmallDisk(std::to_string(16 * MiB), [&] {
        DiskUsage guard(root);
        // Zero and Hole sizes do not count towards the GiB: 200 GiB of them cause no check,
        // although one would fail.
        EXPECT_NO_THROW(guard.updateAndCheckAvailableSpace(100 * GiB, DedupEngine::Zero));
        EXPECT_NO_THROW(guard.updateAndCheckAvailableSpace(100 * GiB, DedupEngine::Hole));
        EXPECT_NO_THROW(guard.updateAndCheckAvailableSpace(GiB - 1, DedupEngine::Data));
        // GiB - 1 was counted above, so this byte brings the sum to exactly GiB, and reaching it
        // is enough.
        EXPECT_THROW(guard.updateAndCheckAvailableSpace(1, DedupEngine::Data), orvik::exception::NoSpace);
        // Not reset after a failure: every later report checks again.
        EXPECT_THROW(guard.updateAndCheckAvailableSpace(0, DedupEngine::Hole), orvik::exception::NoSpace);
        EXPECT_THROW(guard.updateAndCheckAvailableSpace(1, DedupEngine::Zero), orvik::exception::NoSpace);

        DiskUsage single(root);
        EXPECT_THROW(single.updateAndCheckAvailableSpace(GiB, DedupEngine::Data), orvik::exception::NoSpace);
    });
}

TEST_F(DiskGuard, ADiskThatFillsStopsTheBackupAtTheNextDueCheck)
{
    onSmallDisk(std::to_string(MiB), [&] {
        // The log lies in scratch, off the tmpfs, so writing it cannot change the free space
        // quoted in the expected message.
        const palisor::testing::CapturedLog<Logger> log(scratch / "engine.log", "DEFAULT");
        DiskUsage guard(root);
        const uint64_t initial = available(root);
        // The disk is almost empty, so this check passes and the count starts again. The file
        // written next therefore goes unnoticed until another full GiB is reported.
        guard.updateAndCheckAvailableSpace(GiB, DedupEngine::Data);

        // 7.5 MiB of the 8 MiB leaves at most 0.5 MiB, under the 1 MiB threshold.
        palisor::testing::writeFile(root + "/data", std::string(7 * MiB + MiB / 2, 'd'));
        const uint64_t current = available(root);
        ASSERT_LT(current, MiB);
        EXPECT_NO_THROW(guard.updateAndCheckAvailableSpace(GiB - 1, DedupEngine::Data));
        // The written size is the running total, GiB + (GiB - 1) + 1 = 2 GiB, not the count since
        // the last check.
        const std::string message = "disk no enough space. Initial available space [" + std::to_string(initial) +
                                    "], current available space [" + std::to_string(current) +
                                    "], backup written size [" + std::to_string(2 * GiB) + "], no space threshold[" +
                                    std::to_string(MiB) + "].";
        palisor::testing::expectError<orvik::exception::NoSpace>(
            [&] { guard.updateAndCheckAvailableSpace(1, DedupEngine::Data); }, message);
        palisor::testing::expectError<orvik::exception::NoSpace>([&] { guard.checkAvailableSpace(); }, message);
        EXPECT_TRUE(log.contains("[ERROR][disk_usage.cpp:")) << log.text();
        EXPECT_TRUE(log.contains(message)) << log.text();
        // Nothing observed: only the error line.
        EXPECT_FALSE(log.contains("Disk usage observation:"));

        std::filesystem::remove(root + "/data");
        // The failed check is still due, so even a Hole of 0 bytes runs it; with the file gone it
        // passes.
        EXPECT_NO_THROW(guard.updateAndCheckAvailableSpace(0, DedupEngine::Hole));
        EXPECT_NO_THROW(guard.updateAndCheckAvailableSpace(1, DedupEngine::Data));
    });
}

TEST_F(DiskGuard, AFailedCheckLogsTheSizeOfTheObservedDirectories)
{
    onSmallDisk(std::to_string(16 * MiB), [&] {
        const palisor::testing::CapturedLog<Logger> log(scratch / "engine.log", "DEFAULT");
        std::filesystem::create_directories(root + "/pool/sub");
        palisor::testing::writeFile(root + "/pool/a", std::string(1000, 'a'));
        palisor::testing::writeFile(root + "/pool/sub/b", std::string(24, 'b'));
        std::filesystem::create_directories(root + "/temp");
        DiskUsage guard(root);
        // Sizes include subdirectories: pool holds 1000 + 24 = 1024 bytes. A path that does not
        // exist is left out of the log, while an empty directory is listed with 0.
        guard.setObservePaths({root + "/pool", root + "/missing", root + "/temp"});
        EXPECT_THROW(guard.checkAvailableSpace(), orvik::exception::NoSpace);

        const std::string text = log.text();
        const size_t error = text.find("disk no enough space.");
        const size_t heading = text.find("Disk usage observation:");
        const size_t pool = text.find("---" + root + "/pool: 1024\n");
        const size_t temp = text.find("---" + root + "/temp: 0\n");
        ASSERT_NE(error, std::string::npos) << text;
        ASSERT_NE(heading, std::string::npos) << text;
        ASSERT_NE(pool, std::string::npos) << text;
        ASSERT_NE(temp, std::string::npos) << text;
        EXPECT_LT(error, heading);
        EXPECT_LT(heading, pool);
        EXPECT_LT(pool, temp);
        EXPECT_EQ(text.find("/missing"), std::string::npos) << text;
    });
}

TEST_F(DiskGuard, AnUnreadableFileSystemNeverTripsTheGuard)
{
    // 2^64 - 2, one below the largest uint64_t, so any real amount of free space is under it. That
    // nothing throws shows that a failed reading is not taken for a full disk.
    const ScopedEnv env("ORVIK_NO_SPACE_THRESHOLD", "18446744073709551614");
    DiskUsage guard(scratch / "missing");
    EXPECT_NO_THROW(guard.checkAvailableSpace());
    EXPECT_NO_THROW(guard.updateAndCheckAvailableSpace(GiB, DedupEngine::Data));
}

} // namespace
