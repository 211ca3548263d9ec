// The database steps of a backup job: backup mode around the snapshot, archived-log deletion after it, and the checks
// that the jobs make on the snapshot record's database members. They run on the backup thread, one backup at a time.
#pragma once

#include <json/value.h>

#include <string>

class BackupRestoreEvent;
class SnapshotInfo;

namespace DBBackup {

// What a step came to. EndedByStop: the service's stop ended the call for the database credential, which is no
// failure: the step logged no error and did nothing more.
enum class Step { Done, Failed, EndedByStop };

// Before the snapshot. Failed when the client could not be set up or the databases could not be put into backup
// mode; Done also when no database is installed.
Step beginDatabaseBackup(BackupRestoreEvent& event, SnapshotInfo& snapshot, bool required);
// After the snapshot. Failed when the client could not be set up or ending backup mode failed.
Step endDatabaseBackup(BackupRestoreEvent& event, SnapshotInfo& snapshot, bool required);
// After a successful or partially successful backup, when the plan asks for it.
Step truncateDatabaseLogs(BackupRestoreEvent& event, SnapshotInfo& snapshot, bool required);
bool isDatabasePartialOrFailed();
// Whether SQL Server databases came back whole or in part, so that the snapshot service's writer needs a look.
bool shouldCheckVSSForMSSQL();

// Removes from the record every database with a file outside the backed-up volumes; `names` lists them (SIDs, and
// "instance.database" for SQL Server). True when one was removed.
bool findDeletedDatabases(SnapshotInfo& snapshot, std::string& names);

} // namespace DBBackup

// Quick tests of the record's members: a non-empty "dbs" or "instances" array.
bool hasDbs(const Json::Value& value);
bool hasInstances(const Json::Value& value);
// Whether the first entry of meta["instance_metas"] has no unsupported reason.
bool isFirstInstanceSupported(const Json::Value& meta);
