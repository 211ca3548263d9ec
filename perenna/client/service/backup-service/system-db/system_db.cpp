#include "system-db/system_db.h"

#include <json/value.h>

#include "orvik/exception/exception"
#include "orvik/logger.h"
#include "perenna-backup-service/system-db/database_copy.h"
#include "records/backup_plan.h"
#include "system-db/service_db_connection.h"

orvik::threads::Mutex SystemDB::_mutex;
std::condition_variable SystemDB::_transactionEnded;
std::thread::id SystemDB::_transactionOwner;
std::unique_ptr<orvik::ScopedDb> SystemDB::_connection;
sqlite3* SystemDB::_db = nullptr;
std::string SystemDB::_path;

namespace {

constexpr const char* kPlanKey = "plan";

constexpr const char* kSchema = "BEGIN IMMEDIATE;"
                                "CREATE TABLE IF NOT EXISTS snapshot_table ("
                                "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                "main_account_id VARCHAR NOT NULL, "
                                "version_uuid VARCHAR NOT NULL, "
                                "create_time INTEGER DEFAULT 0, "
                                "error INTEGER DEFAULT 0, "
                                "status VARCHAR NOT NULL, "
                                "content TEXT DEFAULT '', "
                                "mssql_info TEXT DEFAULT '', "
                                "oracle_info TEXT DEFAULT '');"
                                "CREATE TABLE IF NOT EXISTS backup_restore_event_table ("
                                "id INTEGER PRIMARY KEY ON CONFLICT REPLACE, "
                                "context TEXT DEFAULT '');"
                                "CREATE TABLE IF NOT EXISTS device_table ("
                                "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                "mac_address VARCHAR NOT NULL, "
                                "bios_uuid VARCHAR NOT NULL, "
                                "disk_uuid VARCHAR NOT NULL, "
                                "device_name VARCHAR NOT NULL, "
                                "ip_address VARCHAR NOT NULL, "
                                "agent_version VARCHAR NOT NULL, "
                                "os_version VARCHAR NOT NULL, "
                                "kernel_version VARCHAR NOT NULL, "
                                "time_offset INTEGER NOT NULL);"
                                "CREATE TABLE IF NOT EXISTS system_table ("
                                "key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, "
                                "value VARCHAR NOT NULL);"
                                "CREATE TABLE IF NOT EXISTS resume_info_table ("
                                "keep_resume INTEGER NOT NULL, "
                                "has_full_backup INTEGER NOT NULL, "
                                "running_task_id INTEGER NOT NULL, "
                                "delta_size TEXT NOT NULL, "
                                "transfer_size TEXT NOT NULL, "
                                "total_progress REAL NOT NULL, "
                                "image_info_map TEXT NOT NULL, "
                                "content TEXT NOT NULL);"
                                "CREATE TABLE IF NOT EXISTS disk_snapshot_table ("
                                "disk_uuid VARCHAR PRIMARY KEY ON CONFLICT REPLACE, "
                                "disk_index INTEGER DEFAULT -1, "
                                "last_snapshot_id INTEGER DEFAULT 0);"
                                "INSERT OR IGNORE INTO system_table (key, value) VALUES ('release_version', '5');"
                                "COMMIT;";

int createSchema(sqlite3* db)
{
    return sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
}

constexpr ServiceDbKind kSystemDb{"SystemDB", orvik::Durability::Extra, createSchema};

int failWith(std::string* failure, const char* reason)
{
    if (failure != nullptr) {
        *failure = reason;
    }
    return -1;
}

} // namespace

int SystemDB::initialize(const std::string& path)
{
    orvik::threads::MutexLock lock(_mutex);
    return openServiceDb(kSystemDb, path, _connection, _db, _path);
}

void SystemDB::deinitialize()
{
    orvik::threads::MutexLock lock(_mutex);
    if (closeServiceDb(kSystemDb, _connection, _db, _path)) {
        _transactionOwner = {};
        _transactionEnded.notify_all();
    }
}

SystemDB::StatementLock::StatementLock() : _lock(_mutex)
{
    _transactionEnded.wait(_lock.native(), []() ORVIK_REQUIRES(_mutex) {
        return _transactionOwner == std::thread::id{} || _transactionOwner == std::this_thread::get_id();
    });
}

int SystemDB::execStatement(const char* operation, SqliteText sql)
{
    if (!sql) {
        ORVIK_LOG_ERROR("%s: sqlite3_mprintf failed (%s)", operation, sqlite3_errmsg(_db));
        return -1;
    }
    const int rc = sqlite3_exec(_db, sql.get(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        ORVIK_LOG_ERROR("%s: sqlite3_exec failed (%d: %s)", operation, rc, sqlite3_errmsg(_db));
        return -1;
    }
    return 0;
}

int SystemDB::writeStatement(const char* operation, const std::function<SqliteText()>& format)
{
    const StatementLock lock;
    if (_db == nullptr) {
        return -1;
    }
    return execStatement(operation, format());
}

int SystemDB::queryRows(const char* operation, SqliteText sql, const std::function<bool(sqlite3_stmt*)>& onRow)
{
    if (!sql) {
        ORVIK_LOG_ERROR("%s: sqlite3_mprintf failed (%s)", operation, sqlite3_errmsg(_db));
        return -1;
    }
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(_db, sql.get(), -1, &raw, nullptr);
    const Statement statement(raw);
    if (rc != SQLITE_OK) {
        ORVIK_LOG_ERROR("%s: sqlite3_prepare_v2: %s (%d)", operation, sqlite3_errmsg(_db), rc);
        return -1;
    }
    try {
        while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
            if (!onRow(statement.get())) {
                return 0;
            }
        }
    } catch (const Json::Exception& error) {
        ORVIK_LOG_ERROR("%s: %s", operation, error.what());
        return -1;
    }
    if (rc != SQLITE_DONE) {
        ORVIK_LOG_ERROR("sqlite3_step: [%d] %s", rc, sqlite3_errmsg(_db));
        return -1;
    }
    return 0;
}

int SystemDB::setValueInternal(const std::string& key, const std::string& value, std::string* failure)
{
    if (_db == nullptr) {
        return failWith(failure, "the system database is not open");
    }
    // The statement text ends at a NUL: the row would hold a cut value while the call answered success.
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
        ORVIK_LOG_ERROR("setValue: refused a key or value holding a NUL byte, key '%s'",
                        key.substr(0, key.find('\0')).c_str());
        return failWith(failure, "the value holds a NUL byte");
    }
    const SqliteText sql(
        sqlite3_mprintf("INSERT OR REPLACE INTO system_table values('%q', '%q');", key.c_str(), value.c_str()));
    if (!sql) {
        return failWith(failure, sqlite3_errstr(SQLITE_NOMEM));
    }
    char* error = nullptr;
    const int rc = sqlite3_exec(_db, sql.get(), nullptr, nullptr, &error);
    const SqliteText errorText(error);
    if (rc != SQLITE_OK) {
        ORVIK_LOG_ERROR("sqlite3_exec failed: ret = %d [%s]", rc, errorText ? errorText.get() : "");
        return failWith(failure, errorText ? errorText.get() : sqlite3_errstr(rc));
    }
    return 0;
}

int SystemDB::setValue(const std::string& key, const std::string& value)
{
    const StatementLock lock;
    return setValueInternal(key, value);
}

int SystemDB::getValueInternal(const std::string& key, std::string& value)
{
    if (_db == nullptr) {
        return -1;
    }
    std::string read;
    const int result =
        queryRows("getLastBackupInfo",
                  SqliteText(sqlite3_mprintf("SELECT value FROM system_table WHERE key = '%q';", key.c_str())),
                  [&read](sqlite3_stmt* row) {
                      read = readColumnText(row, 0);
                      return false;
                  });
    if (result == 0) {
        value = read;
    }
    return result;
}

int SystemDB::getValue(const std::string& key, std::string& value)
{
    const StatementLock lock;
    return getValueInternal(key, value);
}

int SystemDB::setBackupPlanInternal(const BackupPlan& plan, std::string* failure)
{
    return setValueInternal(kPlanKey, plan.toString(), failure);
}

int SystemDB::setBackupPlan(const BackupPlan& plan, std::string* failure)
{
    const StatementLock lock;
    return setBackupPlanInternal(plan, failure);
}

int SystemDB::getBackupPlan(BackupPlan& plan)
{
    const StatementLock lock;
    std::string text;
    const int result = getValueInternal(kPlanKey, text);
    try {
        plan.fromString(text);
    } catch (const Json::Exception& error) {
        ORVIK_LOG_ERROR("getBackupPlan: %s", error.what());
        return -1;
    }
    return result;
}

int SystemDB::removeBackupPlan()
{
    const StatementLock lock;
    return setValueInternal(kPlanKey, "");
}

int SystemDB::runTransactionStatement(const char* operation, const char* sql)
{
    const StatementLock lock;
    if (_db == nullptr) {
        return -1;
    }
    const int result = execStatement(operation, SqliteText(sqlite3_mprintf("%s", sql)));
    // The owner is whoever holds an open transaction; a failed end keeps it open for the rollback.
    const bool open = sqlite3_get_autocommit(_db) == 0;
    _transactionOwner = open ? std::this_thread::get_id() : std::thread::id{};
    if (!open) {
        _transactionEnded.notify_all();
    }
    return result;
}

int SystemDB::beginTransaction()
{
    return runTransactionStatement("beginTransaction", "BEGIN TRANSACTION;");
}

int SystemDB::endTransaction()
{
    return runTransactionStatement("endTransaction", "END TRANSACTION;");
}

int SystemDB::rollbackTransaction()
{
    return runTransactionStatement("rollbackTransaction", "ROLLBACK TRANSACTION;");
}

std::string SystemDB::readColumnText(sqlite3_stmt* statement, int column)
{
    return sqliteColumnText(statement, column);
}

bool SystemDB::copyTo(const std::string& target)
{
    const StatementLock lock;
    if (_db == nullptr) {
        ORVIK_LOG_ERROR("SystemDB: closed, no copy of it is made");
        return false;
    }
    return copyDatabase(_db, _path, target);
}
