// The service's own threads and its start-up checks: the heartbeat file of the service's lifetime, the callback
// bracket of the run, the look back at the previous boot and the next backup time stored before the last stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <string>

#include "agent-backup-utils/platform/linux/snapshot-driver.h"
#include "orvik/threads/annotated_mutex.h"

inline constexpr const char* kUptimeFile = "/proc/uptime";

// A one-shot stop signal of a service thread. Its timed waits run on the wait clock, so a test's sleep hook moves
// them on.
class StopSignal {
public:
    void fulfil();
    // True once fulfilled; else false after `bound`.
    bool waitFor(std::chrono::milliseconds bound);
    void wait();

private:
    orvik::threads::Mutex _mutex;
    std::condition_variable _changed;
    bool _fulfilled ORVIK_GUARDED_BY(_mutex) = false;
};

// Appends the time every 3 seconds to "timestamp" in `logDirectory` until `stop` is fulfilled, keeping the last
// 15 days once 30 days were written.
void runTimestampThread(std::string logDirectory, StopSignal& stop);
void runCallbackThread(StopSignal& stop);
// Sends the start-up event of the plan when the machine booted since the last check; 0 or -1.
int checkSystemStartup();
// Hands the next backup time stored before the last stop to the backup status.
void restoreShutdownNextBackupTime();
// A connection is stored and readable.
bool hasConnection();
// The snapshot driver's module-check progress, forwarded to the system log.
void onDriverCheckLog(agentbackuputils::SnapshotDriver::LogType type, const std::string& message);
