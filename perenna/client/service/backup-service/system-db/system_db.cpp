#include "system-db/system_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "orvik/logger.h"

std::mutex SystemDB::_mutex;
sqlite3* SystemDB::_db = nullptr;
std::string SystemDB::_path;

namespace {

constexpr int kBusyTimeoutMs = 300000;
constexpr mode_t kFileMode = 0600;

constexpr const char* kSchema = "BEGIN IMMEDIATE;"
                                "CREATE TABLE IF NOT EXISTS system_table ("
                                "key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT NULL);"
                                "INSERT OR IGNORE INTO system_table (key, value) VALUES ('release_version', '5');"
                                "COMMIT;";

struct SqliteFree {
    void operator()(char* text) const { sqlite3_free(text); }
};
using SqliteText = std::unique_ptr<char, SqliteFree>;

struct StatementFinalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

// The file exists with mode 0600 before SQLite opens it, so the secrets in it are never readable by others.
bool prepareFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        ORVIK_LOG_ERROR("SystemDB: Failed to open database at '%s'. [%d] %s", path.c_str(), errno,
                        std::strerror(errno));
        return false;
    }
    const bool ok = ::fchmod(fd, kFileMode) == 0;
    ::close(fd);
    return ok;
}

} // namespace

int SystemDB::initialize(const std::string& path)
{
    std::lock_guard lock(_mutex);
    if (_db != nullptr) {
        ORVIK_LOG_INFO("SystemDB has been initialized (no-op)");
        return 0;
    }
    if (!prepareFile(path)) {
        return -1;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open(path.c_str(), &db);
    if (rc != SQLITE_OK) {
        ORVIK_LOG_ERROR("SystemDB: Failed to open database at '%s'. [%d] %s", path.c_str(), rc, sqlite3_errmsg(db));
        sqlite3_close(db);
        return -1;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        ORVIK_LOG_ERROR("SystemDB: Failed to initialize database at '%s'. [%d] %s", path.c_str(), rc,
                        sqlite3_errmsg(db));
        sqlite3_close(db);
        return -1;
    }
    _db = db;
    _path = path;
    ORVIK_LOG_INFO("SystemDB has been initialized with location '%s'", path.c_str());
    return 0;
}

void SystemDB::deinitialize()
{
    std::lock_guard lock(_mutex);
    if (_db == nullptr) {
        return;
    }
    sqlite3_close(_db);
    _db = nullptr;
    _path.clear();
    ORVIK_LOG_INFO("SystemDB has been deinitialzed");
}

int SystemDB::setValue(const std::string& key, const std::string& value)
{
    std::lock_guard lock(_mutex);
    if (_db == nullptr) {
        return -1;
    }
    const SqliteText sql(
        sqlite3_mprintf("INSERT OR REPLACE INTO system_table values('%q', '%q');", key.c_str(), value.c_str()));
    if (!sql) {
        return -1;
    }
    char* error = nullptr;
    const int rc = sqlite3_exec(_db, sql.get(), nullptr, nullptr, &error);
    const SqliteText errorText(error);
    if (rc != SQLITE_OK) {
        ORVIK_LOG_ERROR("sqlite3_exec failed: ret = %d [%s]", rc, errorText ? errorText.get() : "");
        return -1;
    }
    return 0;
}

int SystemDB::getValue(const std::string& key, std::string& value)
{
    std::lock_guard lock(_mutex);
    if (_db == nullptr) {
        return -1;
    }
    const SqliteText sql(sqlite3_mprintf("SELECT value FROM system_table WHERE key = '%q';", key.c_str()));
    if (!sql) {
        return -1;
    }
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(_db, sql.get(), -1, &raw, nullptr);
    const Statement statement(raw);
    if (rc != SQLITE_OK) {
        ORVIK_LOG_ERROR("getLastBackupInfo: sqlite3_prepare_v2: %s (%d)", sqlite3_errmsg(_db), rc);
        return -1;
    }
    rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement.get(), 0);
        value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        return 0;
    }
    if (rc == SQLITE_DONE) {
        value.clear();
        return 0;
    }
    ORVIK_LOG_ERROR("sqlite3_step: [%d] %s", rc, sqlite3_errmsg(_db));
    return -1;
}
