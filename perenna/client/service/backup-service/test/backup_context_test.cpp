/*
 * Exercises the state a backup run holds in a `BackupContext` and mirrors into a real SQLite
 * system database: the event, the snapshot, the resume record and the progress. `startRun` stores
 * an event and a snapshot, and `initResumeInfo` then creates the resume row that progress,
 * checkpoints and resume tasks update. Most checks read the rows back, because a restarted run has
 * nothing but them to go on. The size tests keep one rule throughout: each offset of an image
 * counts once, however often its stream stopped. Other tests make the database refuse writes to
 * see what is kept.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/temp_dir.h"
#include "state/backup_context.h"
#include "state/backup_data_manager.h"
#include "support/sqlite_shell.h"
#include "system-db/system_db.h"

namespace {

// This is 2 to the 53rd plus 1, the first positive integer a double cannot hold. An id passed
// through a double on its way to the database or the log would come back as ...992.
constexpr uint64_t kTask = 9007199254740993ULL;

// The interval's path is built from the image name, so `setVolumeFailed` can later be called with
// "/dev/D(b).img".
DiskImage diskImage(const std::string& name, bool upload = true)
{
    DiskImage image;
    image.image_name = name;
    image.need_upload = upload;
    DiskInterval interval;
    interval.path = "/dev/" + name;
    image.intervals.push_back(interval);
    return image;
}

// `used` goes into `original_used_length`, which is the value `getImageUsedSizes` reports.
ImageLengthInfo specImage(const std::string& name, uint64_t length, uint64_t used)
{
    ImageLengthInfo image;
    image.image_name = name;
    image.length = length;
    image.original_used_length = used;
    return image;
}

Json::Value fileEntry(const std::string& path, const std::string& base)
{
    Json::Value entry;
    entry["image_path"] = path;
    entry["base_path"] = base;
    // A new entry starts without a checkpoint and so counts nothing towards the sizes until one is
    // recorded.
    entry["has_checkpoint"] = false;
    return entry;
}

// Gives each test a database file of its own. Tests that need a second run build another context
// on the same file, as a restart would.
class BackupContextTest : public palisor::testing::CapturedLogTest<Logger> {
protected:
    void SetUp() override
    {
        CapturedLogTest::SetUp();
        ASSERT_EQ(SystemDB::initialize(dbPath), 0);
        // Progress is also published to this process-wide manager, where values of an earlier test
        // would remain.
        BackupDataManager::getInstance().resetProgress();
    }
    void TearDown() override { SystemDB::deinitialize(); }

    // A stored event and snapshot of two images to upload and one to leave.
    void startRun(BackupContext& context)
    {
        SnapshotInfo snapshot;
        // The account id and the data id reappear in the file paths of the tests, as in
        // "12/dev/data-9/D(a).img". A path with another data id belongs to another data set.
        snapshot.main_account_id = "12";
        snapshot.data_uuid = "data-9";
        snapshot.disk_images = {diskImage("D(a).img"), diskImage("D(b).img"), diskImage("D(c).img", false)};
        // The device specification has no entry for D(c).img, the image that is not uploaded.
        snapshot.device_spec.images = {specImage("D(a).img", 4096000, 1000), specImage("D(b).img", 8192000, 2000)};
        int64_t id = 0;
        ASSERT_EQ(SystemDB::addSnapshot(snapshot, id), 0);
        // The row's id is known only after the insert, and both the context's snapshot and the
        // event below refer to it.
        snapshot.id = static_cast<uint64_t>(id);
        ASSERT_EQ(context.setSnapshotInfo(snapshot, false), 0);
        BackupRestoreEvent event;
        event.id = 5;
        event.running_task_id = kTask;
        event.snapshot_id = id;
        // These two flags start as true so that the reset for a full backup has something to
        // clear.
        event.consistency_checked = true;
        event.first_device_spec_uploaded = true;
        // A recognizable value that a later test searches for in the log, where it must not
        // appear.
        event.dedup_stream_token = "secret-stream-token";
        ASSERT_EQ(context.setEvent(event, true), 0);
    }

    // A run of a new running task, the rows of earlier ones removed.
    void startNewTask(BackupContext& context)
    {
        // All runs here use the same running task id, so the rows of the previous run have to go
        // before a new resume row is made for it.
        SystemDB::removeAllResumeInfo();
        SystemDB::removeAllBackupRestoreEvent();
        SystemDB::removeAllSnapshot();
        startRun(context);
        ASSERT_TRUE(context.initResumeInfo());
    }

    // Expects exactly one row. When there is none, the check fails and a default event is
    // returned, so the caller does not index an empty vector.
    BackupRestoreEvent storedEvent()
    {
        std::vector<BackupRestoreEvent> events;
        EXPECT_EQ(SystemDB::getBackupRestoreEventList(events), 0);
        EXPECT_EQ(events.size(), 1u);
        return events.empty() ? BackupRestoreEvent() : events[0];
    }

    ResumeInfo storedResume()
    {
        ResumeInfo info;
        EXPECT_EQ(SystemDB::getResumeInfo(kTask, info), 0);
        return info;
    }

    palisor::testing::TempDir dbDir;
    // Built from `dbDir`, which has to be declared before it because members are initialized in
    // the order of their declaration.
    const std::string dbPath = dbDir / "system.db";
};

TEST_F(BackupContextTest, ProgressNeverFallsResumesAcrossStreamsAndIsCappedAtTheTotal)
{
    BackupContext context;
    startRun(context);
    ASSERT_TRUE(context.initResumeInfo());
    // The total is not set yet, so this is the case in which a percentage would divide by zero.
    EXPECT_EQ(context.getProgress()["total_progress"].asDouble(), 0.0) << "total 0 gives 0";

    context.setTotalSize(1000);
    uint64_t transferred = 0, delta = 0, total = 0, startTime = 0;
    int speed = 0;
    // The two display values are those expected in the stored resume row after the step, not
    // inputs to it.
    struct Step {
        enum { Transfer, Delta, Checkpoint, NewStream } kind;
        uint64_t value;
        uint64_t transferDisplay;
        uint64_t deltaDisplay;
    };
    // The checkpoint fixes 300 and the new stream counts from zero on top of it. 50 gives 350,
    // below the 400 already shown, so the display stays; 200 gives 500 and 900 gives 1200. Delta
    // goes the same way: 100 at the checkpoint, then 30 more gives 130.
    const Step steps[] = {
        {Step::Transfer, 300, 300, 0},   {Step::Delta, 100, 300, 100},   {Step::Checkpoint, 0, 300, 100},
        {Step::Transfer, 400, 400, 100}, {Step::NewStream, 0, 400, 100}, {Step::Transfer, 50, 400, 100},
        {Step::Transfer, 200, 500, 100}, {Step::Delta, 30, 500, 130},    {Step::Transfer, 900, 1200, 130},
    };
    for (const auto& step : steps) {
        switch (step.kind) {
        case Step::Transfer:
            context.updateTransferProgress(step.value);
            break;
        case Step::Delta:
            context.updateDeltaProgress(step.value);
            break;
        case Step::Checkpoint:
            ASSERT_TRUE(context.checkpointProgress());
            break;
        case Step::NewStream:
            ASSERT_TRUE(context.resetProgressForNewStream());
            break;
        }
        // Read from the database after each step, so an update that changed memory alone would
        // fail here.
        const ResumeInfo resume = storedResume();
        EXPECT_EQ(resume.transfer.display, step.transferDisplay);
        EXPECT_EQ(resume.delta_upload.display, step.deltaDisplay);
    }
    // The stored resume of the first stream's checkpoint (300) carries into the second.
    EXPECT_EQ(storedResume().transfer.resume_size, 300u);
    BackupDataManager::getInstance().getProgress(transferred, delta, total, speed, startTime);
    EXPECT_EQ(transferred, 1000u) << "published transfer is capped at the total";
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(delta, 130u);
    const Json::Value progress = context.getProgress();
    // This value is not capped: 1200 of 1000 gives 120 percent. The 130 of delta are not part of
    // it, or it would be 133.
    EXPECT_DOUBLE_EQ(progress["total_progress"].asDouble(), 120.0);
    EXPECT_EQ(progress["delta_size"].asUInt64(), 130u);
}

TEST_F(BackupContextTest, NewResumeRowRefusesRepeatedOrMissingImages)
{
    {
        BackupContext context;
        startRun(context);
        SnapshotInfo snapshot = context.getSnapshotInfo();
        // "D(a)_{1}.img" and "D(a).img" name the same image, D(a), once the file number is
        // dropped. One resume row cannot hold it twice.
        snapshot.disk_images.push_back(diskImage("D(a)_{1}.img"));
        ASSERT_EQ(context.setSnapshotInfo(snapshot, false), 0);
        EXPECT_FALSE(context.initResumeInfo());
        EXPECT_TRUE(capturedLog.contains("Repeat image name: D(a)_{1}.img, it's not allowed")) << log();
        EXPECT_TRUE(capturedLog.contains("Event info: {")) << log();
        // The failure logs the whole event, so the token has to be left out of that text.
        EXPECT_FALSE(capturedLog.contains("secret-stream-token")) << "the token is a credential";
    }
    {
        BackupContext context;
        startRun(context);
        SnapshotInfo snapshot = context.getSnapshotInfo();
        // With no image left to upload there is nothing to resume, and creating the row is
        // refused.
        for (auto& image : snapshot.disk_images) {
            image.need_upload = false;
        }
        ASSERT_EQ(context.setSnapshotInfo(snapshot, false), 0);
        EXPECT_FALSE(context.initResumeInfo());
        EXPECT_TRUE(capturedLog.contains("No image need to backup, something strange")) << log();
    }
    // Set to true beforehand, so the check passes only if the query writes false. Neither refusal
    // may leave a row behind.
    bool found = true;
    ASSERT_EQ(SystemDB::hasResumeInfo(found, kTask), 0);
    EXPECT_FALSE(found);
}

TEST_F(BackupContextTest, CheckpointCountsIncrementsAndARestartedCounterFromZero)
{
    BackupContext context;
    startRun(context);
    ASSERT_TRUE(context.initResumeInfo());
    // An image is opened by its bare name. Its open number starts at -1, so the first open makes
    // it 0.
    ASSERT_TRUE(context.openImage("D(a)"));
    EXPECT_FALSE(context.openImage("D(z)"));
    EXPECT_TRUE(capturedLog.contains("fail to open image 'D(z)', uuid in image_info_map ")) << log();

    // No file has been appended for the image so far, and a checkpoint without that record is
    // refused.
    EXPECT_FALSE(context.updateContentCheckpointInfo("12/dev/data-9/D(a).img", 10, 1, 1, 1, 1, 1));
    EXPECT_TRUE(capturedLog.contains("Why checkpoint but dont have resume info?")) << log();

    ASSERT_TRUE(context.appendResumeContent(fileEntry("12/dev/data-9/D(a).img", "")));
    // Clears the stream counters, so the first checkpoint below counts in full and not as a
    // difference.
    ASSERT_TRUE(context.clearResumeStreamInfo());
    ASSERT_TRUE(context.updateContentCheckpointInfo("12/dev/data-9/D(a).img", 4096, 100, 50, 40, 30, 20));
    // Counters are totals of the stream, so the entry grows by the difference: transfer 160 - 100
    // adds 60 and makes 160.
    ASSERT_TRUE(context.updateContentCheckpointInfo("12/dev/data-9/D(a).img", 8192, 160, 70, 50, 35, 22));
    // A new stream starts its counters again: its values count whole.
    ASSERT_TRUE(context.updateContentCheckpointInfo("12/dev/data-9/D(a).img", 12288, 25, 5, 4, 3, 2));
    // A name without an entry still replaces the stream counters.
    ASSERT_TRUE(context.updateContentCheckpointInfo("12/dev/data-9/D(a)_{7}.img", 12288, 30, 6, 5, 4, 3));

    const ResumeInfo resume = storedResume();
    const Json::Value& entry = resume.content["image_infos"]["D(a)"][0];
    EXPECT_EQ(entry["transfer_size"].asUInt64(), 185u);
    EXPECT_EQ(entry["dedup_size"].asUInt64(), 75u);
    EXPECT_EQ(entry["network_transferred_size"].asUInt64(), 54u);
    EXPECT_EQ(entry["post_deduped_size"].asUInt64(), 38u);
    EXPECT_EQ(entry["compressed_data_size"].asUInt64(), 24u);
    EXPECT_TRUE(entry["has_checkpoint"].asBool());
    EXPECT_EQ(resume.content["stream_transfer"].asUInt64(), 30u);
    EXPECT_EQ(resume.content["stream_compressed"].asUInt64(), 3u);
    EXPECT_EQ(resume.image_info_map.at("D(a)").offset, 12288u);
    EXPECT_EQ(resume.image_info_map.at("D(a)").checkpoint_number, 7);
    EXPECT_EQ(resume.image_info_map.at("D(a)").open_number, 0) << "one open from -1";
    // Checkpoints of one image leave the others at their starting value of -1.
    EXPECT_EQ(resume.image_info_map.at("D(b)").checkpoint_number, -1);
}

TEST_F(BackupContextTest, CheckpointedSizesFollowTheChainFromTheLastFile)
{
    // `base` names the file this one builds on, and is empty for a full. The links between them
    // form the chain whose sizes are added up.
    struct File {
        std::string path;
        std::string base;
        bool checkpointed;
        uint64_t transfer;
    };
    struct Row {
        const char* what;
        std::vector<File> files;
        uint64_t expected;
    };
    const std::string a = "12/dev/data-9/D(a)";
    // The transfer sizes are chosen so that a sum shows which files were counted. 111 is the whole
    // chain of 1, 10 and 100; 101 leaves out the file of 7 that the last file does not build on.
    // If the last file has no checkpoint, nothing counts, not even the files before it.
    const std::vector<Row> rows = {
        {"full then two increments",
         {{a + ".img", "", true, 1},
          {a + "_{1}.img", a + ".img", true, 10},
          {a + "_{2}.img", a + "_{1}.img", true, 100}},
         111},
        {"last file not checkpointed: nothing",
         {{a + ".img", "", true, 1},
          {a + "_{1}.img", a + ".img", true, 10},
          {a + "_{2}.img", a + "_{1}.img", false, 100}},
         0},
        {"a base of another data set ends the walk",
         {{a + ".img", "", true, 1}, {a + "_{1}.img", "12/dev/data-8/D(a).img", true, 10}},
         10},
        {"an unmatched file is passed over",
         {{a + ".img", "", true, 1}, {a + "_{5}.img", "", true, 7}, {a + "_{2}.img", a + ".img", true, 100}},
         101},
        // Opens that failed after taking their numbers, before their files were recorded.
        {"a full whose first open failed", {{a + "_{1}.img", "", true, 7}}, 7},
        {"an increment after failed opens", {{a + ".img", "", true, 1}, {a + "_{3}.img", a + ".img", true, 100}}, 101},
    };
    for (const auto& row : rows) {
        BackupContext context;
        startNewTask(context);
        for (const auto& file : row.files) {
            ASSERT_TRUE(context.appendResumeContent(fileEntry(file.path, file.base)));
            if (file.checkpointed) {
                // Without this the sizes would count as one stream's running totals: 1, 10 and 100
                // would be stored as 1, 9 and 90.
                ASSERT_TRUE(context.clearResumeStreamInfo());
                ASSERT_TRUE(context.updateContentCheckpointInfo(file.path, 0, file.transfer, 2, 3, 4, 5));
            }
        }
        // An image outside the device specification is left out.
        ASSERT_TRUE(context.appendResumeContent(fileEntry("12/dev/data-9/D(gone).img", "")));
        // Starting from 99 shows that the results are written even when the sum is 0.
        uint64_t transfer = 99, dedup = 99, network = 99;
        context.sumCheckpointedSizes(transfer, dedup, network);
        EXPECT_EQ(transfer, row.expected) << row.what;
        Json::Value t, d, n, p, c;
        context.getImageTransferSizes(t, d, n, p, c);
        // The sizes per image have to follow the same chain as the sum, and here D(a) is the one
        // image that counts.
        EXPECT_EQ(t["D(a)"].asUInt64(), row.expected) << row.what;
        EXPECT_FALSE(t.isMember("D(gone)")) << row.what;
    }
    EXPECT_TRUE(capturedLog.contains("image 'D(gone)' is not backup during backup")) << log();

    BackupContext context;
    startRun(context);
    Json::Value used;
    context.getImageUsedSizes(used);
    // Used sizes come from the device specification, so they are there without a resume row or a
    // checkpoint.
    EXPECT_EQ(used["D(a)"].asUInt64(), 1000u);
    EXPECT_EQ(used["D(b)"].asUInt64(), 2000u);
}

// Builds the server's answer about one file: how far it holds it, and whether it has closed it. A
// closed file cannot be continued, so the image then goes on in a new one.
Json::Value resumeTask(const std::string& path, uint64_t offset, bool closed)
{
    Json::Value task;
    task["has_value"] = true;
    task["path"] = path;
    task["offset"] = Json::UInt64(offset);
    task["closed"] = closed;
    return task;
}

Json::Value noResumeTask()
{
    Json::Value task;
    task["has_value"] = false;
    return task;
}

// The five counters of a stream that has sent `units`, each at its own rate, recorded as a checkpoint or as a stop.
bool checkpoint(BackupContext& context, const std::string& path, uint64_t offset, uint64_t units)
{
    // Each counter has a different rate, so two that were swapped would give wrong sums. The unit
    // counts used below are even, which keeps the last one free of rounding.
    return context.updateContentCheckpointInfo(path, offset, units * 8, units * 4, units * 2, units, units / 2);
}

// Takes the same counters as `checkpoint`, but for a file that was still open when its stream
// ended.
bool stop(BackupContext& context, const std::string& path, uint64_t offset, uint64_t units)
{
    return context.recordStoppedFile(path, offset, units * 8, units * 4, units * 2, units, units / 2);
}

// A stopped stream recorded its open file up to where it stopped; the server's resume task says how much of that file
// it holds, and the resumed stream sends the rest: inside that file where the server holds it open, else in a new file
// on the last file the server holds closed. Every counter grows with the offset, so the backup's sizes must be those of
// one pass over the image whatever the resume point: 9000 offset units, the first 1000 in a checkpointed file.
TEST_F(BackupContextTest, AStreamResumedWhereTheServerSaysCountsEachOffsetOnce)
{
    const std::string first = "12/dev/data-9/D(a).img";
    // The number in braces is the file's number and the first file, without one, is number 0.
    // These are the numbers that `checkpointNumber` expects.
    const std::string second = "12/dev/data-9/D(a)_{1}.img";
    const std::string third = "12/dev/data-9/D(a)_{2}.img";
    constexpr uint64_t kEnd = 9000;
    constexpr uint64_t kStopped = 5000;
    struct Row {
        const char* what;
        Json::Value task;
        // Where the image goes on: the checkpoint number (the file a new file is based on) and the offset, and
        // whether inside the stopped file.
        int32_t checkpointNumber;
        uint64_t offset;
        bool dedupResume;
        uint64_t expectedUnits;
    };
    // In the second row the first file counts 1000 units and the stopped one 4000, for the offsets
    // 1000 to 5000. The server holds it up to 3000, so 2000 of those units stay and the new stream
    // sends 6000: 1000 + 2000 + 6000 = 9000. If the server holds 6000, the record stays at 4000
    // and 3000 follow, which makes 8000.
    const std::vector<Row> rows = {
        {"nothing of the open file reached the server", resumeTask(second, 1000, false), 1, 1000, true, kEnd},
        {"half of what it counted reached the server", resumeTask(second, 3000, false), 1, 3000, true, kEnd},
        {"all it counted reached the server", resumeTask(second, kStopped, false), 1, kStopped, true, kEnd},
        {"the server holds more than it counted: the record stays", resumeTask(second, 6000, false), 1, 6000, true,
         kStopped + kEnd - 6000},
        {"the server closed the file where it began", resumeTask(second, 1000, true), 1, 1000, false, kEnd},
        {"the server closed the file short of the record", resumeTask(second, 3000, true), 1, 3000, false, kEnd},
        {"the server closed the file past the record: the record's end", resumeTask(second, kEnd, true), 1, kStopped,
         false, kEnd},
        {"the server names no file: after the last checkpoint", noResumeTask(), 0, 1000, false, kEnd},
        {"the server names another image's file", resumeTask("12/dev/data-9/D(b).img", 0, false), 0, 1000, false, kEnd},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        BackupContext context;
        // The rows share one task id and one database, so the previous row's resume record is
        // removed first.
        startNewTask(context);
        ASSERT_TRUE(context.appendResumeContent(fileEntry(first, "")));
        ASSERT_TRUE(checkpoint(context, first, 1000, 1000));
        ASSERT_TRUE(context.appendResumeContent(fileEntry(second, first)));
        // The stream's counters were not cleared after the checkpoint at 1000, so a total of 5000
        // adds 4000 to the second file.
        ASSERT_TRUE(stop(context, second, kStopped, kStopped));

        // Sets the point to go on from and cuts the stopped file's record to what the server
        // holds. It has to come before the new stream starts counting.
        ASSERT_TRUE(context.applyResumeTask(row.task));
        const ResumeImageInfo image = context.getResumeInfo().image_info_map.at("D(a)");
        EXPECT_EQ(image.checkpoint_number, row.checkpointNumber);
        EXPECT_EQ(image.offset, row.offset);
        EXPECT_EQ(image.using_dedup_resume, row.dedupResume);
        {
            // A stop right after the resume: the next start finds the record as the resume left it.
            BackupContext restarted;
            startRun(restarted);
            // The second context knows only what is in the database. Comparing the whole record
            // shows that the resume task was stored with everything it changed.
            ASSERT_TRUE(restarted.loadResumeInfo(kTask));
            EXPECT_EQ(ResumeInfo::toJson(restarted.getResumeInfo()).toStyledString(),
                      ResumeInfo::toJson(context.getResumeInfo()).toStyledString());
        }
        // The resumed stream counts from zero what it sends from the resume point to the image's end.
        std::string resumed = second;
        if (!row.dedupResume) {
            resumed = third;
            // A new file builds on the last one the server holds closed. With checkpoint number 0
            // that is the first file, and the stopped second one drops out of the chain and its
            // sizes with it.
            ASSERT_TRUE(context.appendResumeContent(fileEntry(third, row.checkpointNumber == 0 ? first : second)));
        }
        ASSERT_TRUE(context.clearResumeStreamInfo());
        // The new stream sends from the resume point to the end, for example 9000 - 3000 = 6000
        // units, and its counters start at zero.
        ASSERT_TRUE(checkpoint(context, resumed, kEnd, kEnd - row.offset));

        uint64_t transfer = 0, dedup = 0, network = 0;
        context.sumCheckpointedSizes(transfer, dedup, network);
        EXPECT_EQ(transfer, row.expectedUnits * 8);
        EXPECT_EQ(dedup, row.expectedUnits * 4);
        EXPECT_EQ(network, row.expectedUnits * 2);
        Json::Value t, d, n, postDeduped, compressed;
        context.getImageTransferSizes(t, d, n, postDeduped, compressed);
        EXPECT_EQ(postDeduped["D(a)"].asUInt64(), row.expectedUnits);
        EXPECT_EQ(compressed["D(a)"].asUInt64(), row.expectedUnits / 2);
    }
}

// Three stops of one image, each resumed as the server answers. The first stop came in the image's first file, which
// the server then forgot: the image is sent again from its start, in a new file of its own. The second came inside the
// new file, which the server held open: the stream went on in it and checkpointed it. The third came in the file after
// that, which the server forgot too: the image goes on after the checkpoint, not inside a file left open. Each offset
// of the 9000 units is counted once.
TEST_F(BackupContextTest, AnImageGoesOnOnlyFromWhatTheServerHoldsAcrossStops)
{
    const std::string a = "12/dev/data-9/D(a)";
    // Returns the three values that decide where an image continues, so each stop can be compared
    // in one line.
    const auto resumePoint = [](BackupContext& context) {
        const ResumeImageInfo image = context.getResumeInfo().image_info_map.at("D(a)");
        return std::make_tuple(image.checkpoint_number, image.offset, image.using_dedup_resume);
    };
    BackupContext context;
    startNewTask(context);
    ASSERT_TRUE(context.appendResumeContent(fileEntry(a + ".img", "")));
    ASSERT_TRUE(stop(context, a + ".img", 3000, 3000));
    ASSERT_TRUE(context.applyResumeTask(noResumeTask()));
    // The stopped file was the image's first and the server has nothing of it. The number goes
    // back to -1 and the offset to 0, as before a first backup.
    EXPECT_EQ(resumePoint(context), std::make_tuple(-1, 0u, false)) << "nothing held: from the start";

    // The base is empty because nothing before this file is held: it is a full again, although its
    // number is 1. The file of the first stop is thereby outside the chain.
    ASSERT_TRUE(context.appendResumeContent(fileEntry(a + "_{1}.img", "")));
    ASSERT_TRUE(context.clearResumeStreamInfo());
    ASSERT_TRUE(stop(context, a + "_{1}.img", 5000, 5000));
    // The file was recorded up to 5000 but the server holds 2000, so its record is cut to 2000
    // units.
    ASSERT_TRUE(context.applyResumeTask(resumeTask(a + "_{1}.img", 2000, false)));
    EXPECT_EQ(resumePoint(context), std::make_tuple(1, 2000u, true)) << "inside the file the server holds open";

    ASSERT_TRUE(context.clearResumeStreamInfo());
    // Offsets 2000 to 6000 in the same file are 4000 units, on top of the 2000 kept: 6000 in all.
    ASSERT_TRUE(checkpoint(context, a + "_{1}.img", 6000, 4000));
    ASSERT_TRUE(context.appendResumeContent(fileEntry(a + "_{2}.img", a + "_{1}.img")));
    // This is still the same stream, so its total of 6000 adds 2000 to the new file, for the
    // offsets 6000 to 8000.
    ASSERT_TRUE(stop(context, a + "_{2}.img", 8000, 6000));
    ASSERT_TRUE(context.applyResumeTask(noResumeTask()));
    EXPECT_EQ(resumePoint(context), std::make_tuple(1, 6000u, false)) << "after the checkpoint, no dedup resume";

    // Builds on file 1 and not on file 2, which the server does not hold. The 2000 units recorded
    // for file 2 are thereby left out of the sum.
    ASSERT_TRUE(context.appendResumeContent(fileEntry(a + "_{3}.img", a + "_{1}.img")));
    ASSERT_TRUE(context.clearResumeStreamInfo());
    ASSERT_TRUE(checkpoint(context, a + "_{3}.img", 9000, 3000));
    uint64_t transfer = 0, dedup = 0, network = 0;
    context.sumCheckpointedSizes(transfer, dedup, network);
    // 6000 units in file 1 and 3000 in file 3 make 9000, so nothing of the three stops is counted
    // twice.
    EXPECT_EQ(transfer, 9000u * 8);
    EXPECT_EQ(network, 9000u * 2);
}

TEST_F(BackupContextTest, ANewContextReloadsTheRowAndContinuesFromItsOffsets)
{
    {
        BackupContext context;
        startRun(context);
        ASSERT_TRUE(context.initResumeInfo());
        ASSERT_TRUE(context.appendResumeContent(fileEntry("12/dev/data-9/D(b).img", "")));
        ASSERT_TRUE(context.updateContentCheckpointInfo("12/dev/data-9/D(b).img", 65536, 1, 1, 1, 1, 1));
        Json::Value task;
        task["has_value"] = true;
        task["path"] = "12/dev/data-9/D(a).img";
        task["offset"] = Json::UInt64(1048576);
        task["closed"] = false;
        // Gives D(a) a resume point inside an open file, while D(b) has one from a checkpoint. The
        // second context below has to tell the two apart.
        ASSERT_TRUE(context.applyResumeTask(task));
    }
    // The first context is gone by now, so the offsets below can come only from the stored row.
    BackupContext later;
    startRun(later);
    ASSERT_TRUE(later.loadResumeInfo(kTask));
    // The neighbouring id must not be found, and the log has to show it digit by digit: ...994
    // after ...993.
    EXPECT_FALSE(later.loadResumeInfo(kTask + 1));
    EXPECT_TRUE(capturedLog.contains("fail to get resume info with running task id 9007199254740994")) << log();
    SnapshotInfo snapshot = later.getSnapshotInfo();
    snapshot.disk_images.push_back(diskImage("D(new).img"));
    ASSERT_EQ(later.setSnapshotInfo(snapshot, false), 0);
    // Images new to the snapshot get an entry in the resume row, while those already there keep
    // their offsets.
    ASSERT_TRUE(later.mergeResumeImages());
    EXPECT_TRUE(capturedLog.contains("Image name 'D(a).img' appeared in the last device spec")) << log();
    EXPECT_EQ(storedResume().image_info_map.count("D(new)"), 1u);

    uint64_t offset = 0, length = 0;
    bool dedupResume = false;
    // The full path of a file is accepted here and a bare name with a file number further down;
    // both lead to the image's entry. The length comes from the device specification.
    ASSERT_TRUE(later.getImageResumePoint("12/dev/data-9/D(a).img", offset, length, dedupResume));
    EXPECT_EQ(offset, 1048576u);
    EXPECT_EQ(length, 4096000u);
    EXPECT_TRUE(dedupResume);
    ASSERT_TRUE(later.getImageResumePoint("D(b)_{3}.img", offset, length, dedupResume));
    EXPECT_EQ(offset, 65536u);
    EXPECT_FALSE(dedupResume);
    // Set to 1 to see that a refused call leaves the outputs alone. D(new) has a resume entry by
    // now but no length in the specification, so there is no resume point to give.
    length = 1;
    EXPECT_FALSE(later.getImageResumePoint("D(new).img", offset, length, dedupResume));
    EXPECT_EQ(length, 1u) << "not in the device specification: nothing written";
}

TEST_F(BackupContextTest, ResetForFullBackupDropsTheResumeStateWithAndWithoutARow)
{
    for (const bool withRow : {true, false}) {
        SystemDB::removeAllResumeInfo();
        BackupContext context;
        startRun(context);
        if (withRow) {
            ASSERT_TRUE(context.initResumeInfo());
            // Builds up progress, a checkpoint and a resume offset, so that the zeros checked at
            // the end are the work of the reset.
            context.setTotalSize(100);
            context.updateTransferProgress(60);
            ASSERT_TRUE(context.checkpointProgress());
            Json::Value task;
            task["has_value"] = true;
            task["path"] = "D(a).img";
            task["offset"] = 4096;
            task["closed"] = false;
            ASSERT_TRUE(context.applyResumeTask(task));
        }
        // The reset also has to clear an error recorded before it, or the new full backup would
        // start with the old one.
        context.setErrorInfo({5, "boom", "orvik::exception::IOError"});
        int drops = 0;
        ASSERT_EQ(context.resetForFullBackup(2, [&drops] { ++drops; }), 0) << withRow;
        // The callback that drops the stream runs once, with or without a resume row to reset.
        EXPECT_EQ(drops, 1) << withRow;

        SnapshotInfo stored;
        ASSERT_EQ(SystemDB::getSnapshotByID(static_cast<int64_t>(context.getSnapshotInfo().id), stored), 0);
        // The first argument of the reset ends up as the error of the abandoned snapshot, whose
        // status becomes "error".
        EXPECT_EQ(stored.error, 2);
        EXPECT_EQ(stored.status, "error");
        const BackupRestoreEvent event = storedEvent();
        // The event no longer points at the abandoned snapshot, and its progress flags are
        // cleared, so those steps are done again for the full backup.
        EXPECT_EQ(event.snapshot_id, 0);
        EXPECT_FALSE(event.consistency_checked);
        EXPECT_FALSE(event.first_device_spec_uploaded);
        EXPECT_EQ(event.dedup_token_status, 4);
        EXPECT_EQ(context.getErrorInfo().exception, "");
        EXPECT_EQ(context.getProgress()["total_progress"].asDouble(), 0.0);
        if (withRow) {
            const ResumeInfo resume = storedResume();
            EXPECT_EQ(resume.transfer.display, 0u);
            EXPECT_EQ(resume.transfer.checkpoint_size, 0u);
            EXPECT_FALSE(resume.has_full_backup);
            EXPECT_EQ(resume.image_info_map.at("D(a)").offset, 0u);
            EXPECT_FALSE(resume.image_info_map.at("D(a)").using_dedup_resume);
        }
    }
}

// Where the reset stops decides whether the stream was dropped: after the snapshot row is written and before the
// event row, so never when the reset failed before that point.
TEST_F(BackupContextTest, ResetForFullBackupDropsTheStreamBetweenTheSnapshotAndTheEventRow)
{
    // `refusal` is the SQL that makes one step of the reset fail, `message` the log line expected
    // from it, and `dropped` whether the stream was already dropped by then.
    struct Case {
        const char* failing;
        const char* refusal;
        const char* message;
        bool dropped;
    };
    // The cases follow the order of the steps. The last two triggers name a single column, so
    // other updates of the resume table still go through and the reset gets as far as the step
    // meant.
    const Case cases[] = {
        {"resume query", "ALTER TABLE resume_info_table RENAME TO resume_info_gone;", "Failed to query ResumeInfo",
         false},
        {"resume reload", "ALTER TABLE resume_info_table RENAME COLUMN content TO content_gone;",
         "fail to get resume info with running task id 9007199254740993", false},
        {"snapshot row", "CREATE TRIGGER refuse BEFORE UPDATE ON snapshot_table BEGIN SELECT RAISE(ABORT, 'no'); END;",
         "update snapshot_table failed", false},
        {"event row",
         "CREATE TRIGGER refuse BEFORE INSERT ON backup_restore_event_table BEGIN SELECT RAISE(ABORT, 'no'); END;",
         "update backup_restore_event_table failed", true},
        {"resume row",
         "CREATE TRIGGER refuse BEFORE UPDATE OF image_info_map ON resume_info_table "
         "BEGIN SELECT RAISE(ABORT, 'no'); END;",
         "update resume_info_table failed", true},
        {"full-backup flag",
         "CREATE TRIGGER refuse BEFORE UPDATE OF has_full_backup ON resume_info_table "
         "BEGIN SELECT RAISE(ABORT, 'no'); END;",
         "update has_full_backup failed", true},
        {"nothing", nullptr, nullptr, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        SystemDB::deinitialize();
        // A database of its own for each case, because the renamed tables and the triggers stay in
        // the file.
        const std::string path = dbDir / ("reset-" + std::to_string(index++) + ".db");
        ASSERT_EQ(SystemDB::initialize(path), 0);
        BackupContext context;
        startRun(context);
        ASSERT_TRUE(context.initResumeInfo());
        const auto snapshotId = static_cast<int64_t>(context.getSnapshotInfo().id);
        if (c.refusal != nullptr) {
            // Run after the event, snapshot and resume rows are in place. Set earlier, some of
            // these statements would already refuse the preparation.
            palisor::testing::sqliteShell(path, c.refusal);
        }
        // The search for the message starts here, so a line logged by an earlier case does not
        // count.
        const size_t logged = log().size();

        bool dropped = false;
        bool snapshotRowWritten = false;
        bool eventRowWritten = false;
        // The callback looks at the database at the moment of the drop. By then the snapshot row
        // has to say "error" while the event row still has its snapshot id.
        const int result = context.resetForFullBackup(1, [&] {
            dropped = true;
            SnapshotInfo stored;
            snapshotRowWritten = SystemDB::getSnapshotByID(snapshotId, stored) == 0 && stored.status == "error";
            eventRowWritten = storedEvent().snapshot_id == 0;
        });
        EXPECT_EQ(result, c.message == nullptr ? 0 : -1);
        if (c.message != nullptr) {
            EXPECT_NE(log().find(c.message, logged), std::string::npos) << log();
        }
        EXPECT_EQ(dropped, c.dropped);
        // In the cases that fail before the drop the callback did not run, and its two flags say
        // nothing.
        if (dropped) {
            EXPECT_TRUE(snapshotRowWritten) << "dropped before the snapshot row was written";
            EXPECT_FALSE(eventRowWritten) << "dropped after the event row was written";
        }
    }
}

TEST_F(BackupContextTest, VolumeFailureAndImageRenameAreWrittenToTheSnapshotRow)
{
    BackupContext context;
    startRun(context);
    // The volume is found by the path of its interval, and the interval's type becomes 4, the
    // value for a failed volume.
    ASSERT_TRUE(context.setVolumeFailed("/dev/D(b).img"));
    EXPECT_FALSE(context.setVolumeFailed("/dev/none"));
    EXPECT_TRUE(capturedLog.contains("fail to find path '/dev/none' in disk_interval")) << log();
    SnapshotInfo snapshot = context.getSnapshotInfo();
    // Indexing the map creates an entry under the old name. The rename below has to move this key
    // along with the image's own name.
    snapshot.base_images["D(a).img"];
    ASSERT_EQ(context.setSnapshotInfo(snapshot, true), 0);
    ASSERT_TRUE(context.updateSnapshotImage("D(a).img", "D(a)_{1}.img"));
    EXPECT_FALSE(context.updateSnapshotImage("D(x).img", "D(y).img"));

    SnapshotInfo stored;
    // Read from the row, so both changes are known to be stored and not just held by the context.
    ASSERT_EQ(SystemDB::getSnapshotByID(static_cast<int64_t>(snapshot.id), stored), 0);
    EXPECT_EQ(stored.disk_images[1].intervals[0].type, 4);
    EXPECT_EQ(stored.disk_images[0].image_name, "D(a)_{1}.img");
    EXPECT_EQ(stored.base_images.count("D(a)_{1}.img"), 1u);
}

TEST_F(BackupContextTest, StickyErrorsStayAndOthersAreReplaced)
{
    BackupContext context;
    // An `IOError` can still be replaced, but once `SnapshotFailed` is recorded it stays. The
    // later `NoSpace` does not overwrite it and appears in the log line instead.
    context.setErrorInfo({1, "first", "orvik::exception::IOError"});
    context.setErrorInfo({2, "second", "Vyre::Agent::SnapshotFailed"});
    EXPECT_EQ(context.getErrorInfo().error_msg, "second");
    context.setErrorInfo({3, "third", "orvik::exception::NoSpace"});
    EXPECT_EQ(context.getErrorInfo().exception, "Vyre::Agent::SnapshotFailed");
    EXPECT_EQ(context.getErrorInfo().error_no, 2);
    EXPECT_TRUE(capturedLog.contains(
        "already get known 'Vyre::Agent::SnapshotFailed', only insert activity log with 'orvik::exception::NoSpace'"))
        << log();
}

// A database that refuses the writes: the held records stay as they were.
TEST_F(BackupContextTest, AFailedWriteKeepsTheHeldEventAndSnapshot)
{
    BackupContext context;
    startRun(context);
    // Set up after `startRun`, which writes both rows itself. The event is written by an INSERT
    // and the snapshot by an UPDATE, hence the two kinds of trigger.
    palisor::testing::sqliteShell(dbPath, "CREATE TRIGGER refuse_event BEFORE INSERT ON backup_restore_event_table "
                                          "BEGIN SELECT RAISE(ABORT, 'refused'); END; "
                                          "CREATE TRIGGER refuse_snapshot BEFORE UPDATE ON snapshot_table "
                                          "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    BackupRestoreEvent changed = context.getEvent();
    changed.task_uuid = "changed";
    EXPECT_EQ(context.setEvent(changed, true), -1);
    // The write comes before the change in memory, so a refused one leaves the context equal to
    // the row. The same is checked for the snapshot below.
    EXPECT_EQ(context.getEvent().task_uuid, "");
    SnapshotInfo snapshot = context.getSnapshotInfo();
    snapshot.status = "changed";
    EXPECT_EQ(context.setSnapshotInfo(snapshot, true), -1);
    EXPECT_EQ(context.getSnapshotInfo().status, "");
    EXPECT_TRUE(capturedLog.contains("update system db failed")) << log();
    // The reset fails at the snapshot row, its first write, and so the event row stays as it was.
    EXPECT_EQ(context.resetForFullBackup(1, [] {}), -1);
    EXPECT_TRUE(capturedLog.contains("update snapshot_table failed")) << log();
    EXPECT_EQ(storedEvent().task_uuid, "");
    // With `false` the context takes the event without touching the database, so the trigger has
    // nothing to refuse. The row then differs from the context until a later write.
    EXPECT_EQ(context.setEvent(changed, false), 0) << "without persist nothing is written";
    EXPECT_EQ(context.getEvent().task_uuid, "changed");
}

} // namespace
