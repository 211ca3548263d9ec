// The backup/restore event list over a real system database file, on a fixed wall clock.
#include "queues/backup_restore_event_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvik/logger.h"
#include "orvik/threads/wall_clock.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/temp_dir.h"
#include "state/backup_data_manager.h"
#include "system-db/system_db.h"

namespace {

// Retry times are 32-bit seconds, and kNow leaves room for the tests' jumps: ten years of 365 days
// add 315360000, giving 2115360000, still below 4294967295.
constexpr uint32_t kNow = 1800000000;
constexpr uint32_t kLater = kNow + 600;

// The defaults describe an event that can be picked at once: status 0 is waiting, retry time 0 is
// already due, and running task id 0 means the server has no task for it yet. Type 1 is a backup
// and type 2 a restore.
BackupRestoreEvent makeEvent(uint64_t id, int32_t type, const std::string& taskUuid, int32_t status = 0,
                             uint32_t retryTime = 0, uint64_t runningTaskId = 0)
{
    BackupRestoreEvent event;
    event.id = id;
    event.event_type = type;
    event.task_uuid = taskUuid;
    event.running_task_status = status;
    event.next_retry_time = retryTime;
    event.running_task_id = runningTaskId;
    return event;
}

// A task as the server would list it. The plan task uuid sits in the trigger, and the list takes
// it over as the task_uuid of an event it creates for an unknown backup task.
RunningTaskInfo makeTask(uint64_t id, int32_t type, int32_t status, const std::string& planTaskUuid = "")
{
    RunningTaskInfo info;
    info.task.id = id;
    info.task.type = type;
    info.task.status = status;
    info.trigger.plan_task_uuid = planTaskUuid;
    return info;
}

// Each test gets its own fixture object, but the wall clock, the log level, SystemDB and
// BackupDataManager are shared by the whole process. Whatever SetUp or a test changes in them has
// to be put back in TearDown.
class EventListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, while TearDown still runs.
        ASSERT_TRUE(log.ready());
        Logger::SetCompLevel(Logger::DEFAULT_FLAG, "event_list", Logger::L_DEBUG);
        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(kNow)));
        ASSERT_EQ(SystemDB::initialize(dir / "system-db.sqlite"), 0);
        BackupDataManager::getInstance().reset();
    }
    void TearDown() override
    {
        // TearDown runs before the fixture's members are destroyed, so the database is closed
        // while its temporary directory object still exists.
        SystemDB::deinitialize();
        orvik::threads::setWallClock(std::nullopt);
        BackupDataManager::getInstance().reset();
        // No part of the reset: a window closed by a test would cancel the backups of the process's later tests.
        BackupDataManager::getInstance().setOutOfBackupWindow(false);
        Logger::SetCompLevel(Logger::DEFAULT_FLAG, "event_list", Logger::L_INFO);
    }

    // A list that starts over the given rows, as after a restart.
    std::unique_ptr<BackupRestoreEventList> listOver(const std::vector<BackupRestoreEvent>& rows)
    {
        // The rows must be stored before the list is constructed, because the constructor is what
        // reads them. Rows added to the database afterwards would not reach this list.
        for (const BackupRestoreEvent& row : rows) {
            // EXPECT is used because the ASSERT macros return without a value and so only compile
            // in functions returning void.
            EXPECT_EQ(SystemDB::addBackupRestoreEvent(row), 0);
        }
        return std::make_unique<BackupRestoreEventList>();
    }

    // Reads the table and not the list, so a test can tell whether a change reached the database
    // or only the queue in memory.
    static std::vector<uint64_t> storedIds()
    {
        std::vector<BackupRestoreEvent> rows;
        EXPECT_EQ(SystemDB::getBackupRestoreEventList(rows), 0);
        std::vector<uint64_t> ids;
        for (const BackupRestoreEvent& row : rows) {
            ids.push_back(row.id);
        }
        return ids;
    }

    // The ids in pick order, popping and removing each event.
    static std::vector<uint64_t> drain(BackupRestoreEventList& list)
    {
        // Each popped event becomes the running one, and removing it frees that place and shortens
        // the list, which is what ends the loop. Events that are not yet due, or that are paused,
        // stay behind and are missing from the result.
        std::vector<uint64_t> ids;
        BackupRestoreEvent event;
        while (list.popNextEvent(event)) {
            ids.push_back(event.id);
            list.removeEvent(event);
        }
        return ids;
    }

    // The window is a string of flags. Callers pass 168 equal characters, all '1' for open or all
    // '0' for closed, so the result does not depend on which flag the clock selects. The uuid
    // stays the same, and events created from server tasks are expected to carry this plan.
    static void setPlan(const std::string& window)
    {
        BackupPlan plan;
        plan.uuid = "plan-1";
        plan.backup_window = window;
        plan.use_controller_timezone = true;
        plan.time_offset = 0;
        BackupDataManager::getInstance().updateBackupPlan(plan);
    }

    palisor::testing::TempDir dir;
    palisor::testing::CapturedLog<Logger> log;
};

// Every case stores its rows, starts a list over them and pops once. Among due events, those with
// status 1 or 3 go before the others, and equals go by queue position, not by retry time: in
// "earliest due" event 2 wins over event 3 although 3 has the smaller time. A backup that waits or
// is paused holds back the backups behind it, even one already running on the server, but no
// restore.
TEST_F(EventListTest, PickOrder)
{
    const uint32_t paused = kEventPausedRetryTime;
    const struct {
        const char* name;
        std::vector<BackupRestoreEvent> queue;
        uint64_t picked; // 0: none
    } cases[] = {
        {"empty", {}, 0},
        {"earliest due", {makeEvent(1, 1, "a", 0, kLater), makeEvent(2, 2, "", 0, kNow - 1), makeEvent(3, 2, "")}, 2},
        {"running task before waiting ones",
         {makeEvent(1, 1, "a", 0), makeEvent(2, 1, "b", 1), makeEvent(3, 1, "c", 1)},
         2},
        {"canceling restore before a pausing one", {makeEvent(1, 2, "", 2), makeEvent(2, 2, "", 3)}, 2},
        {"waiting backup excludes later backups, not restores",
         {makeEvent(1, 1, "a", 0, kLater), makeEvent(2, 1, "b"), makeEvent(3, 2, "")},
         3},
        {"paused backup blocks later backups", {makeEvent(1, 1, "a", 0, paused), makeEvent(2, 1, "b", 1)}, 0},
        {"excluded backup blocks the next one too",
         {makeEvent(1, 1, "a", 0, kLater), makeEvent(2, 1, "b", 0, kLater + 1), makeEvent(3, 1, "c")},
         0},
        {"due at exactly its time", {makeEvent(1, 1, "a", 0, kNow)}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The database outlives the case, and the next one uses the same ids again, so old rows
        // must go before its list is built.
        SystemDB::removeAllBackupRestoreEvent();
        auto list = listOver(c.queue);
        BackupRestoreEvent event;
        const bool taken = list->popNextEvent(event);
        // Ids in the table start at 1, which leaves 0 free to mean that nothing may be picked.
        EXPECT_EQ(taken, c.picked != 0);
        if (taken) {
            EXPECT_EQ(event.id, c.picked);
            // Picking clears the retry time. Event 2 of "earliest due" was stored with kNow - 1
            // and comes out with 0.
            EXPECT_EQ(event.next_retry_time, 0u);
            BackupRestoreEvent running;
            ASSERT_TRUE(list->getRunningEvent(running));
            EXPECT_EQ(running.id, c.picked);
        }
    }
    // The captured log spans all cases, so one match is enough from any case where b queues behind
    // an a that is waiting or paused.
    EXPECT_NE(log.text().find("exclude backup event(task_uuid: b) because of previous backup event(task_uuid: a) "
                              "has been processing"),
              std::string::npos);
}

// Runs one backup per abort reason through pop, status sync, return and second pop. The reason
// passed to returnEvent decides the delay and, for 2 and 4, turns the status to 2 (pausing).
TEST_F(EventListTest, ReturnWithEachAbortReason)
{
    // Reasons 1 and 6 wait the short interval, 3 the medium, 7 the long, 2 and 9 the very long
    // one, and 4 pauses the event. The rest, including the arbitrary 42, are due again at once.
    const struct {
        int32_t reason;
        uint32_t retryTime;
        int32_t status;
    } cases[] = {
        {0, kNow, 1},       {1, kNow + 30, 1},   {6, kNow + 30, 1},   {3, kNow + 300, 1},
        {7, kNow + 900, 1}, {2, kNow + 1800, 2}, {9, kNow + 1800, 1}, {4, kEventPausedRetryTime, 2},
        {5, kNow, 1},       {8, kNow, 1},        {42, kNow, 1},
    };
    setPlan(std::string(168, '1'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // The previous case may have moved the clock by up to ten years, so each one starts again
        // from kNow.
        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(kNow)));
        SystemDB::removeAllBackupRestoreEvent();
        auto list = listOver({makeEvent(1, 1, "a", 0, 0, 77)});
        // The four intervals differ, so the second at which the event becomes due shows which one
        // was used.
        list->setRetryIntervalShort(30);
        list->setRetryIntervalMedium(300);
        list->setRetryIntervalLong(900);
        list->setRetryIntervalVeryLong(1800);
        BackupRestoreEvent event;
        ASSERT_TRUE(list->popNextEvent(event));
        // The server turned the task to running while the event ran.
        list->updateRunningTaskStatus({makeTask(77, 1, 1)});
        // The caller's copy still has status 0 from the pop, yet the queued event is expected with
        // the synced status 1, while abort_reason is taken from this copy. The value 12 matches no
        // reason in the table, which shows that the argument of returnEvent is not written into
        // the field.
        event.abort_reason = 12;
        list->returnEvent(event, c.reason);

        BackupRestoreEvent queued;
        EXPECT_FALSE(list->getRunningEvent(queued));
        if (c.retryTime == kEventPausedRetryTime) {
            // A paused event does not become due by time, however far the clock moves. Only the
            // explicit resume releases it.
            orvik::threads::advanceWallClock(std::chrono::hours(24 * 365 * 10));
            EXPECT_FALSE(list->popNextEvent(queued));
            EXPECT_TRUE(list->resumeBackupEventFromPaused());
        } else if (c.retryTime > kNow) {
            // Checks both sides of the limit. For reason 3 the event is refused at kNow + 299 and
            // picked at kNow + 300.
            orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(c.retryTime - 1)));
            EXPECT_FALSE(list->popNextEvent(queued));
            orvik::threads::advanceWallClock(std::chrono::seconds(1));
        }
        ASSERT_TRUE(list->popNextEvent(queued));
        EXPECT_EQ(queued.running_task_status, c.status);
        EXPECT_EQ(queued.abort_reason, 12);
        // The stored row is the event as it was added.
        std::vector<BackupRestoreEvent> rows;
        ASSERT_EQ(SystemDB::getBackupRestoreEventList(rows), 0);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].running_task_status, 0);
        EXPECT_EQ(rows[0].abort_reason, 0);
    }
}

TEST_F(EventListTest, ReturnedEventWaitsItsDelay)
{
    auto list = listOver({makeEvent(1, 1, "a")});
    list->setRetryIntervalShort(30);
    BackupRestoreEvent event;
    ASSERT_TRUE(list->popNextEvent(event));
    list->returnEvent(event, 1);
    orvik::threads::advanceWallClock(std::chrono::seconds(29));
    EXPECT_FALSE(list->popNextEvent(event));
    orvik::threads::advanceWallClock(std::chrono::seconds(1));
    EXPECT_TRUE(list->popNextEvent(event));
}

// Only a backup of the task that waits for its retry time is taken up; a paused one waits for its window.
TEST_F(EventListTest, AWaitingBackupOfTheTaskIsTakenUpAtOnce)
{
    // Event 1 is the only backup of task a. Event 2 is paused, and event 3 has the same task uuid
    // but is a restore, so neither may be taken up.
    auto list = listOver({makeEvent(1, 1, "a", 0, 0, 77), makeEvent(2, 1, "b", 2, kEventPausedRetryTime),
                          makeEvent(3, 2, "a", 0, kLater)});
    list->setRetryIntervalLong(900);
    EXPECT_FALSE(list->takeUpWaitingBackup("a")) << "a due backup has nothing to wait for";
    BackupRestoreEvent event;
    ASSERT_TRUE(list->popNextEvent(event));
    ASSERT_EQ(event.id, 1u);
    // The return value is the new retry time, here the long interval: kNow + 900.
    EXPECT_EQ(list->returnEvent(event, ABORT_REASON_RESUME), kNow + 900);
    EXPECT_EQ(list->returnEvent(event, ABORT_REASON_RESUME), 0u) << "no longer the running one";
    EXPECT_FALSE(list->popNextEvent(event));

    EXPECT_FALSE(list->takeUpWaitingBackup("b"));
    EXPECT_FALSE(list->takeUpWaitingBackup("c"));
    EXPECT_TRUE(list->takeUpWaitingBackup("a"));
    // The clock has not moved since the return, so only takeUpWaitingBackup can have made the
    // event due.
    ASSERT_TRUE(list->popNextEvent(event));
    EXPECT_EQ(event.id, 1u);
    EXPECT_EQ(event.running_task_id, 77u);
    EXPECT_FALSE(list->popNextEvent(event)) << "the restore of task a and the paused backup still wait";
}

// A returned event goes back to its place by id, not to the end. Event 3 runs while 1 and 2 wait
// in front of it and 4 and 5 queue behind it.
TEST_F(EventListTest, ReturnKeepsIdOrderAndIgnoresOtherEvents)
{
    auto list = listOver({makeEvent(1, 2, "", 0, kLater), makeEvent(2, 2, "", 0, kLater), makeEvent(3, 2, ""),
                          makeEvent(4, 2, ""), makeEvent(5, 2, "")});
    BackupRestoreEvent event;
    ASSERT_TRUE(list->popNextEvent(event));
    ASSERT_EQ(event.id, 3u);
    BackupRestoreEvent stranger = makeEvent(9, 2, "");
    // Event 9 is not the running one, so returning it must neither queue it nor free the place
    // held by event 3.
    list->returnEvent(stranger, 0);
    BackupRestoreEvent running;
    ASSERT_TRUE(list->getRunningEvent(running));
    EXPECT_EQ(running.id, 3u);
    list->returnEvent(event, 0);
    // At kLater the first two are due as well, so the drain shows the whole queue. Appending event
    // 3 on return would have given 1, 2, 4, 5, 3.
    orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(kLater)));
    EXPECT_EQ(drain(*list), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

// Two events are twins when they carry the same running task id. Event 1 gets id 77 only while it
// runs, so the match with the queued event 2 shows up on its return. The merged event keeps id 1
// and its own row, and takes the twin's token and status.
TEST_F(EventListTest, ReturnMergesWithQueuedTwinAndDropsItsRow)
{
    // The twin waits until kLater so that its canceling status cannot put it ahead of event 1 in
    // the first pop.
    BackupRestoreEvent twin = makeEvent(2, 1, "a", 3, kLater, 77);
    twin.setDedupStreamToken("twin-token");
    BackupRestoreEvent first = makeEvent(1, 1, "a", 0, 0, 0);
    first.setDedupStreamToken("first-token");
    auto list = listOver({first, twin});
    BackupRestoreEvent event;
    ASSERT_TRUE(list->popNextEvent(event));
    ASSERT_EQ(event.id, 1u);
    // The list's running event and the caller's copy are separate objects, so the task id is set
    // on both before the return.
    list->setRunningTaskId(1, 77);
    event.running_task_id = 77;
    list->returnEvent(event, 0);

    EXPECT_EQ(storedIds(), (std::vector<uint64_t>{1}));
    BackupRestoreEvent merged;
    // The merged event is due at once, as reason 0 asks, and does not inherit the twin's wait
    // until kLater.
    ASSERT_TRUE(list->popNextEvent(merged));
    EXPECT_EQ(merged.id, 1u);
    EXPECT_EQ(merged.dedup_stream_token, "twin-token");
    EXPECT_EQ(merged.running_task_status, 3);
    EXPECT_FALSE(list->popNextEvent(event));
    const std::string text = log.text();
    const auto mergeAt = text.find("Merge event: ");
    ASSERT_NE(mergeAt, std::string::npos);
    EXPECT_LT(mergeAt, text.find("Return event: "));

    // After a restart only the returned event comes back.
    auto restarted = std::make_unique<BackupRestoreEventList>();
    EXPECT_EQ(drain(*restarted), (std::vector<uint64_t>{1}));
}

TEST_F(EventListTest, RestartOverStoredRows)
{
    auto list = listOver({makeEvent(4, 1, "a"), makeEvent(9, 2, "")});
    // The id 0 is a placeholder. addEvent writes the assigned id back into its argument: one more
    // than the highest stored id, so 9 gives 10.
    BackupRestoreEvent added = makeEvent(0, 1, "b");
    list->addEvent(added);
    EXPECT_EQ(added.id, 10u);
    EXPECT_EQ(storedIds(), (std::vector<uint64_t>{4, 9, 10}));
    EXPECT_NE(log.text().find("BackupRestoreEventList initial add event: '"), std::string::npos);

    // A running event is queued again with its stored content.
    BackupRestoreEvent running;
    ASSERT_TRUE(list->popNextEvent(running));
    // This changes only the event in memory. The row still says 0, which is what the second list
    // reads below.
    list->setRunningTaskId(running.id, 55);
    auto restarted = std::make_unique<BackupRestoreEventList>();
    BackupRestoreEvent first;
    ASSERT_TRUE(restarted->popNextEvent(first));
    EXPECT_EQ(first.id, 4u);
    EXPECT_EQ(first.running_task_id, 0u);

    SystemDB::removeAllBackupRestoreEvent();
    auto empty = std::make_unique<BackupRestoreEventList>();
    BackupRestoreEvent fresh = makeEvent(0, 1, "c");
    empty->addEvent(fresh);
    // With no stored rows the numbering starts at 1.
    EXPECT_EQ(fresh.id, 1u);
}

TEST_F(EventListTest, RemovalsAndQueries)
{
    auto list =
        listOver({makeEvent(1, 1, "a", 0, 0, 5), makeEvent(2, 1, "b"), makeEvent(3, 2, ""), makeEvent(4, 1, "b")});
    // An empty uuid asks for a backup of any task.
    EXPECT_TRUE(list->hasBackupEvent(""));
    EXPECT_TRUE(list->hasBackupEvent("b"));
    EXPECT_FALSE(list->hasBackupEvent("z"));
    list->removeNotRunningEvent("a"); // has a running task: kept
    list->removeNotRunningEvent("b"); // only the first of b
    EXPECT_EQ(storedIds(), (std::vector<uint64_t>{1, 3, 4}));
    // Unlike removeNotRunningEvent, this also drops event 1 with its running task. Only the
    // restore survives, which is why the list is not idle yet.
    list->removeBackupEvents();
    EXPECT_EQ(storedIds(), (std::vector<uint64_t>{3}));
    EXPECT_FALSE(list->hasBackupEvent(""));
    EXPECT_FALSE(list->isIdle());

    BackupRestoreEvent restore;
    ASSERT_TRUE(list->popNextEvent(restore));
    list->setRunningEventType(restore.id, 2);
    EXPECT_EQ(list->getRunningEventType(), 2);
    list->setRunningTaskId(restore.id + 1, 99); // another event: ignored
    EXPECT_EQ(list->getRunningTaskId(), 0u);
    // Clears the running event too, not just the queue and the rows, otherwise the list would not
    // be idle.
    list->clearAllEvents();
    EXPECT_TRUE(list->isIdle());
    EXPECT_TRUE(storedIds().empty());
}

// What a peek returns depends on the type of the running event, and it changes nothing: event 3 is
// peeked first and can still be popped afterwards.
TEST_F(EventListTest, PeekFollowsTheRunningEvent)
{
    auto list = listOver({makeEvent(1, 1, "a"), makeEvent(2, 2, ""), makeEvent(3, 2, "")});
    BackupRestoreEvent event;
    ASSERT_TRUE(list->popNextEvent(event));
    BackupRestoreEvent peeked;
    ASSERT_TRUE(list->peekNextEvent(peeked));
    EXPECT_EQ(peeked.id, 1u); // a backup runs: that one
    list->removeEvent(event);
    ASSERT_TRUE(list->popNextEvent(event));
    ASSERT_TRUE(list->peekNextEvent(peeked));
    EXPECT_EQ(peeked.id, 3u); // a restore runs: the next queued one, left queued
    list->removeEvent(event);
    ASSERT_TRUE(list->popNextEvent(event));
    EXPECT_EQ(event.id, 3u);
}

// The query needs both a running backup and the flag for being outside the window. Either one
// alone gives false.
TEST_F(EventListTest, BackupEventRunningOutsideTheWindow)
{
    auto list = listOver({makeEvent(1, 1, "a")});
    BackupRestoreEvent event;
    ASSERT_TRUE(list->popNextEvent(event));
    EXPECT_FALSE(list->isBackupEventRunning());
    BackupDataManager::getInstance().setOutOfBackupWindow(true);
    EXPECT_TRUE(list->isBackupEventRunning());
    list->removeEvent(event);
    EXPECT_FALSE(list->isBackupEventRunning());
}

// Syncs one server list against a running event, three queued ones and tasks the list does not
// know, once with the window open and once with it closed. Known tasks update their events, a
// missing task turns its event into a cancel, and unknown backups and restores become new events.
TEST_F(EventListTest, RunningTaskSync)
{
    const struct {
        const char* name;
        bool windowOpen;
    } windows[] = {{"window open", true}, {"window closed", false}};
    for (const auto& w : windows) {
        SCOPED_TRACE(w.name);
        // Emptying the table makes the ids start over, so the new events are 5 and 6 in both
        // rounds.
        SystemDB::removeAllBackupRestoreEvent();
        setPlan(std::string(168, w.windowOpen ? '1' : '0'));
        // 11 queued waiting on its retry time, 12 queued and paused, 13 runs, 14 left the server's list.
        auto list = listOver({makeEvent(1, 1, "t1", 0, kLater, 13), makeEvent(2, 1, "t2", 0, kLater, 11),
                              makeEvent(3, 2, "", 2, kLater, 12), makeEvent(4, 1, "t4", 0, kLater, 14)});
        BackupRestoreEvent running;
        // All four events wait for a time and none is paused, so there is nothing to resume.
        EXPECT_FALSE(list->resumeBackupEventFromPaused());
        // The clock goes to kLater only to let event 1 be picked, then back to kNow. Events 2 to 4
        // are thus waiting again, and any of them popped after the sync was made due by it. Event
        // 3 is already pausing, which gives it no precedence over event 1.
        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(kLater)));
        ASSERT_TRUE(list->popNextEvent(running));
        ASSERT_EQ(running.id, 1u);
        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(kNow)));

        RunningTaskInfo backupRunning = makeTask(11, 1, 1, "t2");
        backupRunning.task.version_uuid = "v11";
        backupRunning.task.result_uuid = "r11";
        RunningTaskInfo restoreRunning = makeTask(12, 2, 1);
        restoreRunning.fileRestore.total_size = 100;
        restoreRunning.fileRestore.current_size = 40;
        RunningTaskInfo newBackup = makeTask(21, 1, 0, "t21");
        // The account id is a signed number in the task but text in the event, so -7 has to arrive
        // as "-7".
        newBackup.task.main_account_id = -7;
        newBackup.task.dedup_stream_token = "tok21";
        newBackup.trigger.trigger_type = 2;
        newBackup.trigger.trigger_event = 3;
        RunningTaskInfo newRestore = makeTask(22, 2, 0);
        newRestore.fileRestore.destination = "/restore";
        newRestore.fileRestore.conflict_handle = "skip";
        newRestore.fileRestore.encryption = false;
        newRestore.fileRestore.total_size = 9;
        // Task 14 is left out on purpose so that event 4 becomes a cancel. Task 23 has a type that
        // is neither backup nor restore and must not create an event.
        const std::vector<RunningTaskInfo> tasks = {
            makeTask(13, 1, 2, "t1"), backupRunning, restoreRunning, newBackup, newRestore, makeTask(23, 3, 0)};
        EXPECT_TRUE(list->isRunningTaskStatusChanged(tasks));
        list->updateRunningTaskStatus(tasks);

        // Ids 5 and 6 show that the two new events were stored as well as queued.
        EXPECT_EQ(storedIds(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
        ASSERT_TRUE(list->getRunningEvent(running));
        EXPECT_EQ(running.running_task_status, 2);
        // 4 is canceling and due, 2 and 3 run on the server: canceled and active ones first, in queue order.
        std::vector<BackupRestoreEvent> picked;
        BackupRestoreEvent event;
        // The running event must leave before the drain, which is meant to cover the queued events
        // only.
        list->removeEvent(running);
        while (list->popNextEvent(event)) {
            picked.push_back(event);
            list->removeEvent(event);
        }
        std::vector<uint64_t> ids;
        for (const BackupRestoreEvent& e : picked) {
            ids.push_back(e.id);
        }
        if (w.windowOpen) {
            EXPECT_EQ(ids, (std::vector<uint64_t>{2, 3, 4, 5, 6}));
        } else {
            EXPECT_EQ(ids, (std::vector<uint64_t>{2, 3, 4, 6})); // the new backup waits for the window
        }
        // Looked up by id and not by position, because event 5 is missing here when the window is
        // closed.
        for (const BackupRestoreEvent& e : picked) {
            if (e.id == 2) {
                EXPECT_EQ(e.version_uuid, "v11");
                EXPECT_EQ(e.result_uuid, "r11");
            } else if (e.id == 3) {
                EXPECT_EQ(e.total_size, 100u);
                EXPECT_EQ(e.current_size, 40u);
            } else if (e.id == 4) {
                EXPECT_EQ(e.running_task_status, 3);
            } else if (e.id == 5) {
                EXPECT_EQ(e.task_uuid, "t21");
                EXPECT_EQ(e.main_account_id, "-7");
                EXPECT_EQ(e.dedup_stream_token, "tok21");
                EXPECT_EQ(e.trigger_type, 2);
                EXPECT_EQ(e.trigger_event, 3);
                EXPECT_EQ(e.plan.uuid, "plan-1");
            } else if (e.id == 6) {
                EXPECT_EQ(e.event_type, 2);
                EXPECT_EQ(e.destination, "/restore");
                EXPECT_EQ(e.conflict_handle, "skip");
                EXPECT_FALSE(e.encryption);
                EXPECT_EQ(e.total_size, 9u);
                EXPECT_TRUE(e.task_uuid.empty());
            }
        }
        if (!w.windowOpen) {
            // Event 5 was queued as paused because of the closed window, and is the only one left.
            // Resuming makes it due, with status 2.
            EXPECT_TRUE(list->resumeBackupEventFromPaused());
            ASSERT_TRUE(list->popNextEvent(event));
            EXPECT_EQ(event.id, 5u);
            EXPECT_EQ(event.running_task_status, 2);
        }
    }
    EXPECT_NE(log.text().find("Update running task '13' status from 'waiting' to 'pausing'"), std::string::npos);
}

// Event 1 has server task 5, which is gone, so it becomes a cancel that is due at once despite its
// retry time. Event 2 never had a server task, so its absence means nothing and it keeps waiting.
TEST_F(EventListTest, EmptyServerListCancelsEveryKnownTask)
{
    auto list = listOver({makeEvent(1, 1, "a", 0, kLater, 5), makeEvent(2, 1, "b", 0, kLater)});
    EXPECT_TRUE(list->isRunningTaskStatusChanged({}));
    list->updateRunningTaskStatus({});
    BackupRestoreEvent event;
    ASSERT_TRUE(list->popNextEvent(event));
    EXPECT_EQ(event.id, 1u);
    EXPECT_EQ(event.running_task_status, 3);
    list->removeEvent(event);
    // With only the event without a task left, an empty server list is no change, whereas the
    // unknown task 8 is one.
    EXPECT_FALSE(list->isRunningTaskStatusChanged({}));
    EXPECT_TRUE(list->isRunningTaskStatusChanged({makeTask(8, 1, 0)}));
}

// The server lists none of the tasks: an event whose finish went to the server (sent from the row as stored, or
// marked by the running handler, or taken) is left as it was, and only the others become cancels.
TEST_F(EventListTest, AnEventWhoseFinishWentToTheServerIsNoCancelWhenTheServerNoLongerListsIt)
{
    BackupRestoreEvent sent = makeEvent(2, 1, "b", 1, kLater, 12);
    sent.sent_finish["client_status"] = 2;
    BackupRestoreEvent taken = makeEvent(3, 1, "c", 1, kLater, 13);
    taken.finish_taken = true;
    auto list = listOver({makeEvent(1, 1, "a", 1, 0, 11), sent, taken, makeEvent(4, 1, "d", 1, kLater, 14)});
    BackupRestoreEvent running;
    ASSERT_TRUE(list->popNextEvent(running));
    ASSERT_EQ(running.id, 1u);
    // Marks the finish on the event in memory while it runs, unlike event 2, whose mark comes from
    // its stored row.
    list->setRunningFinishSent(running.id, sent.sent_finish);

    list->updateRunningTaskStatus({});
    EXPECT_FALSE(list->isRunningTaskCanceling());
    ASSERT_TRUE(list->getRunningEvent(running));
    EXPECT_EQ(running.sent_finish, sent.sent_finish);
    list->removeEvent(running);
    // Events 2 and 3 keep their retry time because the sync left them alone, so the clock has to
    // reach kLater before they can be picked.
    orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(kLater)));
    std::vector<std::pair<uint64_t, int32_t>> statuses;
    // The removal is the loop's step, so it runs after the body has recorded the event.
    for (BackupRestoreEvent event; list->popNextEvent(event); list->removeEvent(event)) {
        statuses.emplace_back(event.id, event.running_task_status);
    }
    EXPECT_EQ(statuses, (std::vector<std::pair<uint64_t, int32_t>>{{2, 1}, {3, 1}, {4, 3}}));
    for (const char* task : {"'11'", "'12'", "'13'"}) {
        // "Running task" for the running event, "Idle running task" for a queued one.
        EXPECT_EQ(log.text().find(std::string("unning task ") + task + " status changed into canceling"),
                  std::string::npos)
            << log.text();
    }
    EXPECT_NE(log.text().find("Idle running task '14' status changed into canceling"), std::string::npos) << log.text();
}

// SetUp resets the data manager and no plan is set here. A new backup event needs a plan, so the
// unknown task is only logged and the list stays idle.
TEST_F(EventListTest, UnknownTasksWithoutAPlanMakeNoEvent)
{
    auto list = listOver({});
    list->updateRunningTaskStatus({makeTask(8, 1, 0, "t")});
    EXPECT_TRUE(list->isIdle());
    EXPECT_NE(log.text().find("Failed to get any plan"), std::string::npos);
}

} // namespace
