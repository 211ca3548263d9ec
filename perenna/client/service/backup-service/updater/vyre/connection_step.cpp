#include "records/json_text.h"
#include "system-db/sqlite_handles.h"
#include "updater/updater_log.h"
#include "updater/vyre/db_updaters.h"

namespace {

// Visits every row of a constant query; false after a logged failure.
template <typename OnRow> bool eachRow(sqlite3* db, const char* sql, OnRow onRow)
{
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    const Statement statement(raw);
    if (rc != SQLITE_OK) {
        UPDATER_LOG_ERROR("sqlite3_prepare_v2: %s (%d)", sqlite3_errmsg(db), rc);
        return false;
    }
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        onRow(statement.get());
    }
    if (rc != SQLITE_DONE) {
        UPDATER_LOG_ERROR("sqlite3_step: [%d] %s", rc, sqlite3_errmsg(db));
        return false;
    }
    return true;
}

} // namespace

int DBUpdaterV3::updateSystemSchema()
{
    return inImmediateTransaction([this] { return addBackupRole() < 0 ? -1 : moveDeviceId(); });
}

int DBUpdaterV3::addBackupRole()
{
    return executeSchema("ALTER TABLE system_db.connection_table ADD COLUMN backup_role INTEGER NOT NULL DEFAULT 0;");
}

int DBUpdaterV3::moveDeviceId()
{
    int64_t deviceId = 0;
    if (!eachRow(db(), "SELECT device_id FROM system_db.connection_table;",
                 [&](sqlite3_stmt* row) { deviceId = sqlite3_column_int64(row, 0); })) {
        UPDATER_LOG_ERROR("Failed to select connection");
        return -1;
    }
    if (deviceId == 0) {
        return 0;
    }
    std::string text;
    if (!eachRow(db(), "SELECT value FROM system_db.system_table WHERE key = 'connection';", [&](sqlite3_stmt* row) {
            const unsigned char* value = sqlite3_column_text(row, 0);
            text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
        })) {
        UPDATER_LOG_ERROR("select connection info from config failed");
        UPDATER_LOG_ERROR("Failed to select connection info in config");
        return -1;
    }
    Json::Value connection = parseJson(text);
    if (!connection.isObject() || connection.empty()) {
        return 0;
    }
    connection["device_id"] = Json::UInt64(deviceId);
    if (execute("UPDATE system_db.system_table SET value = '%q' WHERE key = 'connection';",
                jsonToString(connection).c_str()) != 0) {
        UPDATER_LOG_ERROR("Failed to update connection_info in system table");
        return -1;
    }
    return 0;
}
