#include "system-db/sqlite_handles.h"
#include "updater/ksr/db_updaters.h"
#include "updater/updater_log.h"

namespace KSR {

bool readSystemValue(sqlite3* db, const char* sql, std::string& value)
{
    value.clear();
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    const Statement statement(raw);
    if (rc != SQLITE_OK) {
        UPDATER_LOG_ERROR("UpdateProxyPassword: sqlite3_prepare_v2: %s (%d)", sqlite3_errmsg(db), rc);
        return false;
    }
    rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement.get(), 0);
        value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        return true;
    }
    if (rc != SQLITE_DONE) {
        UPDATER_LOG_ERROR("sqlite3_step: [%d] %s", rc, sqlite3_errmsg(db));
        return false;
    }
    return true;
}

} // namespace KSR
