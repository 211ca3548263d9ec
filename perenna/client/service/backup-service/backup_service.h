// The one object through which the daemon runs the agent service: start-up of the stores, databases, loggers and
// checks, the local command handlers, the service's own threads, and the stop in order.
#pragma once

#include <json/value.h>

#include <thread>

#include "service_threads.h"

class BackupService {
public:
    BackupService();
    // Ends and joins the service's own threads, and the snapshot driver's check, also after a failed Initialize.
    ~BackupService();
    BackupService(const BackupService&) = delete;
    BackupService& operator=(const BackupService&) = delete;

    // 0 when the service is ready, -1 when a required step failed. Paths must have their implementation.
    int Initialize();
    // Applies the configuration file, then starts the background workers; once, after Initialize.
    void startAgentUpdateCheck();
    void handleCommand(const Json::Value& request, Json::Value& response);
    // Makes the stop known to every thread: the service's end and stop request, and the cut of every server call under
    // way and of every pause between tries. From any thread, at any time, as often as need be; never undone.
    static void announceStop();
    // announceStop, then ends every thread of the service and closes the databases; 0.
    int stop();

private:
    void joinOwnThreads();

    StopSignal _timestampStopSignal;
    StopSignal _callbackStopSignal;
    std::thread _timestampThread;
    std::thread _callbackThread;
    std::thread _updateCheckThread;
    // The snapshot driver's module check runs on a thread of its own until the driver is released.
    bool _driverLoaded = false;
};

// Every local command under its action name, in the dispatcher of the process.
void registerServiceHandlers();
