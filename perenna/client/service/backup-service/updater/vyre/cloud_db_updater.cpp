#include "updater/updater_log.h"
#include "updater/vyre/db_updaters.h"

template <int Expected> int CloudDBUpdater<Expected>::update(const std::string& schema)
{
    if (schema != "system_db") {
        return 0;
    }
    if (updateSystemSchema() < 0) {
        UPDATER_LOG_ERROR("Failed to update system db");
        return -3;
    }
    if (Expected <= 3) {
        UPDATER_LOG_INFO("Successfully upgrade system schema version from %d to %d", expectedSystemVersion(),
                         targetSystemVersion());
    }
    return 0;
}

template <int Expected> int CloudDBUpdater<Expected>::executeSchema(const char* script)
{
    if (execute("%s", script) != 0) {
        UPDATER_LOG_ERROR("Failed to update system dbschema");
        return -1;
    }
    return 0;
}

template <int Expected> int CloudDBUpdater<Expected>::inImmediateTransaction(const std::function<int()>& change)
{
    int rc = sqlite3_exec(db(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        UPDATER_LOG_ERROR("Begin immediate a transation failed (%d: %s)", rc, sqlite3_errmsg(db()));
        return -1;
    }
    int result = change();
    if (result == 0) {
        rc = sqlite3_exec(db(), "COMMIT;", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            return 0;
        }
        UPDATER_LOG_ERROR("Commit a transation failed (%d: %s)", rc, sqlite3_errmsg(db()));
        result = -1;
    }
    rc = sqlite3_exec(db(), "ROLLBACK;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        UPDATER_LOG_ERROR("Rollback a transation failed (%d: %s)", rc, sqlite3_errmsg(db()));
    }
    return result;
}

int DBUpdaterV14::update(const std::string&)
{
    return 0;
}

template class CloudDBUpdater<1>;
template class CloudDBUpdater<2>;
template class CloudDBUpdater<3>;
template class CloudDBUpdater<4>;
template class CloudDBUpdater<5>;
template class CloudDBUpdater<6>;
template class CloudDBUpdater<7>;
template class CloudDBUpdater<8>;
template class CloudDBUpdater<9>;
template class CloudDBUpdater<10>;
template class CloudDBUpdater<11>;
template class CloudDBUpdater<12>;
template class CloudDBUpdater<13>;
template class CloudDBUpdater<14>;
