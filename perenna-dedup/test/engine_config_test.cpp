/*
 * Checks ConfigLoader, which reads tunables from a JSON file and caches them by path, and
 * ConfigWriter, which changes single members of that file. Most of the tests work on one path in a
 * temporary directory, so after writing the file by hand they must erase the cached entry before
 * the loader sees the new text. Updates through the writer need no such step. The tests also fix
 * the difference between a file that is ignored, which gives defaults, and a member of the wrong
 * type, which throws. The writer must refuse values that the loader couldn't return unchanged.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "support/stored_file.h"
#include "zelmdedup-engine/util/config.h"

using namespace DedupEngine;
using namespace std::chrono_literals;

namespace {

// Held in 64 bits so that Int32Max + 1 is 2147483648 and doesn't overflow.
constexpr uint64_t Int32Max = std::numeric_limits<int32_t>::max();

class EngineConfigTest : public ::testing::Test {
protected:
    // The cache belongs to the process, not to the fixture, so it is emptied on both sides of a
    // test to keep entries from leaking into others.
    void SetUp() override { ConfigLoader::EraseAllCacheConfig(); }
    void TearDown() override { ConfigLoader::EraseAllCacheConfig(); }

    void writeFile(const std::string& text, mode_t mode = 0644) const
    {
        palisor::testing::writeFile(file, text);
        // Set explicitly, because the umask could alter the mode at creation and the loader's
        // decision to use the file depends on it.
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    }

    // Reads the disk directly, past the loader and its cache, so it shows what the writer really
    // stored.
    Json::Value fileJson() const { return orvik::fmt::to_json(palisor::testing::readFile(file)); }

    // What a caller gets with no usable file: 1000 for the bucket and nothing set for the rest. An
    // unset wait time differs from a stored 0s.
    void expectAllDefaults() const
    {
        EXPECT_EQ(ConfigLoader::GetCompactAccumulatedBucket(file), 1000u);
        EXPECT_FALSE(ConfigLoader::GetPortalMountLimit(file));
        EXPECT_EQ(ConfigLoader::GetCompactThreshold(file), CompactThreshold{});
        EXPECT_FALSE(ConfigLoader::GetJobQueueRotate(file).keepRecord);
        EXPECT_EQ(ConfigLoader::GetSaasSetting(file), SaasSetting{});
        EXPECT_FALSE(ConfigLoader::GetWaitRetryTime(file));
        EXPECT_FALSE(ConfigLoader::IsFuseCacheEnabled(file));
    }

    palisor::testing::TempDir dir;
    const std::string file = dir / "config.json";
};

} // namespace

TEST_F(EngineConfigTest, MissingFileGivesDefaultsUntilTheCacheIsErased)
{
    // This first lookup also caches the absence of the file, which is why the text written next
    // has no effect until the entry is erased.
    expectAllDefaults();
    writeFile(R"({"compact_accumulated_bucket": 7, "wait_retry_time": 30})");
    expectAllDefaults();
    ConfigLoader::EraseCacheConfig(file);
    EXPECT_EQ(ConfigLoader::GetCompactAccumulatedBucket(file), 7u);
    EXPECT_EQ(ConfigLoader::GetWaitRetryTime(file), 30s);
}

// Each case pairs a document with the getters it affects. Together they fix member names, nesting,
// units and the treatment of negative numbers.
TEST_F(EngineConfigTest, MembersAreReadInTheirTypes)
{
    struct Case {
        std::string json;
        std::function<void(const orvik::Path&)> check;
    };
    const std::vector<Case> cases = {
        {R"({"wait_retry_time": 30, "wait_check_interval": 5})",
         [](const orvik::Path& p) {
             EXPECT_EQ(ConfigLoader::GetWaitRetryTime(p), 30s);
             EXPECT_EQ(ConfigLoader::GetWaitCheckInterval(p), 5s);
         }},
        {R"({"init_stream_max_retry": -1, "connectord_suspend_grace_period": 2147483647})",
         [](const orvik::Path& p) {
             // A negative number wraps into the unsigned result: -1 becomes 2^32 - 1 here, and
             // 2^64 - 1 for the 64-bit keep_record below.
             EXPECT_EQ(ConfigLoader::GetInitStreamMaxRetry(p), 4294967295u);
             EXPECT_EQ(ConfigLoader::GetConnectordSuspendGracePeriod(p), 2147483647u);
         }},
        {R"({"jobqueue_rotate": {"keep_record": -1}})",
         [](const orvik::Path& p) {
             const JobQueueRotate rotate = ConfigLoader::GetJobQueueRotate(p);
             EXPECT_EQ(rotate.keepRecord, std::numeric_limits<uint64_t>::max());
             EXPECT_FALSE(rotate.keepTime);
             EXPECT_FALSE(rotate.updateFreq);
         }},
        {R"({"jobqueue_rotate": {"keep_time": 3, "rotata_freq": 60}, "compact_accumulated_bucket": -2})",
         [](const orvik::Path& p) {
             const JobQueueRotate rotate = ConfigLoader::GetJobQueueRotate(p);
             // The loader takes updateFreq from a member spelled rotata_freq; existing files
             // depend on that exact spelling.
             EXPECT_EQ(rotate.keepTime, 3u);
             EXPECT_EQ(rotate.updateFreq, 60u);
             // -2 wraps to 2^64 - 2, although 3000000000 is refused for the same member: the
             // number must fit a signed 32-bit integer before it is widened.
             EXPECT_EQ(ConfigLoader::GetCompactAccumulatedBucket(p), std::numeric_limits<uint64_t>::max() - 1);
         }},
        {R"({"compact_threshold": {"worm": {"reduce_percent": 20}}})",
         [](const orvik::Path& p) {
             // The worm and no_worm groups are independent: giving one leaves the other's values
             // unset.
             EXPECT_EQ(ConfigLoader::GetCompactThreshold(p), CompactThreshold{.reducePercentWorm = 20});
         }},
        {R"({"compact_threshold": {"estimated_compress_percent": 60, "max_unlink_files_per_job": 9,
             "no_worm": {"reduce_percent": 10, "reduce_minimal_bytes": 18446744073709551615}}})",
         [](const orvik::Path& p) {
             // The extra parentheses keep the macro from splitting the initializer at its commas.
             // reduce_minimal_bytes takes the full unsigned 64-bit range, unlike the bucket count.
             EXPECT_EQ(ConfigLoader::GetCompactThreshold(p),
                       (CompactThreshold{.reducePercent = 10,
                                         .minimalReduceSize = std::numeric_limits<uint64_t>::max(),
                                         .estimatedCompressPercent = 60,
                                         .maxUnlinkFilesPerJob = 9}));
         }},
        {R"({"portal_mount_limit": -5, "fragmentation_threshold": 0.25, "fuse_cache_enable": false,
             "force_stop_proxy_wait_seconds": 12, "jobqueue_cron_job_setting": {"trigger_interval": 3600},
             "jobqueue_space_monitor_setting": {"trigger_interval": 60},
             "legacy_saas_backupd_setting": {"legacy_saas_worker_limit": 4},
             "saas_setting": {"segment_threshold": 1, "punch_size_threshold": 2, "clean_distribution_period": 3}})",
         [](const orvik::Path& p) {
             EXPECT_EQ(ConfigLoader::GetPortalMountLimit(p), -5);
             // 0.25 is exact in binary, so the float can be compared for equality.
             EXPECT_EQ(ConfigLoader::GetFragmentationThreshold(p), 0.25f);
             EXPECT_EQ(ConfigLoader::IsFuseCacheEnabled(p), false);
             EXPECT_EQ(ConfigLoader::GetStopProxyWaitSeconds(p), 12u);
             EXPECT_EQ(ConfigLoader::GetJobQueueCronJobSetting(p).triggerInterval, 3600u);
             EXPECT_EQ(ConfigLoader::GetJobQueueSpaceMonitorSetting(p).triggerInterval, 60u);
             EXPECT_EQ(ConfigLoader::GetLegacySaasBackupdSetting(p), LegacySaasBackupdSetting{.saasWorkerLimit = 4});
             // The fields are declared in another order than the JSON above: punch_size_threshold
             // 2, clean_distribution_period 3, then segment_threshold 1.
             EXPECT_EQ(ConfigLoader::GetSaasSetting(p), (SaasSetting{2, 3, 1}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        writeFile(c.json);
        // All cases share one path; without this every case after the first would be checked
        // against the first document.
        ConfigLoader::EraseCacheConfig(file);
        c.check(file);
    }
}

// The document parses but the requested member has the wrong type or range. Wait times refuse -1
// instead of wrapping it like the counters, and a number of seconds too large for the duration is
// refused as well.
TEST_F(EngineConfigTest, MembersThatDoNotConvertThrow)
{
    struct Case {
        std::string json;
        std::function<void(const orvik::Path&)> get;
    };
    const std::vector<Case> cases = {
        {R"({"wait_retry_time": "30"})", [](const orvik::Path& p) { ConfigLoader::GetWaitRetryTime(p); }},
        {R"({"wait_check_interval": -1})", [](const orvik::Path& p) { ConfigLoader::GetWaitCheckInterval(p); }},
        {R"({"wait_retry_time": 18446744073709551615})",
         [](const orvik::Path& p) { ConfigLoader::GetWaitRetryTime(p); }},
        {R"({"compact_accumulated_bucket": 3000000000})",
         [](const orvik::Path& p) { ConfigLoader::GetCompactAccumulatedBucket(p); }},
        {R"({"fuse_cache_enable": "yes"})", [](const orvik::Path& p) { ConfigLoader::IsFuseCacheEnabled(p); }},
        {R"({"compact_threshold": [1, 2]})", [](const orvik::Path& p) { ConfigLoader::GetCompactThreshold(p); }},
        {R"([1, 2])", [](const orvik::Path& p) { ConfigLoader::GetPortalMountLimit(p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        writeFile(c.json);
        ConfigLoader::EraseCacheConfig(file);
        EXPECT_THROW(c.get(file), orvik::exception::InvalidArgument);
    }
}

// Broken syntax is treated like a missing file, whereas a well-formed array at the top level
// throws.
TEST_F(EngineConfigTest, UnparsableFileGivesDefaults)
{
    writeFile(R"({"wait_retry_time": 30,)");
    expectAllDefaults();
}

// Starts without a file, so the first update has to create it and the later ones have to add to
// it. The values include the largest accepted ones and zeros, which must come back as stored
// zeros.
TEST_F(EngineConfigTest, WrittenValuesReadBack)
{
    const CompactThreshold threshold{.reducePercent = 10,
                                     .minimalReduceSize = std::numeric_limits<uint64_t>::max(),
                                     .reducePercentWorm = Int32Max,
                                     .estimatedCompressPercent = 0,
                                     .maxUnlinkFilesPerJob = 500};
    const LegacySaasBackupdSetting legacy{1, 2, std::numeric_limits<uint64_t>::max()};
    const SaasSetting saas{4, 5, 6};
    ConfigWriter::UpdateCompactAccumulatedBucket(file, Int32Max);
    ConfigWriter::UpdateCompactThreshold(file, threshold);
    ConfigWriter::UpdateJobQueueCronJobSetting(file, {3600});
    // This member is written as a full 64-bit number, so the 32-bit limit of the bucket count
    // doesn't apply.
    ConfigWriter::UpdateJobQueueSpaceMonitorSetting(file, {std::numeric_limits<uint64_t>::max()});
    ConfigWriter::UpdateLegacySaasBackupdSetting(file, legacy);
    ConfigWriter::UpdateSaasSetting(file, saas);
    ConfigWriter::UpdateConnectordSuspendGracePeriod(file, 30);
    ConfigWriter::UpdateWaitRetryTime(file, 45s);
    ConfigWriter::UpdateWaitCheckInterval(file, 0s);
    ConfigWriter::UpdateFragmentationThreshold(file, 0.125f);
    ConfigWriter::UpdateFuseCacheEnable(file, true);
    ConfigWriter::UpdateInitStreamMaxRetry(file, Int32Max);
    ConfigWriter::UpdateStopProxyWaitSeconds(file, 9);

    EXPECT_EQ(ConfigLoader::GetCompactAccumulatedBucket(file), Int32Max);
    EXPECT_EQ(ConfigLoader::GetCompactThreshold(file), threshold);
    EXPECT_EQ(ConfigLoader::GetJobQueueCronJobSetting(file).triggerInterval, 3600u);
    EXPECT_EQ(ConfigLoader::GetJobQueueSpaceMonitorSetting(file).triggerInterval, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(ConfigLoader::GetLegacySaasBackupdSetting(file), legacy);
    EXPECT_EQ(ConfigLoader::GetSaasSetting(file), saas);
    EXPECT_EQ(ConfigLoader::GetConnectordSuspendGracePeriod(file), 30u);
    EXPECT_EQ(ConfigLoader::GetWaitRetryTime(file), 45s);
    EXPECT_EQ(ConfigLoader::GetWaitCheckInterval(file), 0s);
    EXPECT_EQ(ConfigLoader::GetFragmentationThreshold(file), 0.125f);
    EXPECT_EQ(ConfigLoader::IsFuseCacheEnabled(file), true);
    EXPECT_EQ(ConfigLoader::GetInitStreamMaxRetry(file), Int32Max);
    EXPECT_EQ(ConfigLoader::GetStopProxyWaitSeconds(file), 9u);

    // An empty value removes the member and leaves the others.
    ConfigWriter::UpdateCompactAccumulatedBucket(file, std::nullopt);
    // The loader has already cached this path, so getting the default back shows that an update
    // reaches later lookups without an erase.
    EXPECT_EQ(ConfigLoader::GetCompactAccumulatedBucket(file), 1000u);
    EXPECT_EQ(ConfigLoader::GetStopProxyWaitSeconds(file), 9u);
}

// An update merges into what is on disk, members it knows nothing about included. The mode must
// survive too, since the loader ignores a file that gained write permission for others.
TEST_F(EngineConfigTest, UpdateStartsFromTheFileAndKeepsOtherMembers)
{
    writeFile(R"({"portal_mount_limit": 3, "jobqueue_rotate": {"keep_record": 8}})");
    ConfigWriter::UpdateFuseCacheEnable(file, true);
    EXPECT_EQ(ConfigLoader::IsFuseCacheEnabled(file), true);
    EXPECT_EQ(ConfigLoader::GetPortalMountLimit(file), 3);
    EXPECT_EQ(ConfigLoader::GetJobQueueRotate(file).keepRecord, 8u);
    EXPECT_EQ(modeOf(file), 0644u);
}

// Both groups are written as null while the two ungrouped limits are left out; reading this back
// gives an empty threshold again.
TEST_F(EngineConfigTest, EmptyThresholdWritesNullGroups)
{
    ConfigWriter::UpdateCompactThreshold(file, CompactThreshold{});
    Json::Value expected(Json::objectValue);
    expected["compact_threshold"]["worm"] = Json::Value();
    expected["compact_threshold"]["no_worm"] = Json::Value();
    EXPECT_EQ(fileJson(), expected);
    EXPECT_EQ(ConfigLoader::GetCompactThreshold(file), CompactThreshold{});
}

// Each update must throw and leave the file as it was. Integers above 2147483647 fail because the
// loader would reject them, negative waits likewise, and JSON has no number for NaN or infinity.
TEST_F(EngineConfigTest, ValuesThatCouldNotBeReadBackAreRefused)
{
    const std::vector<std::function<void()>> updates = {
        [this] { ConfigWriter::UpdateCompactAccumulatedBucket(file, 3000000000u); },
        [this] { ConfigWriter::UpdateCompactThreshold(file, {.maxUnlinkFilesPerJob = Int32Max + 1}); },
        [this] { ConfigWriter::UpdateCompactThreshold(file, {.reducePercentWorm = 4294967295u}); },
        [this] { ConfigWriter::UpdateConnectordSuspendGracePeriod(file, Int32Max + 1); },
        [this] { ConfigWriter::UpdateInitStreamMaxRetry(file, 4294967295u); },
        [this] { ConfigWriter::UpdateStopProxyWaitSeconds(file, Int32Max + 1); },
        [this] { ConfigWriter::UpdateWaitRetryTime(file, -1s); },
        [this] { ConfigWriter::UpdateWaitCheckInterval(file, -1s); },
        [this] { ConfigWriter::UpdateFragmentationThreshold(file, std::nanf("")); },
        [this] { ConfigWriter::UpdateFragmentationThreshold(file, std::numeric_limits<float>::infinity()); },
    };
    // Existing content makes an unwanted write visible: the text is compared in full after the
    // loop.
    writeFile(R"({"portal_mount_limit": 3})");
    for (size_t i = 0; i < updates.size(); ++i) {
        EXPECT_THROW(updates[i](), orvik::exception::InvalidArgument) << "update " << i;
    }
    EXPECT_EQ(orvik::fmt::to_string(fileJson()), R"({"portal_mount_limit":3})");
}

// Removal without a file must not create one. With a file, the whole compact_threshold member
// goes, not just its values, as the exact text at the end shows.
TEST_F(EngineConfigTest, RemoveCompactThresholdKeepsOtherTunables)
{
    ConfigWriter::RemoveCompactThreshold(file);
    EXPECT_FALSE(std::filesystem::exists(file));

    ConfigWriter::UpdateCompactThreshold(file, {.reducePercent = 5});
    ConfigWriter::UpdateWaitRetryTime(file, 20s);
    ConfigWriter::RemoveCompactThreshold(file);
    EXPECT_EQ(ConfigLoader::GetCompactThreshold(file), CompactThreshold{});
    EXPECT_EQ(ConfigLoader::GetWaitRetryTime(file), 20s);
    EXPECT_EQ(orvik::fmt::to_string(fileJson()), R"({"wait_retry_time":20})");
}

// Members can't be added to an array, and replacing the document would lose its content, so the
// update throws and the file stays.
TEST_F(EngineConfigTest, WriterRefusesADocumentThatIsNoObject)
{
    writeFile("[1, 2]");
    EXPECT_THROW(ConfigWriter::UpdateFuseCacheEnable(file, true), std::exception);
    EXPECT_EQ(orvik::fmt::to_string(fileJson()), "[1,2]");
}

// A file is used only if neither group nor others can write to it: 0664 fails for the group, 0646
// for others, 0666 for both. A symbolic link is ignored even when its target is acceptable.
TEST_F(EngineConfigTest, FilesOthersMayChangeAreIgnored)
{
    const std::string settings = R"({"wait_retry_time": 30, "compact_accumulated_bucket": 7})";
    for (const mode_t mode : {0664, 0646, 0666}) {
        SCOPED_TRACE(mode);
        writeFile(settings, mode);
        ConfigLoader::EraseCacheConfig(file);
        expectAllDefaults();
    }
    writeFile(settings);
    // The defaults found for mode 0666 are still cached under this path.
    ConfigLoader::EraseCacheConfig(file);
    const std::string link = dir / "link.json";
    std::filesystem::create_symlink(file, link);
    EXPECT_FALSE(ConfigLoader::GetWaitRetryTime(link));
    // Asking for the target directly shows that the link itself was the reason for the missing
    // value above.
    EXPECT_EQ(ConfigLoader::GetWaitRetryTime(file), 30s);
}

// The mode remains 0644, so ownership alone decides here. The test must run as root, since an
// ordinary user can't give a file to someone else.
TEST_F(EngineConfigTest, FileOfAnotherUserIsIgnored)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file away";
    }
    writeFile(R"({"wait_retry_time": 30})");
    ASSERT_EQ(::chown(file.c_str(), palisor::testing::kUnprivilegedId, palisor::testing::kUnprivilegedId), 0);
    EXPECT_FALSE(ConfigLoader::GetWaitRetryTime(file));
}
