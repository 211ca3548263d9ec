#include "db-backup/db-backup.h"

#include "db-backup-checks.h"
#include "palisor-database/oracle-server.h"

#include "helper/stream_log.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/utility.h"
#include "platform/paths.h"
#include "records/backup_restore_event.h"
#include "records/snapshot_info.h"

#include <agent-backup-utils/utils/protobuf-json.h>
#include <orvik/exception/exception>

#include <sqlsvr.pb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>

namespace DBBackup {

namespace {

#define DB_LOG_WARNING(format, ...) STREAM_LOG_AT(::Logger::L_WARNING, "[WARNIN]", format __VA_OPT__(, ) __VA_ARGS__)

using agentbackuputils::JsonUtils::jsonToProtobuf;

enum DBStatus : uint32_t { NONE = 0, SUCCESS = 1, PARTIAL = 2, FAILED = 3, NOT_INSTALLED = 4 };

constexpr int kOracle = 1;
constexpr const char* kAuthType = "ACCOUNT_AUTH";

// One backup at a time, on the backup thread: no lock.
uint32_t oracle_status = NONE;
uint32_t mssql_status = NONE;
std::unique_ptr<ZELMKSTB::Database> oracleServer;
std::unique_ptr<ZELMKSTB::Database> mssqlServer;
// Whether the databases were asked into backup mode in this backup: they are then always asked out again.
bool backupModeRequested = false;

Json::Value toJson(const google::protobuf::Message& message)
{
    return agentbackuputils::JsonUtils::protobufToJson(message, false);
}

bool inProgress(uint32_t status)
{
    return status == SUCCESS || status == PARTIAL;
}

std::string logDirectory()
{
    return Paths::instance().getDataDir() + Utility::getRootPath() + "log";
}

bool hasDBInitialized()
{
    STREAM_LOG_INFO("check hasDBInitialized: oracle_status: %u, mssql_status: %u", oracle_status, mssql_status);
    return oracle_status != NONE;
}

// The Oracle client with the management server's credential. A failed call is logged; one the stop ended is not, the
// request layer having logged its end.
Step initializeDBServer()
{
    Json::Value credential;
    try {
        Vyre::ApiService::instance().getDbCredential(Json::Value(), credential, Vyre::Http::SendOptions());
    } catch (const orvik::exception::Exception& error) {
        if (Vyre::endedByStop(error)) {
            return Step::EndedByStop;
        }
        STREAM_LOG_ERROR("Error on Vyre::API::GET_DB_CREDENTIAL %s", error.what());
        STREAM_LOG_ERROR("Failed to initializeDBServer");
        return Step::Failed;
    }
    if (!oracleServer) {
        STREAM_LOG_INFO("Start to initialize Oracle Server");
        const Json::Value& login = memberOf(credential, "oracle_login_info");
        oracleServer = std::make_unique<ZELMKSTB::OracleServer>(
            textOf(memberOf(login, "user")), textOf(memberOf(login, "password")), logDirectory(), kAuthType);
    }
    return Step::Done;
}

// The step's client, set up unless it already is.
Step initializedForLaterStep()
{
    if (hasDBInitialized()) {
        STREAM_LOG_INFO("db has already been initialized");
        return Step::Done;
    }
    return initializeDBServer();
}

// Whether every archived log of the instance lies on a backed-up volume; the logs not secured are named.
bool archivedLogsSecured(const std::set<std::string>& backedUp, const oracle::Instance& instance, std::string& outside)
{
    for (const oracle::ArchiveInfo& archive : instance.backup_info().archive_infos()) {
        bool missing = false;
        checkDBFile(backedUp, archive.name(), missing);
        if (missing) {
            outside = archive.name();
            return false;
        }
    }
    return true;
}

// The instances whose archived logs the backup holds; every other instance becomes an error entry of `skipped`.
Json::Value securedInstances(const SnapshotInfo& snapshot, Json::Value& skipped)
{
    const std::set<std::string> backedUp = backedUpMountPaths(snapshot);
    oracle::DBInfo info = jsonToProtobuf<oracle::DBInfo>(snapshot.oracle_info);
    for (oracle::Database& database : *info.mutable_dbs()) {
        google::protobuf::RepeatedPtrField<oracle::Instance> kept;
        for (oracle::Instance& instance : *database.mutable_instances()) {
            std::string outside;
            if (archivedLogsSecured(backedUp, instance, outside)) {
                *kept.Add() = std::move(instance);
                continue;
            }
            oracle::ErrorMessage error;
            error.set_error_string("archived log " + outside + " is not on a backed-up volume");
            error.set_error_code(kTruncateLogFailedCode);
            error.set_id(instance.sid());
            skipped.append(toJson(error));
        }
        database.mutable_instances()->Swap(&kept);
    }
    return toJson(info);
}

} // namespace

Step beginDatabaseBackup(BackupRestoreEvent& event, SnapshotInfo& snapshot, bool required)
{
    oracleServer.reset();
    mssqlServer.reset();
    oracle_status = NONE;
    mssql_status = NONE;
    backupModeRequested = false;
    hasDBInitialized();
    if (const Step initialized = initializeDBServer(); initialized != Step::Done) {
        return initialized;
    }
    if (oracleServer) {
        recordEvent(kEventStartDbBackup, Json::Value(), event);
        STREAM_LOG_INFO("Start to get Oracle Server info");
        Json::Value answer = oracleServer->getDBInfo();
        const Json::Value meta = answer["meta"];
        checkUnsupportedInstances(meta, event);
        if (isDbBackupSuccess(kOracle, answer, event, required)) {
            if (isDBNotInstalled(answer["data"], answer["meta"])) {
                oracle_status = NOT_INSTALLED;
                STREAM_LOG_INFO("Oracle is not installed");
                oracleServer.reset();
            } else {
                oracle_status = SUCCESS;
                STREAM_LOG_INFO("Getting Oracle info is successful");
            }
        } else {
            STREAM_LOG_ERROR("Oracle info has errors");
            if (isDBNotInstalled(answer["data"], answer["meta"])) {
                STREAM_LOG_ERROR("Getting Oracle info failed");
                oracle_status = FAILED;
                oracleServer.reset();
            } else {
                DB_LOG_WARNING("Getting Oracle info is pariatally successful");
                oracle_status = PARTIAL;
            }
        }
        if (inProgress(oracle_status)) {
            Json::Value detected;
            detected["database_type"] = kOracleType;
            recordEvent(kEventDetectDb, detected, event);
            STREAM_LOG_INFO("Start to begin backup for Oracle Server");
            backupModeRequested = true;
            answer = oracleServer->beginBackup(answer["data"]);
            if (!isDbBackupSuccess(kOracle, answer, event, required)) {
                STREAM_LOG_ERROR("beginBackup Oracle failed");
                oracle_status = FAILED;
                oracleServer.reset();
            }
            snapshot.oracle_info = answer["data"];
            snapshot.oracle_meta = meta;
        }
    }
    if (oracle_status == NOT_INSTALLED) {
        recordEvent(kEventNoDbDetected, Json::Value(), event);
    }
    STREAM_LOG_INFO("After getting db info, oracle_status: %u, mssql_status: %u", oracle_status, mssql_status);
    return oracle_status != FAILED ? Step::Done : Step::Failed;
}

Step endDatabaseBackup(BackupRestoreEvent& event, SnapshotInfo& snapshot, bool required)
{
    if (const Step initialized = initializedForLaterStep(); initialized != Step::Done) {
        return initialized;
    }
    // Instances that went into backup mode before a later one failed must come out of it as well.
    if (backupModeRequested && !oracleServer) {
        if (const Step initialized = initializeDBServer(); initialized != Step::Done) {
            return initialized;
        }
    }
    bool result = true;
    if (oracleServer && (inProgress(oracle_status) || backupModeRequested)) {
        STREAM_LOG_INFO("Start to endBackup for Oracle Server");
        const Json::Value answer = oracleServer->endBackup(snapshot.oracle_info);
        const bool ended = isDbBackupSuccess(kOracle, answer, event, required);
        if (inProgress(oracle_status)) {
            result = ended;
        }
    }
    return result ? Step::Done : Step::Failed;
}

Step truncateDatabaseLogs(BackupRestoreEvent& event, SnapshotInfo& snapshot, bool required)
{
    if (const Step initialized = initializedForLaterStep(); initialized != Step::Done) {
        return initialized;
    }
    const BackupPlan plan = event.plan;
    bool result = true;
    if (plan.isOracleTruncateLogEnabled() && oracleServer && inProgress(oracle_status)) {
        recordEvent(kEventDeleteLogStart, Json::Value(), event);
        STREAM_LOG_INFO("Start to truncate log for Oracle Server");
        Json::Value skipped(Json::arrayValue);
        Json::Value secured = securedInstances(snapshot, skipped);
        Json::Value answer = oracleServer->truncateLog(secured);
        for (const Json::Value& error : skipped) {
            answer["errors"].append(error);
        }
        bool allDone = false;
        if (isDbBackupSuccess(kOracle, answer, event, required)) {
            allDone = true;
            oracleServer.reset();
        } else {
            STREAM_LOG_ERROR("Failed to truncate Oracle log");
            result = false;
        }
        std::set<std::string> failed;
        for (const Json::Value& error : memberOf(answer, "errors")) {
            if (error.isObject() && error.isMember("id")) {
                failed.insert(textOf(error["id"]));
            }
        }
        for (const Json::Value& database : memberOf(snapshot.oracle_info, "dbs")) {
            for (const Json::Value& instance : memberOf(database, "instances")) {
                const std::string sid = textOf(memberOf(instance, "sid"));
                if (allDone || failed.count(sid) == 0) {
                    Json::Value params;
                    params["database_type"] = kOracleType;
                    params["dbid"] = sid;
                    recordEvent(kEventDeleteLogSucceeded, params, event);
                }
            }
        }
    }
    return result ? Step::Done : Step::Failed;
}

bool isDatabasePartialOrFailed()
{
    const auto partialOrFailed = [](uint32_t status) { return status == PARTIAL || status == FAILED; };
    return partialOrFailed(oracle_status) || partialOrFailed(mssql_status);
}

bool shouldCheckVSSForMSSQL()
{
    STREAM_LOG_INFO("shouldCheckVSSForMSSQL: mssql_status: %u", mssql_status);
    return inProgress(mssql_status);
}

bool findDeletedDatabases(SnapshotInfo& snapshot, std::string& names)
{
    names.clear();
    bool removedAny = false;
    const std::set<std::string> backedUp = backedUpMountPaths(snapshot);

    oracle::DBInfo oracleInfo = jsonToProtobuf<oracle::DBInfo>(snapshot.oracle_info);
    db::DBMeta oracleMeta = jsonToProtobuf<db::DBMeta>(snapshot.oracle_meta);
    std::map<std::string, std::string> removed;
    for (oracle::Database& database : *oracleInfo.mutable_dbs()) {
        google::protobuf::RepeatedPtrField<oracle::Instance> kept;
        for (oracle::Instance& instance : *database.mutable_instances()) {
            bool missing = false;
            checkDBFiles(backedUp, instance.data_file(), missing);
            checkDBFiles(backedUp, instance.redo_log(), missing);
            checkDBFiles(backedUp, instance.standby_log(), missing);
            checkDBFiles(backedUp, instance.temp_file(), missing);
            checkDBFiles(backedUp, instance.control_file(), missing);
            if (missing) {
                STREAM_LOG_INFO("DB %s instance sid: %s need delete", database.db_name().c_str(),
                                instance.sid().c_str());
                removed[instance.sid()] = "";
                removedAny = true;
            } else {
                *kept.Add() = std::move(instance);
            }
        }
        database.mutable_instances()->Swap(&kept);
    }
    google::protobuf::RepeatedPtrField<oracle::Database> keptDatabases;
    for (oracle::Database& database : *oracleInfo.mutable_dbs()) {
        if (database.instances_size() == 0) {
            STREAM_LOG_INFO("Oracle db %s need delete", database.db_name().c_str());
        } else {
            *keptDatabases.Add() = std::move(database);
        }
    }
    oracleInfo.mutable_dbs()->Swap(&keptDatabases);
    removeInstanceMetas(oracleMeta, removed);
    for (const auto& [sid, unused] : removed) {
        names += names.empty() ? sid : ", " + sid;
    }
    snapshot.oracle_meta = toJson(oracleMeta);
    snapshot.oracle_info = toJson(oracleInfo);

    sqlsvr::DBInfo sqlInfo = jsonToProtobuf<sqlsvr::DBInfo>(snapshot.mssql_info);
    db::DBMeta sqlMeta = jsonToProtobuf<db::DBMeta>(snapshot.mssql_meta);
    std::map<std::string, std::string> instanceOf;
    for (sqlsvr::Instance& instance : *sqlInfo.mutable_instances()) {
        google::protobuf::RepeatedPtrField<sqlsvr::DBMetaData> kept;
        for (sqlsvr::DBMetaData& database : *instance.mutable_db_list()) {
            bool missing = false;
            for (const std::string& path : database.db_paths()) {
                checkDBFile(backedUp, path, missing);
            }
            for (const std::string& path : database.log_paths()) {
                checkDBFile(backedUp, path, missing);
            }
            if (missing) {
                STREAM_LOG_INFO("MSSQL instance %s db %s need delete", instance.instance_name().c_str(),
                                database.db_name().c_str());
                instanceOf[database.db_name()] = instance.instance_name();
                removedAny = true;
            } else {
                *kept.Add() = std::move(database);
            }
        }
        instance.mutable_db_list()->Swap(&kept);
    }
    for (const auto& [database, instance] : instanceOf) {
        names += (names.empty() ? "" : ", ") + instance + "." + database;
    }
    instanceOf.clear();
    google::protobuf::RepeatedPtrField<sqlsvr::Instance> keptInstances;
    for (sqlsvr::Instance& instance : *sqlInfo.mutable_instances()) {
        if (instance.db_list_size() == 0) {
            STREAM_LOG_INFO("MSSQL instance %s need delete", instance.instance_name().c_str());
            instanceOf[instance.instance_name()] = "";
        } else {
            *keptInstances.Add() = std::move(instance);
        }
    }
    sqlInfo.mutable_instances()->Swap(&keptInstances);
    removeInstanceMetas(sqlMeta, instanceOf);
    snapshot.mssql_meta = toJson(sqlMeta);
    snapshot.mssql_info = toJson(sqlInfo);
    return removedAny;
}

} // namespace DBBackup

bool hasDbs(const Json::Value& value)
{
    return value.isObject() && value["dbs"].isArray() && !value["dbs"].empty();
}

bool hasInstances(const Json::Value& value)
{
    return value.isObject() && value["instances"].isArray() && !value["instances"].empty();
}

bool isFirstInstanceSupported(const Json::Value& meta)
{
    const Json::Value& metas = DBBackup::memberOf(meta, "instance_metas");
    if (!metas.isArray() || metas.empty()) {
        return false;
    }
    const Json::Value& first = metas[0];
    return !first.isObject() || !first.isMember("unsupported_reason") ||
           DBBackup::textOf(first["unsupported_reason"]) == "0";
}
