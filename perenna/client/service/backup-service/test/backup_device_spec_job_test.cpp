// The device-specification job against the management service's REST stand-in and a real system database.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "event-handlers/backup/jobs/device_spec_job.h"
#include "support/job_rest_fixture.h"

namespace {

using namespace jobs_test;

constexpr const char* kSnapshotTimeRoute = "/agent-backup/v1/agent/snapshot-time";
constexpr const char* kSpecRoute = "/agent-backup/v2/agent/device-spec";
// Directory part of the image names in the device specification. Its dev-1 and data-9 are the
// device identifier and data uuid that storeSnapshot sets.
constexpr const char* kDir = "1234/dev-1/data-9";

class DeviceSpecJob : public JobRestTest {
protected:
    void SetUp() override
    {
        JobRestTest::SetUp();
        // Both routes answer with an empty JSON object by default, so a test scripts only the
        // answer it wants to differ.
        rest.setStanding("PATCH", kSnapshotTimeRoute, Rest::json(Json::Value(Json::objectValue)));
        rest.setStanding("POST", kSpecRoute, Rest::json(Json::Value(Json::objectValue)));
    }

    // Images a to d, all but d to be uploaded.
    void storeSnapshot()
    {
        SnapshotInfo snapshot;
        snapshot.main_account_id = kAccount;
        snapshot.device_identifier = "dev-1";
        snapshot.data_uuid = "data-9";
        snapshot.device_spec.snapshot_start_time = 1700000000;
        snapshot.mssql_info = parse(R"({"instances":[{"name":"sql-1"}]})");
        snapshot.oracle_info = parse(R"({"dbs":[]})");
        // Each image is entered three times: as a key of the base images, as a disk image under
        // its bare name, and in the device specification with the directory in front. A rename has
        // to reach all three. Both lists are filled in the same order, so index 0 is D(a) in each.
        for (const char* uuid : {"a", "b", "c", "d"}) {
            const std::string name = std::string("D(") + uuid + ").img";
            snapshot.base_images[name] = BaseImageInfo();
            DiskImage disk;
            disk.image_name = name;
            disk.need_upload = std::string(uuid) != "d";
            snapshot.disk_images.push_back(disk);
            ImageLengthInfo spec;
            spec.image_name = std::string(kDir) + "/" + name;
            snapshot.device_spec.images.push_back(spec);
        }
        int64_t id = 0;
        ASSERT_EQ(SystemDB::addSnapshot(snapshot, id), 0);
        // The row's id goes into the context's copy, which lets a test read the same snapshot back
        // from the database later.
        snapshot.id = static_cast<uint64_t>(id);
        ASSERT_EQ(context.setSnapshotInfo(snapshot, true), 0);
    }

    int run()
    {
        // A new job for each run: whatever one run passes to the next goes through the context or
        // the database.
        FirstUploadDeviceSpecJob job;
        return job.handle(&context);
    }
};

// Keeps the order of the request, so comparing with a list checks the order of the images as well
// as their names.
std::vector<std::string> specImageNames(const Json::Value& request)
{
    std::vector<std::string> names;
    for (const Json::Value& image : request["snapshot_info"]["device_spec"]["images"]) {
        names.push_back(image["image_name"].asString());
    }
    return names;
}

TEST_F(DeviceSpecJob, AResumedRunNamesReopenedImagesByTheirOpenNumberAndUploadsOnce)
{
    storeSnapshot();
    ASSERT_EQ(context.setEvent(backupEvent(), true), 0);
    ResumeInfo resume;
    resume.running_task_id = kTask;
    // The keys are image names without ".img". An open number of 2 turns D(a).img into
    // D(a)_{2}.img, while 0 adds no suffix. D(c) has no entry at all and keeps its name.
    resume.image_info_map["D(a)"].open_number = 2;
    resume.image_info_map["D(b)"].open_number = 0;
    resume.image_info_map["D(d)"].open_number = 3; // not uploaded: keeps its name
    ASSERT_EQ(SystemDB::addResumeInfo(resume), 0);

    // The job's local time comes from the real clock, so it is bracketed by two readings. The
    // bounds are inclusive because all three can fall within the same second.
    const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
    ASSERT_EQ(run(), 0);
    const uint64_t after = static_cast<uint64_t>(std::time(nullptr));

    const auto times = bodiesTo("PATCH", kSnapshotTimeRoute);
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times[0]["running_task_id"].asUInt64(), kTask);
    EXPECT_EQ(times[0]["start_time"].asUInt64(), 1700000000u);
    EXPECT_GE(times[0]["local_time"].asUInt64(), before);
    EXPECT_LE(times[0]["local_time"].asUInt64(), after);
    const auto specs = bodiesTo("POST", kSpecRoute);
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0]["running_task_id"].asUInt64(), kTask);
    const std::vector<std::string> expected = {"1234/dev-1/data-9/D(a)_{2}.img", "1234/dev-1/data-9/D(b).img",
                                               "1234/dev-1/data-9/D(c).img", "1234/dev-1/data-9/D(d).img"};
    EXPECT_EQ(specImageNames(specs[0]), expected);
    EXPECT_EQ(specs[0]["db_info"]["mssql_info"], parse(R"({"instances":[{"name":"sql-1"}]})"));
    EXPECT_EQ(specs[0]["db_info"]["oracle_info"], parse(R"({"dbs":[]})"));
    EXPECT_TRUE(log().find("Change image name from '1234/dev-1/data-9/D(a).img' to "
                           "'1234/dev-1/data-9/D(a)_{2}.img'") != std::string::npos);
    EXPECT_NE(log().find("Incoming image 'D(c)', It doesn't update image name"), std::string::npos);
    EXPECT_EQ(takeQueuedLogs(), (std::vector<int32_t>{7009, 7010}));

    // Stored: the renamed record and the marker; a later run of the event sends nothing.
    SnapshotInfo stored;
    ASSERT_EQ(SystemDB::getSnapshotByID(static_cast<int64_t>(context.getSnapshotInfo().id), stored), 0);
    // The new name must be in the stored base images and specification and in the context's disk
    // images, with the directory only in the specification.
    EXPECT_EQ(stored.base_images.count("D(a)_{2}.img"), 1u);
    EXPECT_EQ(stored.device_spec.images[0].image_name, "1234/dev-1/data-9/D(a)_{2}.img");
    EXPECT_EQ(context.getSnapshotInfo().disk_images[0].image_name, "D(a)_{2}.img");
    EXPECT_TRUE(context.getEvent().first_device_spec_uploaded);
    std::vector<BackupRestoreEvent> events;
    ASSERT_EQ(SystemDB::getBackupRestoreEventList(events), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].first_device_spec_uploaded);
    // The event now carries the marker, so this run succeeds without another POST and the total
    // stays at one.
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(rest.requestsTo("POST", kSpecRoute).size(), 1u);
}

TEST_F(DeviceSpecJob, ServerErrorsGiveTheirCodesAndLeaveTheMarkerUnset)
{
    // A missing running task, a suspended account and a 400 give code 2; a 500 and the other
    // backup server error give 5. Log code 7009 is queued in each case, and the last one adds
    // 7011.
    struct Row {
        const char* name;
        Rest::Answer answer;
        int code;
        const char* logged;
        std::vector<int32_t> logs;
    } rows[] = {
        {"running task gone",
         backupServerError(8193),
         2,
         "running task not found, might been canceled or some error occured",
         {7009}},
        {"suspended account",
         Rest::json(parse(R"({"message":"public key is in blacklist"})"), 403),
         2,
         "account been suspend",
         {7009}},
        {"rejected", Rest::text(400, "{}"), 2, "exception: ", {7009}},
        {"server failure", Rest::text(500, "{}"), 5, "exception: ", {7009}},
        {"not an HTTP error", backupServerError(12290), 5, "", {7009, 7011}},
    };
    storeSnapshot();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh event, while the snapshot stored before the loop serves
        // them all.
        ASSERT_EQ(context.setEvent(backupEvent(), true), 0);
        // Only the snapshot time request is made to fail. The specification route would still
        // answer, so an unchanged POST count shows that the job stopped after the first request.
        rest.script("PATCH", kSnapshotTimeRoute, {row.answer});
        // Requests pile up over the rows, hence the comparison with the count before this run.
        const size_t specs = rest.requestsTo("POST", kSpecRoute).size();
        EXPECT_EQ(run(), row.code);
        EXPECT_NE(log().find(row.logged), std::string::npos);
        EXPECT_EQ(rest.requestsTo("POST", kSpecRoute).size(), specs) << "the snapshot time goes first";
        EXPECT_EQ(takeQueuedLogs(), row.logs);
        EXPECT_FALSE(context.getEvent().first_device_spec_uploaded);
    }
}

TEST_F(DeviceSpecJob, UnreadableResumeRowsAndAFailedRecordWriteGiveFour)
{
    storeSnapshot();
    ASSERT_EQ(context.setEvent(backupEvent(), true), 0);
    ResumeInfo resume;
    resume.running_task_id = kTask;
    resume.image_info_map["D(a)"].open_number = 1;
    ASSERT_EQ(SystemDB::addResumeInfo(resume), 0);
    // An image missing from the base images cannot be renamed.
    SnapshotInfo broken = context.getSnapshotInfo();
    // D(a) has an open number of 1 and so is due to become D(a)_{1}.img, but its base image entry
    // is gone. The job must give 4 before it posts a specification.
    broken.base_images.erase("D(a).img");
    ASSERT_EQ(context.setSnapshotInfo(broken, false), 0);
    EXPECT_EQ(run(), 4);
    EXPECT_TRUE(rest.requestsTo("POST", kSpecRoute).empty());

    // With the database closed the resume rows cannot be read at all, which gives the same code by
    // another path; the log line tells the two apart.
    SystemDB::deinitialize();
    EXPECT_EQ(run(), 4);
    EXPECT_NE(log().find("Failed to query ResumeInfo"), std::string::npos);
    // Opens the database again so that the fixture is left with an open one, as before the forced
    // failure.
    ASSERT_EQ(SystemDB::initialize(dir / "system-db.sqlite"), 0);
}

} // namespace
