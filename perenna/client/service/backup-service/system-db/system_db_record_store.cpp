/*
 * Adapts the static functions of `SystemDB` to the `BackupRecordStore` interface, so that code
 * holding the interface can store its records without naming the database. Each override forwards
 * its arguments and returns the result code unchanged. Locking, and the -1 of a closed database,
 * stay in `SystemDB`.
 */
#include "system-db/system_db_record_store.h"

#include "system-db/system_db.h"

namespace {

class SystemDbRecordStore final : public BackupRecordStore {
public:
    int setBackupPlan(const BackupPlan& plan, std::string& failure) override
    {
        // The interface takes the reason by reference, so its address is passed on and the
        // database's error text reaches the caller.
        return SystemDB::setBackupPlan(plan, &failure);
    }
    int addBackupRestoreEvent(const BackupRestoreEvent& event) override
    {
        return SystemDB::addBackupRestoreEvent(event);
    }
    int updateSnapshot(const SnapshotInfo& snapshot) override { return SystemDB::updateSnapshot(snapshot); }
    int addResumeInfo(const ResumeInfo& info) override { return SystemDB::addResumeInfo(info); }
    int hasResumeInfo(bool& found, uint64_t runningTaskId) override
    {
        return SystemDB::hasResumeInfo(found, runningTaskId);
    }
    int getResumeInfo(uint64_t runningTaskId, ResumeInfo& info) override
    {
        return SystemDB::getResumeInfo(runningTaskId, info);
    }
    int updateResumeInfo(const ResumeInfo& info) override { return SystemDB::updateResumeInfo(info); }
    int updateResumeImageInfoMap(const ResumeInfo& info) override { return SystemDB::updateResumeImageInfoMap(info); }
    int updateResumeDeltaSize(uint64_t runningTaskId, const ProgressSize& progress) override
    {
        return SystemDB::updateResumeDeltaSize(runningTaskId, progress);
    }
    int updateResumeTransferSize(uint64_t runningTaskId, const ProgressSize& progress) override
    {
        return SystemDB::updateResumeTransferSize(runningTaskId, progress);
    }
    int updateResumeHasFullBackup(uint64_t runningTaskId, bool hasFullBackup) override
    {
        return SystemDB::updateResumeHasFullBackup(runningTaskId, hasFullBackup);
    }
    int updateResumeContent(const ResumeInfo& info) override { return SystemDB::updateResumeContent(info); }
};

} // namespace

// One shared instance, built on the first call; C++ makes that initialization thread-safe. The
// class adds no fields of its own, so callers on several threads share only what `SystemDB` guards
// with its mutex. The reference must not be deleted.
BackupRecordStore& systemDbRecordStore()
{
    static SystemDbRecordStore store;
    return store;
}
