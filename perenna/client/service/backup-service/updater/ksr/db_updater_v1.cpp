#include "updater/ksr/db_updaters.h"
#include "updater/updater_log.h"

namespace KSR {

int DBUpdaterV1::update(const std::string& schema)
{
    if (schema == "system_db" && updateSystemSchema() < 0) {
        UPDATER_LOG_ERROR("Failed to update system db");
        return -3;
    }
    return 0;
}

int DBUpdaterV1::updateSystemSchema()
{
    if (execute("ALTER TABLE system_db.snapshot_table ADD COLUMN mssql_info TEXT NOT NULL DEFAULT '';"
                "ALTER TABLE system_db.snapshot_table ADD COLUMN oracle_info TEXT NOT NULL DEFAULT '';") != 0) {
        UPDATER_LOG_ERROR("Failed to update system dbschema");
        return -1;
    }
    return 0;
}

int DBUpdaterV2::update(const std::string&)
{
    return 0;
}

} // namespace KSR
