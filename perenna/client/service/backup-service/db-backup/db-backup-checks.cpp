#include "db-backup-checks.h"

#include "helper/stream_log.h"
#include "records/backup_restore_event.h"
#include "records/json_text.h"
#include "records/snapshot_info.h"
#include "services/client-log-service.h"

#include <kst-utils/platform/linux/utils.h>

#include <stdexcept>

namespace DBBackup {

namespace {

#define DB_LOG_WARNING(format, ...) STREAM_LOG_AT(::Logger::L_WARNING, "[WARNIN]", format __VA_OPT__(, ) __VA_ARGS__)

// Disk-interval types whose volumes hold no backed-up data: unknown, skipped after an error, skipped.
constexpr int kIntervalUnknown = 0;
constexpr int kIntervalErrorSkip = 4;
constexpr int kIntervalSkip = 5;

struct ErrorKind {
    int requiredEvent;
    int optionalEvent;
    bool counted;
};

// What an error entry means, by its code; logs its line.
ErrorKind classify(int code, const std::string& id, const std::string& text)
{
    switch (code) {
    case 1017:
    case 100000:
        STREAM_LOG_ERROR("%s Invalid Credential", id.c_str());
        return {kEventInvalidUser, kEventInvalidUserWarning, true};
    case 1031:
    case 100001:
        STREAM_LOG_ERROR("%s Insufficient Privileges", id.c_str());
        return {kEventNoPermission, kEventNoPermissionWarning, true};
    case 1034:
        DB_LOG_WARNING("%s Oracle service not available", id.c_str());
        return {kEventServiceNotAvailable, kEventServiceNotAvailable, false};
    case kTruncateLogFailedCode:
        STREAM_LOG_ERROR("%s Truncate Log Failed", id.c_str());
        return {kEventTruncateLogFailed, kEventTruncateLogFailedWarning, true};
    case 100053:
        STREAM_LOG_ERROR("%s Skip Log Processing", id.c_str());
        return {kEventSimpleRecoveryMode, kEventSimpleRecoveryMode, false};
    case 100054:
        STREAM_LOG_ERROR("%s skip log processing due to secondary", id.c_str());
        return {kEventSecondaryReplica, kEventSecondaryReplica, false};
    default:
        STREAM_LOG_ERROR("%s General DB Error: %s, %u", id.c_str(), text.c_str(), static_cast<unsigned>(code));
        return {kEventLibError, kEventLibWarning, true};
    }
}

} // namespace

void recordEvent(int eventId, const Json::Value& params, BackupRestoreEvent& event)
{
    ClientLogService::getInstance().insertRunningTaskLog(eventId, params, event, true, true);
}

const Json::Value& memberOf(const Json::Value& value, const char* name)
{
    return value.isObject() ? value[name] : Json::Value::nullSingleton();
}

std::string textOf(const Json::Value& value)
{
    return value.isString() || value.isNumeric() || value.isBool() ? value.asString() : "";
}

bool checkErrorJsonFormat(const Json::Value& entry)
{
    if (entry.isNull()) {
        STREAM_LOG_INFO("checkErrorJsonFormat: error is null, fine");
        return true;
    }
    if (!entry.isObject()) {
        STREAM_LOG_ERROR("checkErrorJsonFormat: unexpected error type: %i", static_cast<int>(entry.type()));
        return false;
    }
    if (!entry.isMember("error_string") || !entry.isMember("error_code")) {
        STREAM_LOG_ERROR("checkErrorJsonFormat: error has no error_string or error code, unexpected behavior");
        return false;
    }
    if (!entry["error_string"].isString() || !entry["error_code"].isInt()) {
        STREAM_LOG_ERROR("checkErrorJsonFormat: invalid error_string type: %i, or error_code type: %i",
                         static_cast<int>(entry["error_string"].type()), static_cast<int>(entry["error_code"].type()));
        return false;
    }
    return true;
}

bool isDbBackupSuccess(const int& dbKind, const Json::Value& answer, BackupRestoreEvent& event, bool required)
{
    if (answer.isNull()) {
        STREAM_LOG_INFO("isDbBackupSuccess: resp is null, fine");
        return true;
    }
    if (!answer.isObject()) {
        STREAM_LOG_ERROR("isDbBackupSuccess: unexpected resp type: %i", static_cast<int>(answer.type()));
        return false;
    }
    const Json::Value& errors = answer["errors"];
    if (errors.empty()) {
        STREAM_LOG_INFO("isDbBackupSuccess: no error");
        return true;
    }
    STREAM_LOG_ERROR("isDbBackupSuccess error: %s", errors.toStyledString().c_str());
    if (!errors.isArray()) {
        STREAM_LOG_ERROR("isDbBackupSuccess: unexpected errors type: %i", static_cast<int>(errors.type()));
        return false;
    }
    int failures = static_cast<int>(errors.size());
    for (const Json::Value& entry : errors) {
        if (!checkErrorJsonFormat(entry)) {
            return false;
        }
        const std::string text = textOf(memberOf(entry, "error_string"));
        const int code = memberOf(entry, "error_code").isInt() ? memberOf(entry, "error_code").asInt() : 0;
        const std::string id = textOf(memberOf(entry, "id"));
        Json::Value params;
        params["error_string"] = text;
        params["error_code"] = code;
        params["dbid"] = memberOf(entry, "id");
        params["database_type"] = dbKind != 0 ? kOracleType : kSqlServerType;
        const ErrorKind kind = classify(code, id, text);
        recordEvent(required ? kind.requiredEvent : kind.optionalEvent, params, event);
        if (!kind.counted) {
            --failures;
        }
    }
    return failures == 0;
}

bool hasNoInstanceMeta(const Json::Value& meta)
{
    if (!meta.isObject() || !meta["instance_metas"].isArray()) {
        STREAM_LOG_INFO("meta format invalid: %s\n", jsonToString(meta).c_str());
        return true;
    }
    return meta["instance_metas"].empty();
}

bool isDBNotInstalled(const Json::Value& data, const Json::Value& meta)
{
    if (data.isNull()) {
        STREAM_LOG_ERROR("data is null, return true\n");
        return true;
    }
    if (!data.isObject()) {
        STREAM_LOG_ERROR("data is not Object, weird data format, you should contact the developer");
        return false;
    }
    if (data.empty()) {
        STREAM_LOG_INFO("data is empty, fine");
        return true;
    }
    if (!data.isMember("dbs")) {
        STREAM_LOG_INFO("data has no member: %s, weird data format, you should contact the developer", "dbs");
        return true;
    }
    if (!data["dbs"].isArray()) {
        STREAM_LOG_ERROR("%s is not array", "dbs");
        return false;
    }
    for (const Json::Value& database : data["dbs"]) {
        if (database.isObject() && !database["instances"].empty()) {
            return false;
        }
    }
    return hasNoInstanceMeta(meta);
}

std::string unsupportedReasonToString(const std::string& reason)
{
    int bits = 0;
    try {
        bits = std::stoi(reason);
    } catch (const std::logic_error&) {
        STREAM_LOG_ERROR("failed to convert unsupported_reason to int: %s", reason.c_str());
        return "";
    }
    static const std::pair<int, const char*> kReasons[] = {{db::ExcludeReason::RAC, "RAC"},
                                                           {db::ExcludeReason::ASM, "ASM"},
                                                           {db::ExcludeReason::DATA_GUARD, "Data Guard"}};
    std::string text;
    for (const auto& [bit, name] : kReasons) {
        if ((bits & bit) != 0) {
            text += text.empty() ? name : std::string(", ") + name;
        }
    }
    return text;
}

void checkUnsupportedInstances(const Json::Value& meta, BackupRestoreEvent& event)
{
    if (!meta.isObject() || !meta["instance_metas"].isArray()) {
        STREAM_LOG_INFO("meta format invalid: %s\n", jsonToString(meta).c_str());
        return;
    }
    for (const Json::Value& entry : meta["instance_metas"]) {
        if (!entry.isObject() || !entry.isMember("unsupported_reason") || textOf(entry["unsupported_reason"]) == "0") {
            continue;
        }
        const std::string reason = textOf(entry["unsupported_reason"]);
        const std::string name = textOf(entry["db_name"]);
        STREAM_LOG_INFO("detected non support Oracle instance: %s, reason: %s", name.c_str(), reason.c_str());
        const std::string types = unsupportedReasonToString(reason);
        if (!types.empty()) {
            Json::Value params;
            params["db_name"] = name;
            params["db_types"] = types;
            recordEvent(kEventUnsupportedType, params, event);
        }
    }
}

std::set<std::string> backedUpMountPaths(const SnapshotInfo& snapshot)
{
    std::set<std::string> paths;
    for (const DiskImage& disk : snapshot.disk_images) {
        if (!disk.need_upload) {
            continue;
        }
        for (const DiskInterval& volume : disk.intervals) {
            if (volume.type == kIntervalUnknown || volume.type == kIntervalErrorSkip || volume.type == kIntervalSkip ||
                volume.mount_path.empty()) {
                continue;
            }
            paths.insert(volume.mount_paths.begin(), volume.mount_paths.end());
        }
    }
    return paths;
}

void checkDBFile(const std::set<std::string>& backedUp, const std::string& path, bool& missing)
{
    try {
        const std::string mount = std::get<0>(KSTUtils::getMountAndRelativePath(path));
        if (backedUp.count(mount) == 0) {
            missing = true;
            DB_LOG_WARNING("DB file %s(volume: %s) not in backup, need delete", path.c_str(), mount.c_str());
        }
    } catch (const std::exception& error) {
        STREAM_LOG_ERROR("Error checking file %s: %s", path.c_str(), error.what());
    }
}

void checkDBFiles(const std::set<std::string>& backedUp,
                  const google::protobuf::RepeatedPtrField<oracle::DBFile>& files, bool& missing)
{
    for (const oracle::DBFile& file : files) {
        checkDBFile(backedUp, file.path(), missing);
    }
}

void removeInstanceMetas(db::DBMeta& meta, const std::map<std::string, std::string>& removed)
{
    google::protobuf::RepeatedPtrField<db::InstanceMeta> kept;
    for (db::InstanceMeta& entry : *meta.mutable_instance_metas()) {
        if (removed.count(entry.db_name()) == 0) {
            *kept.Add() = std::move(entry);
        }
    }
    meta.mutable_instance_metas()->Swap(&kept);
    if (meta.instance_metas_size() == 0) {
        meta.set_backup_time(0);
    }
}

} // namespace DBBackup
