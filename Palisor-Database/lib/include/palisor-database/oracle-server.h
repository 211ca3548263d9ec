// The Oracle databases of the host, reached through one proxy channel per Oracle home and operation.
#pragma once

#include "database.h"
#include "ora-bridge.h"

#include <db.pb.h>
#include <ipc.pb.h>
#include <oracle.pb.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ZELMKSTB {

class OracleServer : public Database {
public:
    // `authType` names an ipc.AuthType; InvalidArgument when it names none.
    OracleServer(const std::string& user, const std::string& password, const std::string& logPath,
                 const std::string& authType);

    Json::Value getDBInfo() override;
    Json::Value beginBackup(Json::Value& in) override;
    Json::Value endBackup(Json::Value& in) override;
    Json::Value backupLog(Json::Value& in) override;
    Json::Value recoverDatabase(Json::Value& in) override;
    Json::Value truncateLog(Json::Value& in) override;
    Json::Value mountASM(Json::Value& in) override;
    Json::Value umountASM(Json::Value& in) override;
    // Every /etc/oratab entry: INIT and TEST with the serialized google.protobuf.Any in in["data"].
    Json::Value test(Json::Value& in) override;

private:
    using Body = std::function<Json::Value()>;
    using Request = std::function<void(OraBridge&, oracle::Instance&, const oracle::OraTab&)>;

    Json::Value run(const char* operation, const Body& body);
    // Runs `work`; a failure becomes an entry of result["errors"] for `sid` and goes no further.
    void step(Json::Value& result, const char* context, const std::string& sid, const std::function<void()>& work);
    void recordError(Json::Value& result, const char* context, const std::string& sid, const std::exception& error);
    // A ready channel for `home`, or none with the failure recorded: a channel that started but is not ready once,
    // without an id; a failed start for each of `sids`.
    std::unique_ptr<OraBridge> openChannel(Json::Value& result, const std::string& home, const char* context,
                                           const std::vector<std::string>& sids);
    // Per database one channel, per instance INIT then `request`, each instance one step.
    void forEachInstance(Json::Value& result, oracle::DBInfo& info, const char* context, const Request& request);
    // Per /etc/oratab entry that `selected` admits, in file order: one channel, INIT, then `work` as one step.
    void forEachEntry(Json::Value& result, const char* context,
                      const std::function<bool(const oracle::OraTab&)>& selected,
                      const std::function<void(OraBridge&, const oracle::OraTab&)>& work);
    void addDatabaseInstance(oracle::Instance instance, const oracle::OraTab& entry, oracle::Database& database,
                             db::DBMeta& meta);

    ipc::AuthInfo m_auth_info;
    std::string m_log_path;
};

// Whether /etc/oratab lists an Oracle instance; false too when it cannot be read.
bool hasOracleTabEntries();

} // namespace ZELMKSTB
