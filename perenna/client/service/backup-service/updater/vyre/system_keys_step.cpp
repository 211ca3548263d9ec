#include "system-db/sqlite_handles.h"
#include "updater/updater_log.h"
#include "updater/vyre/db_updaters.h"

int DBUpdaterV10::updateSystemSchema()
{
    return inImmediateTransaction([this] {
        std::string script = "DELETE FROM system_db.system_table WHERE key = 'service_stop_code';";
        constexpr const char* kQuery = "SELECT value FROM system_db.system_table WHERE key = 'ZID';";
        sqlite3_stmt* raw = nullptr;
        const int rc = sqlite3_prepare_v2(db(), kQuery, -1, &raw, nullptr);
        const Statement statement(raw);
        if (rc != SQLITE_OK) {
            UPDATER_LOG_ERROR("Failed to sqlite3_prepare_v2(%s): %s (%d)", kQuery, sqlite3_errmsg(db()), rc);
            return -1;
        }
        const int stepped = sqlite3_step(statement.get());
        if (stepped != SQLITE_ROW && stepped != SQLITE_DONE) {
            UPDATER_LOG_ERROR("sqlite3_step: [%d] %s", stepped, sqlite3_errmsg(db()));
            return -1;
        }
        if (stepped == SQLITE_ROW) {
            const unsigned char* value = sqlite3_column_text(statement.get(), 0);
            script += "REPLACE INTO system_db.system_table (key, value) VALUES ('zid', " +
                      sqlTextLiteral(value != nullptr ? reinterpret_cast<const char*>(value) : "") +
                      ");DELETE FROM system_db.system_table WHERE key = 'ZID';";
        }
        return executeSchema(script.c_str());
    });
}
