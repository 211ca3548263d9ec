// The stored rows a backup run starts from: the snapshot of device dev-1 of account 1234 (data data-9) with the
// images to upload, the running event, the resume record, each stored in the system database and made the
// context's.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "state/backup_context.h"
#include "system-db/system_db.h"

namespace service_test {

inline constexpr const char* kImageDir = "1234/dev-1/data-9";

inline SnapshotInfo deviceSnapshot()
{
    SnapshotInfo snapshot;
    snapshot.main_account_id = "1234";
    snapshot.device_identifier = "dev-1";
    snapshot.data_uuid = "data-9";
    return snapshot;
}

// Image `name` ("D(abc).img") to upload, on the base image `base`, of `length` bytes in the device specification.
inline void addImage(SnapshotInfo& snapshot, const std::string& name, uint64_t length = 0,
                     const BaseImageInfo& base = BaseImageInfo())
{
    snapshot.base_images[name] = base;
    DiskImage disk;
    disk.image_name = name;
    disk.need_upload = true;
    snapshot.disk_images.push_back(disk);
    ImageLengthInfo spec;
    spec.image_name = std::string(kImageDir) + "/" + name;
    spec.length = length;
    snapshot.device_spec.images.push_back(spec);
}

// Event 1 of version "ver-1" for the running task.
inline BackupRestoreEvent backupEvent(uint64_t task)
{
    BackupRestoreEvent event;
    event.id = 1;
    event.running_task_id = task;
    event.version_uuid = "ver-1";
    return event;
}

// The snapshot stored, given its row id and made the context's with the event.
inline void storeRun(BackupContext& context, SnapshotInfo snapshot, const BackupRestoreEvent& event)
{
    int64_t id = 0;
    ASSERT_EQ(SystemDB::addSnapshot(snapshot, id), 0);
    snapshot.id = static_cast<uint64_t>(id);
    ASSERT_EQ(context.setSnapshotInfo(snapshot, false), 0);
    ASSERT_EQ(context.setEvent(event, false), 0);
}

// The resume record of the task, without image sums yet, stored and loaded by the context.
inline void storeResume(BackupContext& context, uint64_t task, ResumeInfo resume)
{
    resume.running_task_id = task;
    resume.content["image_infos"] = Json::Value(Json::objectValue);
    ASSERT_EQ(SystemDB::addResumeInfo(resume), 0);
    ASSERT_TRUE(context.loadResumeInfo(task));
}

} // namespace service_test
