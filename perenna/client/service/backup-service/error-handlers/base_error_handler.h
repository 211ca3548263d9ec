// The reaction of a backup run to a failed step: an exception turned into the run's error and the user's log, or
// a reset of the resume state. Handlers keep no state; each is made for one call.
#pragma once

#include "orvik/exception/exception_base.h"

class BackupContext;

class BaseErrorHandler {
public:
    virtual ~BaseErrorHandler() = default;
    // 0 or -1; an errno value of 0 stands for the calling thread's errno.
    virtual int handle(BackupContext* context, const orvik::exception::Exception& exception, int errorNumber) = 0;
};

// Records the error (a sticky earlier one stays) and queues the running-task log of its class.
class CollectBackupErrorHandler : public BaseErrorHandler {
public:
    int handle(BackupContext* context, const orvik::exception::Exception& exception, int errorNumber) override;
};

// The three handlers whose condition makes the recorded resume state useless: each resets the run for a full
// backup, with its own reason as the snapshot's error, and drops the current repository stream.
class SnapshotMissingHandler : public BaseErrorHandler {
public:
    int handle(BackupContext* context, const orvik::exception::Exception& exception, int errorNumber) override;
};

class DeviceSpecInConsistencyHandler : public BaseErrorHandler {
public:
    int handle(BackupContext* context, const orvik::exception::Exception& exception, int errorNumber) override;
};

class AgentVersionIncompatibleHandler : public BaseErrorHandler {
public:
    int handle(BackupContext* context, const orvik::exception::Exception& exception, int errorNumber) override;
};
