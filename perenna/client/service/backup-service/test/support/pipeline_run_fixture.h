// The pipeline run job's test fixture: the upload stage's fixture with the image read from a device file by the
// prepare stage, and the running event of the event list.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <string>

#include "event-handlers/backup/jobs/run_pipeline_job.h"
#include "palisor/testing/file_io.h"
#include "queues/backup_restore_event_list.h"
#include "upload_worker_fixture.h"

namespace pipeline_test {

using namespace upload_test;

class PipelineRunTest : public UploadWorkerTest {
protected:
    void TearDown() override
    {
        BackupRestoreEventList::getInstance().clearAllEvents();
        UploadWorkerTest::TearDown();
    }

    // A backup of image D(abc) read whole from a device file of `bytes`, under the stream token; a `size` beyond
    // the bytes is a hole.
    void startDeviceRun(const std::string& bytes, const std::string& streamToken, uint64_t size = 0)
    {
        const std::string device = dir / "device.img";
        palisor::testing::writeFile(device, bytes);
        size = std::max<uint64_t>(size, bytes.size());
        ASSERT_EQ(::truncate(device.c_str(), static_cast<off_t>(size)), 0);
        SystemDB::removeResumeInfo(kTask);
        startRun(size, streamToken);
        SnapshotInfo snapshot = context.getSnapshotInfo();
        DiskImage& disk = snapshot.disk_images.front();
        disk.disk_number = -1;
        disk.size = size;
        DiskInterval interval;
        interval.device_name = device;
        interval.path = device;
        interval.type = 2;
        interval.source_end = interval.destination_end = interval.disk_end = size;
        disk.intervals = {interval};
        snapshot.base_images["D(abc).img"].full_backup = true;
        ASSERT_EQ(context.setSnapshotInfo(snapshot, false), 0);
        BackupRestoreEvent event = context.getEvent();
        event.event_type = EVENT_TYPE_BACKUP;
        event.snapshot_id = static_cast<int64_t>(snapshot.id);
        ASSERT_EQ(context.setEvent(event, false), 0);
        context.setPipelineStatus("");
    }

    // The event list runs a backup event whose server task is in `status`.
    static void runBackupEvent(int32_t status)
    {
        BackupRestoreEventList& events = BackupRestoreEventList::getInstance();
        events.clearAllEvents();
        BackupRestoreEvent event;
        event.event_type = EVENT_TYPE_BACKUP;
        event.task_uuid = "plan-task-1";
        event.running_task_id = kTask;
        event.running_task_status = status;
        events.addEvent(event);
        BackupRestoreEvent running;
        ASSERT_TRUE(events.popNextEvent(running));
    }

    int runJob()
    {
        RunPipelineJob job;
        return job.handle(&context);
    }
};

} // namespace pipeline_test
