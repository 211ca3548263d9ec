// What the long poll takes for the server's news: a pull of the server's events that brought one newer than every event
// the service pulled before. A poll answered at once proves nothing by itself, since whatever stands in front of the
// server may answer every request so; the events that its pull brings do, and events delivered again do not.
#pragma once

#include <cstdint>
#include <vector>

#include "orvik/threads/annotated_mutex.h"

class ServerNews {
public:
    static ServerNews& instance();

    // A new run of the long poll: no event seen yet.
    void restart();
    // A pull brought an event of each of these ids; news wakes the waits of BackupDataManager::waitStopRequested.
    void pulled(const std::vector<uint64_t>& eventIds);
    // How many pulls have brought news.
    uint64_t count() const;

    ServerNews(const ServerNews&) = delete;
    ServerNews& operator=(const ServerNews&) = delete;

private:
    ServerNews() = default;

    mutable orvik::threads::Mutex _mutex;
    uint64_t _newestId ORVIK_GUARDED_BY(_mutex) = 0;
    uint64_t _count ORVIK_GUARDED_BY(_mutex) = 0;
};
