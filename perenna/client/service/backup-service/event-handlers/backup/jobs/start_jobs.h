// The first two jobs of the backup chain: the running task on the management server and the device's base objects.
#pragma once

#include "job.h"

// Creates the server's running task of the event and keeps its id, version and result identifiers in the event.
class BackupStartJob : public Job {
public:
    using Job::Job;
    JobOutcome handle(BackupContext* context) override;
};

// Fetches the base versions that later steps build on into the event's base_objects.
class GetBaseObjectJob : public Job {
public:
    using Job::Job;
    JobOutcome handle(BackupContext* context) override;
};
