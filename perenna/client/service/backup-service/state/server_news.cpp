/*
 * Compares the highest id of each pull with the highest seen and counts the pull when it is newer:
 * after 5, a pull of 3 and 7 counts once.
 */
#include "state/server_news.h"

#include <algorithm>

#include "state/backup_data_manager.h"

ServerNews& ServerNews::instance()
{
    static ServerNews news;
    return news;
}

void ServerNews::restart()
{
    orvik::threads::MutexLock lock(_mutex);
    _newestId = 0;
}

void ServerNews::pulled(const std::vector<uint64_t>& eventIds)
{
    if (eventIds.empty()) {
        return;
    }
    const uint64_t newest = *std::max_element(eventIds.begin(), eventIds.end());
    {
        orvik::threads::MutexLock lock(_mutex);
        if (newest <= _newestId) {
            return;
        }
        _newestId = newest;
        ++_count;
    }
    // Called with the mutex released, so a woken condition may call count().
    BackupDataManager::getInstance().wakeStopWaits();
}

uint64_t ServerNews::count() const
{
    orvik::threads::MutexLock lock(_mutex);
    return _count;
}
