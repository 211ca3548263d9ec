#include "updater/db_updater_framework.h"

#include "updater/updater_log.h"

void DBUpdaterFramework::addUpdater(DBUpdaterBase* updater)
{
    _updaters.emplace_back(updater);
}

int DBUpdaterFramework::run()
{
    for (const auto& updater : _updaters) {
        const int result = updater->run();
        if (result != 0) {
            UPDATER_LOG_ERROR("Failed to update agent, %d", result);
            return result;
        }
    }
    return 0;
}
