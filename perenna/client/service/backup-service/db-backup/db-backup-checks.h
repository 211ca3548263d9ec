// The checks of the Oracle server client's answers that the database steps make.
#pragma once

#include <db.pb.h>
#include <oracle.pb.h>

#include <google/protobuf/repeated_field.h>
#include <json/value.h>

#include <map>
#include <set>
#include <string>

class BackupRestoreEvent;
class SnapshotInfo;

namespace DBBackup {

// Activity events of database processing.
enum Event : int {
    kEventLibError = 7107,
    kEventLibWarning = 7108,
    kEventServiceNotAvailable = 7112,
    kEventInvalidUser = 7113,
    kEventInvalidUserWarning = 7114,
    kEventNoPermission = 7115,
    kEventNoPermissionWarning = 7116,
    kEventTruncateLogFailed = 7119,
    kEventTruncateLogFailedWarning = 7120,
    kEventDetectDb = 7123,
    kEventDeleteLogStart = 7125,
    kEventDeleteLogSucceeded = 7126,
    kEventNoDbDetected = 7127,
    kEventStartDbBackup = 7128,
    kEventSimpleRecoveryMode = 7131,
    kEventUnsupportedType = 7143,
    kEventSecondaryReplica = 7152,
};

inline constexpr const char* kOracleType = "Oracle Server";
inline constexpr const char* kSqlServerType = "MSSQL Server";
// Error code of an instance whose archived logs could not be deleted.
inline constexpr int kTruncateLogFailedCode = 100052;

void recordEvent(int eventId, const Json::Value& params, BackupRestoreEvent& event);

// The member `name` of an object, null for anything else: a malformed document never raises.
const Json::Value& memberOf(const Json::Value& value, const char* name);
// A text, number or flag as text; empty for anything else.
std::string textOf(const Json::Value& value);

// True when no entry of answer["errors"] counts as a failure; one event per entry. dbKind 0 is SQL Server.
bool isDbBackupSuccess(const int& dbKind, const Json::Value& answer, BackupRestoreEvent& event, bool required);
bool checkErrorJsonFormat(const Json::Value& entry);
bool isDBNotInstalled(const Json::Value& data, const Json::Value& meta);
bool hasNoInstanceMeta(const Json::Value& meta);
void checkUnsupportedInstances(const Json::Value& meta, BackupRestoreEvent& event);
// "RAC, ASM, Data Guard" for the bits set; empty for none or a text that is no number.
std::string unsupportedReasonToString(const std::string& reason);

// The mount paths of the volumes the backup uploaded.
std::set<std::string> backedUpMountPaths(const SnapshotInfo& snapshot);
void checkDBFiles(const std::set<std::string>& backedUp,
                  const google::protobuf::RepeatedPtrField<oracle::DBFile>& files, bool& missing);
// Sets `missing` when the file's mount point was not backed up; a path that cannot be resolved is no answer.
void checkDBFile(const std::set<std::string>& backedUp, const std::string& path, bool& missing);
void removeInstanceMetas(db::DBMeta& meta, const std::map<std::string, std::string>& removed);

} // namespace DBBackup
