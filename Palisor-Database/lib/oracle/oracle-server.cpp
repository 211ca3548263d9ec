#include "palisor-database/oracle-server.h"

#include "oracle-meta-handlers.h"

#include <kst-utils/database-constants.h>
#include <kst-utils/json-utils.h>
#include <kst-utils/platform/linux/utils.h>
#include <kst-utils/proto-utils.h>
#include <kst-utils/utils.h>

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <json/writer.h>

#include <map>

namespace ZELMKSTB {

namespace {

namespace ex = agentbackuputils::exception;
using KSTUtils::JsonUtils::jsonToProtobuf;
using KSTUtils::JsonUtils::protobufToJson;

constexpr const char* kSchemaVersion = "0005";
constexpr const char* kChannelNotReady =
    "connect proxy binary failed possibly because there's another server backing up this database";

std::string indented(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "    ";
    return Json::writeString(builder, value);
}

oracle::OraTab oratabOf(const std::string& sid, const std::string& home)
{
    oracle::OraTab entry;
    entry.set_sid(sid);
    entry.set_home(home);
    return entry;
}

std::string inventoryFile()
{
    return KSTUtils::getInventoryPrefix(ORA_INST) + ORACLE_INVENTORY_PATH;
}

} // namespace

OracleServer::OracleServer(const std::string& user, const std::string& password, const std::string& logPath,
                           const std::string& authType)
    : Database(KEY_ORACLE_SERVER), m_log_path(logPath)
{
    AB_LOG_INFO("default_component", "[%s] new object with log path: %s, auth_type: %s\n", m_name.c_str(),
                m_log_path.c_str(), authType.c_str());
    m_auth_info.set_type(KSTUtils::protoUtils::StringToEnum<ipc::AuthType>(authType));
    m_auth_info.set_user(user);
    m_auth_info.set_password(password);
}

Json::Value OracleServer::run(const char* operation, const Body& body)
{
    AB_LOG_INFO("default_component", "[%s] operation : %s\n", m_name.c_str(), operation);
    Json::Value result = body();
    AB_LOG_INFO("default_component", "[%s] %s result : \n%s\n", m_name.c_str(), operation, indented(result).c_str());
    result["schema_version"] = kSchemaVersion;
    return result;
}

void OracleServer::recordError(Json::Value& result, const char* context, const std::string& sid,
                               const std::exception& error)
{
    AB_LOG_ERR("default_component", "%s , what: [%s], sid: %s", context, error.what(), sid.c_str());
    oracle::ErrorMessage message;
    message.set_error_string(error.what());
    const auto* own = dynamic_cast<const ex::Exception*>(&error);
    message.set_error_code(own != nullptr ? own->getErrorCode() : 0);
    message.set_id(sid);
    result["errors"].append(protobufToJson(message));
}

void OracleServer::step(Json::Value& result, const char* context, const std::string& sid,
                        const std::function<void()>& work)
{
    try {
        work();
    } catch (const std::exception& error) {
        recordError(result, context, sid, error);
    }
}

std::unique_ptr<OraBridge> OracleServer::openChannel(Json::Value& result, const std::string& home, const char* context,
                                                     const std::vector<std::string>& sids)
{
    std::unique_ptr<OraBridge> bridge;
    try {
        bridge = std::make_unique<OraBridge>(m_auth_info, home, m_log_path);
    } catch (const std::exception& error) {
        // A home that cannot start its proxy must not hide what the other homes did.
        for (const std::string& sid : sids) {
            recordError(result, context, sid, error);
        }
        return nullptr;
    }
    if (!*bridge) {
        AB_LOG_ERR("default_component", "%s, home: %s", kChannelNotReady, home.c_str());
        oracle::ErrorMessage message;
        message.set_error_string(kChannelNotReady);
        result["errors"].append(protobufToJson(message));
        return nullptr;
    }
    return bridge;
}

void OracleServer::addDatabaseInstance(oracle::Instance instance, const oracle::OraTab& entry,
                                       oracle::Database& database, db::DBMeta& meta)
{
    instance.set_sid(entry.sid());
    database.set_version(instance.name().banner());
    KSTUtils::protoUtils::iterateProtobufFields<oracle::DBFile>(
        &instance, [](oracle::DBFile* file, const google::protobuf::FieldDescriptor*) {
            file->set_path(KSTUtils::getActualPath(file->path()));
        });
    db::InstanceMeta* instanceMeta = meta.add_instance_metas();
    oracle::applyMetaHandlers(instance, instanceMeta);
    if (instanceMeta->unsupported_reason() == 0) {
        *database.add_instances() = std::move(instance);
    }
}

Json::Value OracleServer::getDBInfo()
{
    return run("getDBInfo", [this] {
        Json::Value result(Json::objectValue);
        std::vector<oracle::OraTab> entries;
        step(result, "Oracle not found, get EnvVariable failed", "",
             [&] { entries = KSTUtils::getOracleEnvVariable(ORACLE_TABLE_PATH); });
        if (entries.empty()) {
            return result;
        }
        std::map<std::string, oracle::Database> databases;
        std::map<std::string, oracle::ASM> asms;
        db::DBMeta meta;
        const std::string inventory = inventoryFile();
        for (const oracle::OraTab& entry : entries) {
            std::string name;
            bool isASM = false;
            bool known = false;
            step(result, "read oracle inventory failed", entry.sid(), [&] {
                name = KSTUtils::getOracleDBName(inventory, entry.home());
                isASM = KSTUtils::isASMInstance(inventory, entry.home());
                known = true;
            });
            if (!known) {
                continue;
            }
            if (isASM) {
                asms[entry.home()].set_name(name);
                asms[entry.home()].set_home(entry.home());
            } else {
                databases[entry.home()].set_db_name(name);
                databases[entry.home()].set_oracle_home(entry.home());
            }
            const std::unique_ptr<OraBridge> bridge =
                openChannel(result, entry.home(), "failed to get db info", {entry.sid()});
            if (!bridge) {
                continue;
            }
            step(result, "failed to get db info", entry.sid(), [&] {
                bridge->init(entry);
                if (isASM) {
                    oracle::ASMInstance answer = bridge->getASMMeta(entry);
                    answer.set_sid(entry.sid());
                    oracle::ASM& group = asms[entry.home()];
                    group.set_version(answer.version());
                    *group.add_instances() = std::move(answer);
                } else {
                    addDatabaseInstance(bridge->getMeta(entry), entry, databases[entry.home()], meta);
                }
            });
        }
        oracle::DBInfo info;
        for (auto& [home, database] : databases) {
            if (database.instances_size() > 0) {
                *info.add_dbs() = std::move(database);
            }
        }
        for (auto& [home, group] : asms) {
            if (group.instances_size() > 0) {
                *info.add_asms() = std::move(group);
            }
        }
        result["data"] = protobufToJson(info);
        result["meta"] = protobufToJson(meta);
        return result;
    });
}

void OracleServer::forEachInstance(Json::Value& result, oracle::DBInfo& info, const char* context,
                                   const Request& request)
{
    for (oracle::Database& database : *info.mutable_dbs()) {
        std::vector<std::string> sids;
        for (const oracle::Instance& instance : database.instances()) {
            sids.push_back(instance.sid());
        }
        const std::unique_ptr<OraBridge> bridge = openChannel(result, database.oracle_home(), context, sids);
        if (!bridge) {
            continue;
        }
        for (oracle::Instance& instance : *database.mutable_instances()) {
            step(result, context, instance.sid(), [&] {
                const oracle::OraTab entry = oratabOf(instance.sid(), database.oracle_home());
                bridge->init(entry);
                request(*bridge, instance, entry);
            });
        }
    }
}

Json::Value OracleServer::beginBackup(Json::Value& in)
{
    return run("beginBackup", [&] {
        Json::Value result(Json::objectValue);
        oracle::DBInfo info = jsonToProtobuf<oracle::DBInfo>(in);
        forEachInstance(
            result, info, "begin backup failed",
            [](OraBridge& bridge, oracle::Instance& instance, const oracle::OraTab&) { bridge.backupBegin(instance); });
        result["data"] = protobufToJson(info);
        return result;
    });
}

Json::Value OracleServer::endBackup(Json::Value& in)
{
    return run("endBackup", [&] {
        Json::Value result(Json::objectValue);
        oracle::DBInfo info = jsonToProtobuf<oracle::DBInfo>(in);
        forEachInstance(
            result, info, "end backup failed",
            [](OraBridge& bridge, oracle::Instance& instance, const oracle::OraTab&) { bridge.backupEnd(instance); });
        result["data"] = in;
        return result;
    });
}

Json::Value OracleServer::truncateLog(Json::Value& in)
{
    return run("truncateLog", [&] {
        Json::Value result(Json::objectValue);
        oracle::DBInfo info = jsonToProtobuf<oracle::DBInfo>(in);
        forEachInstance(
            result, info, "truncate log failed",
            [](OraBridge& bridge, oracle::Instance& instance, const oracle::OraTab&) { bridge.truncateLog(instance); });
        result["data"] = in;
        return result;
    });
}

Json::Value OracleServer::backupLog(Json::Value& in)
{
    return run("backupLog", [&] {
        Json::Value result(Json::objectValue);
        oracle::DBInfo info = jsonToProtobuf<oracle::DBInfo>(in);
        forEachInstance(result, info, "begin backup failed",
                        [](OraBridge& bridge, oracle::Instance& instance, const oracle::OraTab& entry) {
                            const oracle::BackupInfo kept = instance.backup_info();
                            instance = bridge.getMeta(entry);
                            instance.set_sid(entry.sid());
                            *instance.mutable_backup_info() = kept;
                            bridge.backupLog(instance);
                        });
        result["data"] = protobufToJson(info);
        for (const oracle::Database& database : info.dbs()) {
            for (const oracle::Instance& instance : database.instances()) {
                for (const oracle::ArchiveInfo& archive : instance.backup_info().archive_infos()) {
                    result["files"][database.db_name()][instance.sid()].append(archive.name());
                }
            }
        }
        return result;
    });
}

Json::Value OracleServer::test(Json::Value& in)
{
    return run("test", [&] {
        Json::Value result(Json::objectValue);
        const std::string bytes = in.isObject() && in["data"].isString() ? in["data"].asString() : "";
        std::vector<oracle::OraTab> entries;
        step(result, "Oracle not found, get EnvVariable failed", "",
             [&] { entries = KSTUtils::getOracleEnvVariable(ORACLE_TABLE_PATH); });
        const std::string inventory = entries.empty() ? "" : inventoryFile();
        for (const oracle::OraTab& entry : entries) {
            KSTUtils::getOracleDBName(inventory, entry.home());
            const std::unique_ptr<OraBridge> bridge =
                openChannel(result, entry.home(), "failed to test db ", {entry.sid()});
            if (!bridge) {
                continue;
            }
            step(result, "failed to test db ", entry.sid(), [&] {
                bridge->init(entry);
                bridge->test(bytes);
            });
        }
        return result;
    });
}

bool hasOracleTabEntries()
{
    try {
        return !KSTUtils::getOracleEnvVariable(ORACLE_TABLE_PATH).empty();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace ZELMKSTB
