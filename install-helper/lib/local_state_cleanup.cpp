#include "local_state_cleanup.h"

#include <sqlite3.h>
#include <syslog.h>

#include <exception>
#include <memory>
#include <string>

#include "agent-backup-utils/utils/paths.h"
#include "orvik/scoped_resource/scoped_database.h"

namespace {

struct Statement {
    const char* key;
    const char* sql;
};

// Fixed texts, in this order.
constexpr Statement kConnectionStatements[] = {
    {"backed_up", "INSERT OR REPLACE INTO system_table values('backed_up', '');"},
    {"connection", "INSERT OR REPLACE INTO system_table values('connection', '');"},
    {"proxy_info", "INSERT OR REPLACE INTO system_table values('proxy_info', '');"},
    {"server_next_backup_time", "INSERT OR REPLACE INTO system_table values('server_next_backup_time', '');"},
    {"next_backup_time_offset", "INSERT OR REPLACE INTO system_table values('next_backup_time_offset', '');"},
    {"last_boot_time", "INSERT OR REPLACE INTO system_table values('last_boot_time', '');"},
    {"last_panic_timestamp", "INSERT OR REPLACE INTO system_table values('last_panic_timestamp', '');"},
    {"last_backup_time", "INSERT OR REPLACE INTO system_table values('last_backup_time', '');"},
    {"last_backup_status", "INSERT OR REPLACE INTO system_table values('last_backup_status', '');"},
    {"bandwidth", "INSERT OR REPLACE INTO system_table values('bandwidth', '');"},
    {"abnormally_exit_times", "INSERT OR REPLACE INTO system_table values('abnormally_exit_times', '');"},
    {"service_stop_code", "INSERT OR REPLACE INTO system_table values('service_stop_code', '');"},
    {"native_login", "DELETE FROM system_table WHERE key = 'native_login';"},
    {"mass_deploy", "DELETE FROM system_table WHERE key = 'mass_deploy';"},
    {"auth_fork", "DELETE FROM system_table WHERE key = 'auth_fork';"},
};

std::string databasePath(const char* name)
{
    return agentbackuputils::Paths::getInstance().getWorkingSpacePath() + "/" + name;
}

// The database at `path` (created when missing) opened as the service opens it, or nothing. A database another
// process holds fails at once: the removal does not wait for it.
std::unique_ptr<orvik::ScopedDb> openDatabase(const std::string& path, orvik::Durability durability)
{
    ::syslog(LOG_ERR, "db_path: %s\n", path.c_str());
    try {
        return orvik::openDurableDb(orvik::Path(path), durability, 0);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Runs `sql`; false after the line made from `what`.
bool execute(const orvik::ScopedDb& db, const char* sql, const std::string& what)
{
    char* error = nullptr;
    const int result = sqlite3_exec(db.get(), sql, nullptr, nullptr, &error);
    if (result != SQLITE_OK) {
        ::syslog(LOG_ERR, "%s: sqlite3_exec failed (%d: %s)\n", what.c_str(), result,
                 error != nullptr ? error : sqlite3_errstr(result));
    }
    sqlite3_free(error);
    return result == SQLITE_OK;
}

} // namespace

void ClearConnection()
{
    // The wipe outlasts a power cut, as the service's own commits to this database do.
    const auto db = openDatabase(databasePath("system-db.sqlite"), orvik::Durability::Extra);
    if (!db) {
        ::syslog(LOG_ERR, "SystemDB: Failed to open system database\n");
        return;
    }
    bool done = execute(*db, "BEGIN TRANSACTION;", "begin transaction");
    for (const Statement& statement : kConnectionStatements) {
        if (!done) {
            break;
        }
        done = execute(*db, statement.sql, std::string("clear config ") + statement.key);
    }
    if (done) {
        execute(*db, "END TRANSACTION;", "end transaction");
    } else {
        execute(*db, "ROLLBACK TRANSACTION;", "rollback transaction");
    }
}

void ClearLog()
{
    // A power cut may take the emptying back, as it may the service's newest rows; it never tears it.
    const auto db = openDatabase(databasePath("log-db.sqlite"), orvik::Durability::Normal);
    if (!db) {
        ::syslog(LOG_ERR, "LogDB: Failed to open log database\n");
        return;
    }
    execute(*db, "DELETE FROM log_table;", "removeLog");
}
