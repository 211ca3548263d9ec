#include "updater/db_updater_base.h"

#include <cerrno>
#include <cstdarg>
#include <utility>

#include "orvik/exception/exception"
#include "system-db/private_file.h"
#include "system-db/sqlite_handles.h"
#include "updater/updater_log.h"

namespace {

constexpr const char* kSystemSchema = "system_db";
constexpr const char* kLogSchema = "log_db";

} // namespace

std::string sqlTextLiteral(const std::string& text)
{
    std::string literal = "'";
    for (const char c : text) {
        literal += c;
        if (c == '\'') {
            literal += '\'';
        }
    }
    return literal + "'";
}

std::string maskSqlLiterals(const std::string& sql)
{
    std::string masked = sql;
    bool inLiteral = false;
    for (char& c : masked) {
        if (c == '\'') {
            inLiteral = !inLiteral;
        } else if (inLiteral) {
            c = '*';
        }
    }
    return masked;
}

DBUpdaterBase::DBUpdaterBase(std::string workDir, std::string systemDbPath, std::string logDbPath)
    : _workDir(std::move(workDir)), _systemDbPath(std::move(systemDbPath)), _logDbPath(std::move(logDbPath))
{}

DBUpdaterBase::~DBUpdaterBase() = default;

int DBUpdaterBase::open()
{
    close();
    const std::string path = _workDir + "/temp.sqlite";
    if (!preparePrivateFile(path)) {
        UPDATER_LOG_ERROR("Failed to open database: %s failed (error code %d)", path.c_str(), errno);
        return -1;
    }
    // The scratch database holds nothing of its own: what the steps change are the attached working copies, synced
    // again before they are installed, so its commits need no more than NORMAL. No busy wait: nobody else opens it.
    try {
        _connection = orvik::openDurableDb(orvik::Path(path), orvik::Durability::Normal, 0);
    } catch (const orvik::exception::Exception& error) {
        UPDATER_LOG_ERROR("Failed to open database: %s failed (error code %d)", path.c_str(), error.getErrorCode());
        return -1;
    }
    _db = _connection->get();
    if (execute("ATTACH DATABASE %Q AS system_db;ATTACH DATABASE %Q AS log_db;", _systemDbPath.c_str(),
                _logDbPath.c_str()) != 0) {
        UPDATER_LOG_ERROR("Failed to attach db, system_db '%s', log_db '%s'", _systemDbPath.c_str(),
                          _logDbPath.c_str());
        return -1;
    }
    return 0;
}

void DBUpdaterBase::close()
{
    if (_db == nullptr) {
        return;
    }
    // A change that failed inside its own transaction leaves it open; nothing of it may stay.
    if (sqlite3_get_autocommit(_db) == 0) {
        sqlite3_exec(_db, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
    if (execute("DETACH DATABASE system_db;DETACH DATABASE log_db;") != 0) {
        UPDATER_LOG_ERROR("Failed to detach db, system_db '%s', log_db '%s'", _systemDbPath.c_str(),
                          _logDbPath.c_str());
    }
    _db = nullptr;
    _connection.reset();
}

int DBUpdaterBase::execute(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const SqliteText sql(sqlite3_vmprintf(format, args));
    va_end(args);
    if (!sql) {
        UPDATER_LOG_ERROR("sqlite3_vmprintf: %s (%d)", sqlite3_errmsg(_db), 0);
        return -1;
    }
    UPDATER_LOG_TO(::Logger::DEFAULT_FLAG, ::Logger::L_DEBUG, "[DEBUG]", "execute: %s",
                   maskSqlLiterals(sql.get()).c_str());
    const int rc = sqlite3_exec(_db, sql.get(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        UPDATER_LOG_ERROR("sqlite3_exec(%s): %s (%d)", maskSqlLiterals(sql.get()).c_str(), sqlite3_errmsg(_db), rc);
        return -1;
    }
    return 0;
}

int DBUpdaterBase::readVersion(const char* sql)
{
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(_db, sql, -1, &raw, nullptr);
    const Statement statement(raw);
    if (rc != SQLITE_OK) {
        UPDATER_LOG_ERROR("sqlite3_prepare_v2(%s): %s (%d)", sql, sqlite3_errmsg(_db), rc);
        return -1;
    }
    rc = sqlite3_step(statement.get());
    if (rc != SQLITE_ROW) {
        UPDATER_LOG_ERROR("sqlite3_prepare_v2(%s): %s (%d)", sql, sqlite3_errmsg(_db), rc);
        return -1;
    }
    return sqlite3_column_int(statement.get(), 0);
}

int DBUpdaterBase::getSystemVersion()
{
    return readVersion("SELECT value FROM system_db.system_table WHERE key = 'release_version';");
}

int DBUpdaterBase::getLogVersion()
{
    return readVersion("SELECT value FROM log_db.config_table WHERE key = 'release_version';");
}

int DBUpdaterBase::setSystemVersion(int version)
{
    const std::string text = std::to_string(version);
    if (execute("BEGIN TRANSACTION; UPDATE system_db.system_table SET value = '%q' WHERE key = "
                "'release_version';END TRANSACTION;",
                text.c_str()) != 0) {
        UPDATER_LOG_ERROR("Failed to update db version to %s", text.c_str());
        return -1;
    }
    return 0;
}

int DBUpdaterBase::setLogVersion(int version)
{
    const std::string text = std::to_string(version);
    if (execute("BEGIN TRANSACTION; UPDATE log_db.config_table SET value = '%q' WHERE key = "
                "'release_version';END TRANSACTION;",
                text.c_str()) != 0) {
        UPDATER_LOG_ERROR("Failed to update db version to %s", text.c_str());
        return -1;
    }
    return 0;
}

int DBUpdaterBase::checkVersions(std::vector<std::string>& names)
{
    names.clear();
    const int system = getSystemVersion();
    if (system < 0) {
        UPDATER_LOG_ERROR("Failed to get current system version");
        return -3;
    }
    const int log = getLogVersion();
    if (log < 0) {
        UPDATER_LOG_ERROR("Failed to get current log version");
        return -3;
    }
    if (system < targetSystemVersion()) {
        if (system != expectedSystemVersion()) {
            UPDATER_LOG_ERROR("current system version %d does not match expect version %d", system,
                              expectedSystemVersion());
            return -2;
        }
        names.emplace_back(kSystemSchema);
    } else {
        UPDATER_LOG_INFO("current system version %d  >= target system version %d, do nothing", system,
                         targetSystemVersion());
    }
    if (log < targetLogVersion()) {
        if (log != expectedLogVersion()) {
            UPDATER_LOG_ERROR("current log version %d does not match expect version %d", log, expectedLogVersion());
            return -2;
        }
        names.emplace_back(kLogSchema);
    } else {
        UPDATER_LOG_INFO("current log version %d  >= target log version %d, do nothing", log, targetLogVersion());
    }
    return 0;
}

int DBUpdaterBase::updateVersions(const std::string& schema)
{
    if (schema == kSystemSchema) {
        if (setSystemVersion(targetSystemVersion()) != 0) {
            return -3;
        }
        UPDATER_LOG_INFO("Successfully upgrade system db from %d to %d", expectedSystemVersion(),
                         targetSystemVersion());
        return 0;
    }
    if (schema == kLogSchema) {
        if (setLogVersion(targetLogVersion()) != 0) {
            return -3;
        }
        UPDATER_LOG_INFO("Successfully upgrade log db version from %d to %d", expectedLogVersion(), targetLogVersion());
        return 0;
    }
    return -3;
}

int DBUpdaterBase::run()
{
    int result = -3;
    std::vector<std::string> names;
    if (open() < 0) {
        UPDATER_LOG_ERROR("Failed to open db");
    } else if ((result = checkVersions(names)) == 0) {
        for (const std::string& name : names) {
            result = update(name);
            if (result != 0) {
                break;
            }
            result = updateVersions(name);
            if (result != 0) {
                UPDATER_LOG_ERROR("Failed to update system db version");
                break;
            }
        }
    }
    close();
    return result;
}
