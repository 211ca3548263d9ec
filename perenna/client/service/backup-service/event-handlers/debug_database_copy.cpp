#include "event-handlers/debug_database_copy.h"

#include <unistd.h>

#include "perenna-backup-service/system-db/secret_blanking.h"
#include "perenna-client/base/component_log.h"
#include "updater/database_update.h"

namespace {

constexpr const char* kComponent = "default_component";

} // namespace

bool copyDatabaseForDebug(const std::string& source, const std::string& copy)
{
    if (backupDatabase(source, copy) != 0) {
        PERENNA_LOG_ERROR(kComponent, "failed to copy database '%s' for the debug archive", source.c_str());
        return false;
    }
    return true;
}

bool copySystemDatabaseForDebug(const std::string& source, const std::string& copy)
{
    if (!copyDatabaseForDebug(source, copy)) {
        return false;
    }
    if (::access(copy.c_str(), F_OK) != 0) {
        // No source, no copy.
        return true;
    }
    if (!blankSystemDatabaseCopy(copy)) {
        removeSqliteSideFiles(copy);
        return false;
    }
    return true;
}
