// The activity events that the database steps queued for the management server since the last call.
#pragma once

#include "records/backup_restore_event.h"

#include <json/value.h>

#include <vector>

namespace oracle_service_test {

struct RecordedEvent {
    int id;
    Json::Value body;
};

// The event of a running backup: the queue hands out only entries of a running task.
BackupRestoreEvent runningBackup();

std::vector<RecordedEvent> takeRecordedEvents();
std::vector<int> takeRecordedEventIds();

} // namespace oracle_service_test
