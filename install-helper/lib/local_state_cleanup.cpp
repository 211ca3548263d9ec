#include "local_state_cleanup.h"

#include <sqlite3.h>
#include <syslog.h>

#include <memory>
#include <string>

#include "agent-backup-utils/utils/paths.h"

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

using Connection = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

std::string databasePath(const char* name)
{
    return agentbackuputils::Paths::getInstance().getWorkingSpacePath() + "/" + name;
}

// The database at `path` (created when missing), or an empty connection.
Connection openDatabase(const std::string& path)
{
    ::syslog(LOG_ERR, "db_path: %s\n", path.c_str());
    sqlite3* db = nullptr;
    const int result = sqlite3_open(path.c_str(), &db);
    Connection connection(db, &sqlite3_close);
    if (result != SQLITE_OK) {
        connection.reset();
    }
    return connection;
}

// Runs `sql`; false after the line made from `what`.
bool execute(sqlite3* db, const char* sql, const std::string& what)
{
    char* error = nullptr;
    const int result = sqlite3_exec(db, sql, nullptr, nullptr, &error);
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
    const Connection db = openDatabase(databasePath("system-db.sqlite"));
    if (!db) {
        ::syslog(LOG_ERR, "SystemDB: Failed to open system database\n");
        return;
    }
    bool done = execute(db.get(), "BEGIN TRANSACTION;", "begin transaction");
    for (const Statement& statement : kConnectionStatements) {
        if (!done) {
            break;
        }
        done = execute(db.get(), statement.sql, std::string("clear config ") + statement.key);
    }
    if (done) {
        execute(db.get(), "END TRANSACTION;", "end transaction");
    } else {
        execute(db.get(), "ROLLBACK TRANSACTION;", "rollback transaction");
    }
}

void ClearLog()
{
    const Connection db = openDatabase(databasePath("log-db.sqlite"));
    if (!db) {
        ::syslog(LOG_ERR, "LogDB: Failed to open log database\n");
        return;
    }
    execute(db.get(), "DELETE FROM log_table;", "removeLog");
}
