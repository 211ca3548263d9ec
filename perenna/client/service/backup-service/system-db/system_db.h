// The service's system database: one SQLite connection for the whole process, under one mutex. Here the file and
// its schema, the key/value table `system_table`, the backup plan kept in it and the transaction operations.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class BackupPlan;

class SystemDB {
public:
    // Opens (creating it 0600: it holds credentials) and prepares the file; 0 also when already open.
    static int initialize(const std::string& path);
    static void deinitialize();

    // Every operation below: 0, or -1 on a database error or a closed database.
    static int setValue(const std::string& key, const std::string& value);
    // 0 with the value, or with the empty text when the key is absent; -1 on a database error (value untouched).
    static int getValue(const std::string& key, std::string& value);

    static int setBackupPlan(const BackupPlan& plan);
    // Parses what was read, also the empty text of a failed read; returns the read's result, or -1 when the stored
    // plan has a member of the wrong type.
    static int getBackupPlan(BackupPlan& plan);
    static int removeBackupPlan();

    // While a transaction is open only the thread that began it runs statements; the others wait until it ends,
    // so a rollback never drops their writes.
    static int beginTransaction();
    static int endTransaction();
    static int rollbackTransaction();

    static std::string readColumnText(sqlite3_stmt* statement, int column);

private:
    // The Internal variants run under a lock the caller holds.
    static int setValueInternal(const std::string& key, const std::string& value);
    static int getValueInternal(const std::string& key, std::string& value);
    static int setBackupPlanInternal(const BackupPlan& plan);

    // Takes the mutex once no other thread's transaction is open.
    static std::unique_lock<std::mutex> lockStatements();
    static int execStatement(const char* operation, const char* sql);
    static int runTransactionStatement(const char* operation, const char* sql);

    static std::mutex _mutex;
    static std::condition_variable _transactionEnded;
    static std::thread::id _transactionOwner;
    static sqlite3* _db;
    static std::string _path;
};
