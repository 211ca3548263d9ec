#include "system-db/log_db.h"

#include <json/reader.h>

#include <memory>

#include "orvik/logger.h"
#include "perenna-backup-service/system-db/database_copy.h"
#include "system-db/service_db_connection.h"
#include "system-db/sqlite_handles.h"

orvik::threads::Mutex LogDB::_mutex;
std::unique_ptr<orvik::ScopedDb> LogDB::_connection;
sqlite3* LogDB::_db = nullptr;
std::string LogDB::_path;

namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode = DELETE; PRAGMA synchronous = NORMAL;BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS config_table ( \tkey \tVARCHAR PRIMARY KEY ON CONFLICT REPLACE, \tvalue \tVARCHAR "
    "DEFAULT '' );"
    "CREATE TABLE IF NOT EXISTS log_table (\tid\t\tINTEGER PRIMARY KEY AUTOINCREMENT, \ttype\tINTEGER DEFAULT 0, "
    "\tevent\tTEXT DEFAULT '', \ttime\tINTEGER DEFAULT 0);"
    "INSERT OR IGNORE INTO config_table (key, value) VALUES ('release_version', '1');COMMIT;";

constexpr ServiceDbKind kLogDb{"LogDB", orvik::Durability::Normal, LogDB::createSchema};

} // namespace

int LogDB::createSchema(sqlite3* db)
{
    const int rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK && sqlite3_get_autocommit(db) == 0) {
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
    return rc;
}

int LogDB::initialize(const std::string& path)
{
    orvik::threads::MutexLock lock(_mutex);
    return openServiceDb(kLogDb, path, _connection, _db, _path);
}

void LogDB::deinitialize()
{
    orvik::threads::MutexLock lock(_mutex);
    closeServiceDb(kLogDb, _connection, _db, _path);
}

int LogDB::insertLog(const ClientLog& log)
{
    const std::string event = log.body.toStyledString();
    orvik::threads::MutexLock lock(_mutex);
    if (_db == nullptr) {
        return -1;
    }
    const SqliteText sql(sqlite3_mprintf(
        "BEGIN TRANSACTION;INSERT INTO log_table (type, event, time) VALUES (%d, '%q', %lld);DELETE FROM log_table "
        "WHERE id IN (SELECT id FROM log_table ORDER BY id DESC LIMIT -1 OFFSET 100);END TRANSACTION;",
        log.type, event.c_str(), static_cast<long long>(log.time)));
    if (!sql) {
        ORVIK_LOG_ERROR("insertLog: sqlite3_mprintf failed (%s)", sqlite3_errmsg(_db));
        return -1;
    }
    const int rc = sqlite3_exec(_db, sql.get(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        ORVIK_LOG_ERROR("insertLog: sqlite3_exec failed (%d: %s)", rc, sqlite3_errmsg(_db));
        // A transaction left open would swallow every later insert of this shared connection.
        if (sqlite3_get_autocommit(_db) == 0) {
            sqlite3_exec(_db, "ROLLBACK;", nullptr, nullptr, nullptr);
        }
        return -1;
    }
    return 0;
}

int LogDB::getLogs(std::list<ClientLog>& logs, uint64_t lastId)
{
    orvik::threads::MutexLock lock(_mutex);
    if (_db == nullptr) {
        return -1;
    }
    const SqliteText sql(
        sqlite3_mprintf("SELECT id, type, event, time FROM log_table WHERE id > %llu ORDER BY id DESC LIMIT 100;",
                        static_cast<unsigned long long>(lastId)));
    if (!sql) {
        ORVIK_LOG_ERROR("sqlite3_mprintf failed (%s)", sqlite3_errmsg(_db));
        return -1;
    }
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(_db, sql.get(), -1, &raw, nullptr);
    const Statement statement(raw);
    if (rc != SQLITE_OK) {
        ORVIK_LOG_ERROR("sqlite3_prepare_v2: %s (%d)", sqlite3_errmsg(_db), rc);
        return -1;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        ClientLog log;
        log.id = sqlite3_column_int64(statement.get(), 0);
        log.type = sqlite3_column_int(statement.get(), 1);
        log.time = sqlite3_column_int64(statement.get(), 3);
        const std::string event = readColumnText(statement.get(), 2);
        if (!reader->parse(event.data(), event.data() + event.size(), &log.body, nullptr)) {
            ORVIK_LOG_ERROR("failed to parse log data '%s'", event.c_str());
            return -1;
        }
        logs.push_back(std::move(log));
    }
    if (rc != SQLITE_DONE) {
        ORVIK_LOG_ERROR("sqlite3_step: [%d] %s", rc, sqlite3_errmsg(_db));
        return -1;
    }
    return 0;
}

int LogDB::clearLogs()
{
    orvik::threads::MutexLock lock(_mutex);
    if (_db == nullptr) {
        return -1;
    }
    const int rc = sqlite3_exec(_db, "DELETE FROM log_table;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        ORVIK_LOG_ERROR("clearLogs: sqlite3_exec failed (%d: %s)", rc, sqlite3_errmsg(_db));
        return -1;
    }
    return 0;
}

std::string LogDB::readColumnText(sqlite3_stmt* statement, int column)
{
    return sqliteColumnText(statement, column);
}

bool LogDB::copyTo(const std::string& target)
{
    orvik::threads::MutexLock lock(_mutex);
    if (_db == nullptr) {
        ORVIK_LOG_ERROR("LogDB: closed, no copy of it is made");
        return false;
    }
    return copyDatabase(_db, _path, target);
}
