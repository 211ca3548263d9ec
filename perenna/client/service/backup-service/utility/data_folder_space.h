// Whether the service's data folder has room for its stores, and what a backup whose store found it full reports.
#pragma once

#include <string>

class BackupContext;

namespace DataFolderSpace {

// True when the file system of the data folder has less room than a commit of the stores takes.
bool isFull();

// A store of the backup run in `context` failed (`action` names it in the log). When the data folder is full, its
// no-space error becomes the run's error, which the finish report carries and the status shows until the next
// backup starts; true then. A store that failed for another reason is left to its caller.
bool failRunIfFull(BackupContext* context, const std::string& action);
// Whether the last backup failed so.
bool lastRunFoundItFull();
// A backup starts: the last one's failure is no longer shown.
void backupStarts();
// The last fetched plan could not be stored and the data folder is still full. Backups do not wait for that plan:
// they cannot be stored either, so they run with the plan held and fail with the storage-space error the server is
// told, instead of waiting unseen.
bool planWaitsForRoom();

} // namespace DataFolderSpace
