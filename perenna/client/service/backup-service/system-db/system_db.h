// The service's system database: one SQLite connection for the whole process, under one mutex: the file and its
// schema, the key/value table `system_table` with the backup plan, transactions, and the snapshot, device, event
// and resume-information rows.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "orvik/scoped_resource/scoped_database.h"
#include "orvik/threads/annotated_mutex.h"
#include <thread>
#include <vector>

#include "system-db/sqlite_handles.h"

class BackupPlan;
class BackupRestoreEvent;
class ProgressSize;
class ResumeInfo;
class SnapshotInfo;
struct StoredDeviceInfo;

class SystemDB {
public:
    // Opens (creating it 0600: it holds credentials) and prepares the file; 0 also when already open.
    static int initialize(const std::string& path);
    static void deinitialize();

    // Every operation below: 0, or -1 on a database error or a closed database.
    static int setValue(const std::string& key, const std::string& value);
    // 0 with the value, or with the empty text when the key is absent; -1 on a database error (value untouched).
    static int getValue(const std::string& key, std::string& value);

    // A failure's reason (the database's error text) goes to `failure` when given.
    static int setBackupPlan(const BackupPlan& plan, std::string* failure = nullptr);
    // Parses what was read, also the empty text of a failed read; returns the read's result, or -1 when the stored
    // plan has a member of the wrong type.
    static int getBackupPlan(BackupPlan& plan);
    static int removeBackupPlan();

    // While a transaction is open only the thread that began it runs statements; the others wait until it ends,
    // so a rollback never drops their writes.
    static int beginTransaction();
    static int endTransaction();
    static int rollbackTransaction();

    // An empty main account id lists every snapshot.
    static int getSnapshotList(const std::string& mainAccountId, std::vector<SnapshotInfo>& snapshots);
    // A missing row is no failure: the snapshot is cleared.
    static int getSnapshotByID(int64_t id, SnapshotInfo& snapshot);
    static int addSnapshot(const SnapshotInfo& snapshot, int64_t& newId);
    static int updateSnapshot(const SnapshotInfo& snapshot);
    static int updateSnapshotStatus(int64_t id, const std::string& status);
    static int removeSnapshot(int64_t id);
    static int removeSnapshotExcept(const std::string& mainAccountId);
    static int removeAllSnapshot();

    // -2 when there is no device row (the device untouched).
    static int getDeviceInfo(StoredDeviceInfo& device);
    static int addDeviceInfo(const StoredDeviceInfo& device);
    static int updateDeviceInfo(const StoredDeviceInfo& device);
    static int removeDeviceInfo();

    static int getBackupRestoreEventList(std::vector<BackupRestoreEvent>& events);
    // Replaces a stored event of the same id.
    static int addBackupRestoreEvent(const BackupRestoreEvent& event);
    static int removeBackupRestoreEvent(const BackupRestoreEvent& event);
    static int removeAllBackupRestoreEvent();

    // Rows of a running task; nothing makes them unique: reads take the first, writes address every one.
    static int addResumeInfo(const ResumeInfo& info);
    // The all-ones task id asks for any task.
    static int hasResumeInfo(bool& found, uint64_t runningTaskId);
    // -2 when the task has no row (the record untouched).
    static int getResumeInfo(uint64_t runningTaskId, ResumeInfo& info);
    static int removeResumeInfo(uint64_t runningTaskId);
    static int removeAllResumeInfo();
    // Writes the progress columns and the image map; the flags and the content stay.
    static int updateResumeInfo(const ResumeInfo& info);
    static int updateResumeImageInfoMap(const ResumeInfo& info);
    static int updateResumeDeltaSize(uint64_t runningTaskId, const ProgressSize& progress);
    static int updateResumeTransferSize(uint64_t runningTaskId, const ProgressSize& progress);
    static int updateResumeHasFullBackup(uint64_t runningTaskId, bool hasFullBackup);
    static int updateResumeContent(const ResumeInfo& info);
    static int updateTotalProgress(uint64_t runningTaskId, double totalProgress);

    static std::string readColumnText(sqlite3_stmt* statement, int column);

    // A consistent copy into `target` (0600) through the open connection, so that this process's own writers wait
    // for it instead of keeping it locked out. False, logged, when closed or when the copy fails.
    static bool copyTo(const std::string& target);

private:
    // The Internal variants run under a lock the caller holds.
    static int setValueInternal(const std::string& key, const std::string& value, std::string* failure = nullptr)
        ORVIK_REQUIRES(_mutex);
    static int getValueInternal(const std::string& key, std::string& value) ORVIK_REQUIRES(_mutex);
    static int setBackupPlanInternal(const BackupPlan& plan, std::string* failure) ORVIK_REQUIRES(_mutex);
    // Only "delta_size" and "transfer_size" are accepted: the name enters the statement text.
    static int updateResumeProgressInfoInternal(uint64_t runningTaskId, const ProgressSize& progress,
                                                const std::string& column) ORVIK_REQUIRES(_mutex);

    // Runs a formatted write statement (null when formatting failed); the caller holds the lock.
    static int execStatement(const char* operation, SqliteText sql) ORVIK_REQUIRES(_mutex);
    // Prepares a formatted read statement and hands each row to `onRow` until it returns false; a JSON conversion
    // error of a row is a failure, logged. The caller holds the lock.
    static int queryRows(const char* operation, SqliteText sql, const std::function<bool(sqlite3_stmt*)>& onRow)
        ORVIK_REQUIRES(_mutex);
    // Takes the lock and runs one formatted write statement.
    static int writeStatement(const char* operation, const std::function<SqliteText()>& format);
    static int runTransactionStatement(const char* operation, const char* sql);

    // Guards the connection and the transaction in progress; waiters for its end wait on it.
    static orvik::threads::Mutex _mutex;
    static std::condition_variable _transactionEnded;
    static std::thread::id _transactionOwner ORVIK_GUARDED_BY(_mutex);
    static std::unique_ptr<orvik::ScopedDb> _connection ORVIK_GUARDED_BY(_mutex);
    // The connection of `_connection`, null while closed.
    static sqlite3* _db ORVIK_GUARDED_BY(_mutex);
    static std::string _path ORVIK_GUARDED_BY(_mutex);

    // Holds the mutex, taken once no other thread's transaction is open.
    class ORVIK_SCOPED_CAPABILITY StatementLock {
    public:
        StatementLock() ORVIK_ACQUIRE(_mutex);
        ~StatementLock() ORVIK_RELEASE() {}
        StatementLock(const StatementLock&) = delete;
        StatementLock& operator=(const StatementLock&) = delete;

    private:
        orvik::threads::WaitableMutexLock _lock;
    };
};
