#include "records/backup_record_store.h"

#include <atomic>

namespace {

BackupRecordStore& closedStore()
{
    static BackupRecordStore store;
    return store;
}

std::atomic<BackupRecordStore*> installed{nullptr};

} // namespace

BackupRecordStore& BackupRecordStore::current()
{
    BackupRecordStore* store = installed.load();
    return store != nullptr ? *store : closedStore();
}

void BackupRecordStore::install(BackupRecordStore& store)
{
    installed.store(&store);
}

int BackupRecordStore::setBackupPlan(const BackupPlan&, std::string& failure)
{
    failure = "the system database is not open";
    return -1;
}

int BackupRecordStore::addBackupRestoreEvent(const BackupRestoreEvent&)
{
    return -1;
}

int BackupRecordStore::updateSnapshot(const SnapshotInfo&)
{
    return -1;
}

int BackupRecordStore::addResumeInfo(const ResumeInfo&)
{
    return -1;
}

int BackupRecordStore::hasResumeInfo(bool&, uint64_t)
{
    return -1;
}

int BackupRecordStore::getResumeInfo(uint64_t, ResumeInfo&)
{
    return -1;
}

int BackupRecordStore::updateResumeInfo(const ResumeInfo&)
{
    return -1;
}

int BackupRecordStore::updateResumeImageInfoMap(const ResumeInfo&)
{
    return -1;
}

int BackupRecordStore::updateResumeDeltaSize(uint64_t, const ProgressSize&)
{
    return -1;
}

int BackupRecordStore::updateResumeTransferSize(uint64_t, const ProgressSize&)
{
    return -1;
}

int BackupRecordStore::updateResumeHasFullBackup(uint64_t, bool)
{
    return -1;
}

int BackupRecordStore::updateResumeContent(const ResumeInfo&)
{
    return -1;
}
