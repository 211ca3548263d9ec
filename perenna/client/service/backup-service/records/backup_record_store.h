// Where the backup context and the status manager write what must survive a restart: the cached plan and the running
// backup's event, snapshot and resume records. The system database installs its store when it is initialised; until
// then every call fails as on a closed database.
#pragma once

#include <cstdint>
#include <string>

class BackupPlan;
class BackupRestoreEvent;
class ProgressSize;
class ResumeInfo;
class SnapshotInfo;

class BackupRecordStore {
public:
    // The installed store, or the one that fails every call.
    static BackupRecordStore& current();
    static void install(BackupRecordStore& store);

    virtual ~BackupRecordStore() = default;

    // Each: 0, or negative when the write or read failed; a failed plan write gives its reason.
    virtual int setBackupPlan(const BackupPlan& plan, std::string& failure);
    virtual int addBackupRestoreEvent(const BackupRestoreEvent& event);
    virtual int updateSnapshot(const SnapshotInfo& snapshot);
    virtual int addResumeInfo(const ResumeInfo& info);
    virtual int hasResumeInfo(bool& found, uint64_t runningTaskId);
    virtual int getResumeInfo(uint64_t runningTaskId, ResumeInfo& info);
    virtual int updateResumeInfo(const ResumeInfo& info);
    virtual int updateResumeImageInfoMap(const ResumeInfo& info);
    virtual int updateResumeDeltaSize(uint64_t runningTaskId, const ProgressSize& progress);
    virtual int updateResumeTransferSize(uint64_t runningTaskId, const ProgressSize& progress);
    virtual int updateResumeHasFullBackup(uint64_t runningTaskId, bool hasFullBackup);
    virtual int updateResumeContent(const ResumeInfo& info);
};
