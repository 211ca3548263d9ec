/*
 * Checks the process-wide backup state holder through its public calls: progress with a smoothed
 * speed, the stop request and its reason, step statistics, the cached backup plan, and which
 * fields a reset clears or keeps. The tests share one singleton, so the fixture lowers the stop
 * request and resets the manager before each of them, and values that a reset keeps can reach
 * later tests. Speed is worked out from a fixed wall clock that the tests move by hand, with no
 * sleeping. Plan writes must succeed in the system database before the cache takes them.
 */
#include "state/backup_data_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "orvik/logger.h"
#include "orvik/threads/wall_clock.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/temp_dir.h"
#include "state/service_end.h"
#include "system-db/system_db.h"

namespace {

constexpr int64_t kStart = 1800000000;

// The process-wide manager as a fresh connection sees it, on a fixed wall clock.
class BackupDataManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(kStart)));
        // The stop request is lowered by its own call, so no test depends on whether a reset
        // touches it.
        manager.setStopRequested(false, 0);
        manager.reset();
    }
    void TearDown() override
    {
        // The clock override and the database are process-wide and would leak into the next test.
        // The database is closed here even after tests that never opened it or closed it
        // themselves, so closing must tolerate a closed one.
        orvik::threads::setWallClock(std::nullopt);
        SystemDB::deinitialize();
    }

    static void advance(int seconds) { orvik::threads::advanceWallClock(std::chrono::seconds(seconds)); }
    int speed()
    {
        uint64_t transferred = 0, delta = 0, total = 0, start = 0;
        // Starts at -1, which no test expects, so a getProgress that left the speed unset would
        // show up as a failure.
        int value = -1;
        manager.getProgress(transferred, delta, total, value, start);
        return value;
    }

    BackupDataManager& manager = BackupDataManager::getInstance();
};

// Name and uuid come from the same word, so either field tells which plan was read: "first" gives
// the name "plan first".
BackupPlan planNamed(const std::string& uuid)
{
    BackupPlan plan;
    plan.uuid = uuid;
    plan.name = "plan " + uuid;
    return plan;
}

} // namespace

// A rate is the growth of the count divided by the seconds since the last sample. It becomes the
// speed as it is when the speed is 0; otherwise it weighs one tenth against nine tenths of the old
// speed: 1000 * 0.9 + 2000 * 0.1 = 1100.
TEST_F(BackupDataManagerTest, ProgressAndSmoothedSpeed)
{
    manager.setStartTime(kStart);
    manager.setDeltaUpload(7);
    // Each step builds on the one before, so their order matters. The 200 gives no rate but
    // becomes the next base: (1200 - 200) / 1 = 1000. An unchanged count leaves the sample time
    // alone, so the next 1000 are spread over 2 seconds: 500, and 1100 * 0.9 + 500 * 0.1 = 1040.
    // The drop to 10 zeroes the speed and sets a new base: (2010 - 10) / 2 = 1000.
    const struct {
        const char* name;
        int advanceSeconds;
        uint64_t transferred;
        int speed;
    } steps[] = {
        {"first sample after a reset", 0, 100, 0},
        {"second update within the same second", 0, 200, 0},
        {"first rate", 1, 1200, 1000},
        {"rate 2000 on a speed of 1000", 1, 3200, 1100},
        {"unchanged count", 1, 3200, 1100},
        {"rate over the two seconds since the last sample", 1, 3200 + 2 * 500, 1040},
        {"count going backwards", 1, 10, 0},
        {"rate on a speed of 0", 2, 2010, 1000},
    };
    for (const auto& step : steps) {
        advance(step.advanceSeconds);
        manager.updateProgress(step.transferred, 5000);
        EXPECT_EQ(speed(), step.speed) << step.name;
    }
    uint64_t transferred = 0, delta = 0, total = 0, start = 0;
    int value = 0;
    manager.getProgress(transferred, delta, total, value, start);
    EXPECT_EQ(transferred, 2010u);
    EXPECT_EQ(total, 5000u);
    // The delta and the start time were set once before the loop; progress updates must leave both
    // alone.
    EXPECT_EQ(delta, 7u);
    EXPECT_EQ(start, static_cast<uint64_t>(kStart));

    manager.resetProgress();
    manager.getProgress(transferred, delta, total, value, start);
    EXPECT_EQ(transferred + delta + total + start, 0u) << "(0, 0) clears the start time too";
    EXPECT_EQ(value, 0);
    // A second has to pass here, or a speed of 0 could come from the clock standing still instead
    // of from the forgotten sample.
    advance(1);
    manager.updateProgress(1000, 5000);
    EXPECT_EQ(speed(), 0) << "the first sample after a reset has no rate";
}

TEST_F(BackupDataManagerTest, StopReasonPrecedence)
{
    // Fetched once, before any request: the address must stay valid and show each later change,
    // since holders of the pointer don't ask for it again.
    const std::atomic<bool>* flag = manager.getStopFlagAddress();
    // Reason 5 replaces 1 and 2 replaces 5, but once 2 is held neither 1 nor 7 displaces it.
    // Lowering the flag ignores the reason passed with it, so {false, 3} gives 0, and after that 4
    // is accepted afresh.
    const struct {
        bool flag;
        int reason;
        int expected;
    } steps[] = {
        {true, 1, 1}, {true, 5, 5},  {true, 2, 2}, {true, 1, 2},
        {true, 7, 2}, {false, 3, 0}, {true, 4, 4}, {false, 0, 0},
    };
    for (const auto& step : steps) {
        manager.setStopRequested(step.flag, step.reason);
        EXPECT_EQ(manager.isStopRequested(), step.flag);
        EXPECT_EQ(flag->load(), step.flag);
        EXPECT_EQ(manager.getStopReason(), step.expected) << step.flag << " " << step.reason;
    }
}

// The stop signal's handler raises the service's end before anything else of the stop runs: from then on the stop is
// requested, and a wait for it ends at once. Nothing clears it afterwards, a sign-out that ends after the stop
// included: the flag that the server calls and the snapshot driver read stays raised, and the stop's reason stays. The
// end lasts for the process's life, hence the child.
TEST_F(BackupDataManagerTest, TheServicesEndIsAStopThatNothingClears)
{
    palisor::testing::runInForkedChild(
        [] {},
        [this] {
            ServiceEnd::announce();
            EXPECT_TRUE(manager.isStopRequested()) << "from the signal's handler on";
            // The steady clock is used because the fixture has pinned the wall clock. The
            // one-second limit, well below the three-second timeout, tells an immediate return
            // from a wait that ran out.
            const auto began = std::chrono::steady_clock::now();
            EXPECT_TRUE(manager.waitStopRequested(std::chrono::seconds(3)));
            EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));

            const std::atomic<bool>* flag = manager.getStopFlagAddress();
            // After the end, a clearing request changes neither flag nor reason. A sign-out can
            // still replace the service stop as the reason, and its own clearing then leaves the
            // sign-out in place.
            const struct {
                const char* name;
                bool flag;
                int reason;
                int expected;
            } steps[] = {
                {"the stop's own request", true, kStopReasonServiceStop, kStopReasonServiceStop},
                {"the request cleared", false, 0, kStopReasonServiceStop},
                {"a sign-out under way", true, kStopReasonSignOut, kStopReasonSignOut},
                {"the sign-out's end", false, 0, kStopReasonSignOut},
            };
            for (const auto& step : steps) {
                SCOPED_TRACE(step.name);
                manager.setStopRequested(step.flag, step.reason);
                EXPECT_TRUE(manager.isStopRequested());
                EXPECT_TRUE(flag->load());
                EXPECT_EQ(manager.getStopReason(), step.expected);
            }
        });
}

TEST_F(BackupDataManagerTest, ResetClearsTheConnectionState)
{
    // Each field gets a value other than its cleared one, so that what the reset drops can be told
    // from what it keeps.
    manager.setNextBackupTime(kStart, 3600);
    manager.setDeviceId("device-1");
    manager.setDeviceUuid("machine-1");
    manager.setRunningTaskUpdated(true);
    manager.setTaskUpdated(true);
    manager.setBackedUp(true);
    manager.setAgentUpdating(true);
    manager.setOutOfBackupWindow(true);
    manager.setTimeOffset(-42);
    manager.setAbnormalExit(true);
    manager.setStatus(kStatusHaltedByServer, Json::Value("halted"));
    manager.setLastBackupResult({123, 4});
    manager.updateProgress(10, 20);

    uint32_t time = 0;
    int offset = 0;
    // The return value says whether a time is set, 0 for yes and -1 for none; the time and offset
    // come back through the arguments.
    EXPECT_EQ(manager.getNextBackupTime(time, offset), 0);
    EXPECT_EQ(time, static_cast<uint32_t>(kStart));
    EXPECT_EQ(offset, 3600);

    manager.reset();
    EXPECT_EQ(manager.getNextBackupTime(time, offset), -1);
    EXPECT_EQ(offset, 3600) << "the offset is kept; the time alone says none";
    EXPECT_EQ(manager.getDeviceId(), "");
    EXPECT_FALSE(manager.isRunningTaskUpdated());
    EXPECT_FALSE(manager.isTaskUpdated());
    EXPECT_FALSE(manager.isBackedUp());
    EXPECT_FALSE(manager.isAgentUpdating());
    EXPECT_EQ(manager.getTimeOffset(), 0);
    EXPECT_EQ(speed(), 0);

    // Kept across a reset.
    EXPECT_EQ(manager.getDeviceUuid(), "machine-1");
    EXPECT_TRUE(manager.isOutOfBackupWindow());
    EXPECT_TRUE(manager.isAbnormalExit());
    int code = 0;
    Json::Value detail;
    manager.getStatus(code, detail);
    EXPECT_EQ(code, kStatusHaltedByServer);
    EXPECT_EQ(detail, Json::Value("halted"));
    // Replaces the detail alone: the status code set earlier must survive it.
    manager.setStatusDetail(Json::Value(Json::objectValue));
    manager.getStatus(code, detail);
    EXPECT_EQ(code, kStatusHaltedByServer);
    EXPECT_TRUE(detail.isObject());
    EXPECT_EQ(manager.getLastBackupResult().time, 123u);
    EXPECT_EQ(manager.getLastBackupResult().status, 4);
    // A reset keeps these two flags, so they are lowered by hand for the tests that follow in this
    // process.
    manager.setAbnormalExit(false);
    manager.setOutOfBackupWindow(false);
}

TEST_F(BackupDataManagerTest, StepStatistics)
{
    // Taking also empties the sums, so this call drops anything an earlier test left behind.
    manager.takeVolumeStatistics();
    manager.addVolumeStatistic(7, "snapshot", 10, 100);
    // The same id and step add up in both numbers: 10 + 5 = 15 and 100 + 50 = 150.
    manager.addVolumeStatistic(7, "snapshot", 5, 50);
    manager.addVolumeStatistic(7, "read_disk", 1, 2);
    VolumeStatistics taken = manager.takeVolumeStatistics();
    EXPECT_EQ(taken.id, 7u);
    // The size is checked before the lookups because operator[] on a map inserts a missing key,
    // which would change the count.
    ASSERT_EQ(taken.steps.size(), 2u);
    EXPECT_EQ(taken.steps["snapshot"], std::make_pair(uint64_t{15}, uint64_t{150}));
    EXPECT_EQ(taken.steps["read_disk"], std::make_pair(uint64_t{1}, uint64_t{2}));

    taken = manager.takeVolumeStatistics();
    EXPECT_EQ(taken.id, VolumeStatistics::kNoId);
    EXPECT_TRUE(taken.steps.empty());

    // Sums are held for one id at a time, so adding for 9 throws away the 3 and 3 of id 8 although
    // nobody took them.
    manager.addVolumeStatistic(8, "send_data", 3, 3);
    manager.addVolumeStatistic(9, "send_hole", 4, 4);
    taken = manager.takeVolumeStatistics();
    EXPECT_EQ(taken.id, 9u);
    ASSERT_EQ(taken.steps.size(), 1u) << "a new id discards the previous sums";
    EXPECT_EQ(taken.steps["send_hole"], std::make_pair(uint64_t{4}, uint64_t{4}));
}

TEST_F(BackupDataManagerTest, CachedPlanFollowsTheDatabase)
{
    palisor::testing::CapturedLog<Logger> log;
    palisor::testing::TempDir dir;
    BackupPlan plan;
    EXPECT_EQ(manager.getBackupPlan(plan), -1) << "no plan after a reset";

    // A closed database refuses the write and says why: the cache keeps what it had.
    std::string failure;
    EXPECT_FALSE(manager.updateBackupPlan(planNamed("first"), &failure));
    EXPECT_EQ(failure, "the system database is not open");
    EXPECT_EQ(manager.getBackupPlan(plan), -1);
    EXPECT_TRUE(log.contains("Failed to update backup plan into db"));

    ASSERT_EQ(SystemDB::initialize(dir / "system.db"), 0);
    manager.updateBackupPlan(planNamed("first"));
    ASSERT_EQ(manager.getBackupPlan(plan), 0);
    EXPECT_EQ(plan.name, "plan first");
    BackupPlan stored;
    // Reads the database directly, past the manager's cache, to show that the write reached it.
    ASSERT_EQ(SystemDB::getBackupPlan(stored), 0);
    EXPECT_EQ(stored.uuid, "first");

    // Closing the database makes the next write fail while the cache holds a plan, unlike the
    // first refused write, which met an empty cache.
    SystemDB::deinitialize();
    manager.updateBackupPlan(planNamed("second"));
    ASSERT_EQ(manager.getBackupPlan(plan), 0);
    EXPECT_EQ(plan.uuid, "first") << "a failed write leaves the old plan in the cache";

    manager.reset();
    // The argument is filled beforehand to show that a -1 leaves the caller's plan as it was.
    BackupPlan untouched = planNamed("mine");
    EXPECT_EQ(manager.getBackupPlan(untouched), -1);
    EXPECT_EQ(untouched.uuid, "mine");
}

TEST_F(BackupDataManagerTest, SwiftInfoAndRoot)
{
    orvik::SwiftInfo info;
    info.url = "https://storage.example/v1";
    info.token = "tok";
    info.container = "box";
    manager.setSwiftInfo(info);
    const orvik::SwiftInfo copy = manager.getSwiftInfo();
    EXPECT_EQ(copy.url, info.url);
    EXPECT_EQ(copy.token, "tok");
    EXPECT_EQ(copy.container, "box");
    EXPECT_EQ(BackupDataManager::getSystemRootPath(), "/");
}
