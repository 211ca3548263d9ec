// Client of the backup server's test service.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvik/grpc/grpc_api_client.h"
#include "orvik/path.h"
#include "task.pb.h"
#include "test_api.pb.h"
#include "version.pb.h"
#include "zelmdedup-agent/backup/progress.h"
#include "zelmdedup-engine/util/config.h"

namespace orvik {
struct TargetInfo;
}

namespace DedupAgent::Grpc {

class TestApiWrapper;

// Client of the backup server's test service, through which a test drives the server directly.
// The remote command and file actions exist only in builds made with PALISOR_TEST_API_REMOTE_ACTIONS.
class TestApi : public orvik::Grpc::GrpcApiClient {
public:
    using GeneratePrivateKey_Response = DedupEngine::Grpc::Backup::Test::GeneratePrivateKey_Response;
    using AgentAction = DedupEngine::Grpc::Backup::Task::AgentAction;
    using VersionType = DedupEngine::Grpc::Backup::Version::VersionType;
    using DbType = DedupEngine::Grpc::Backup::Test::DumpWormDbFile_DbType;
#ifdef PALISOR_TEST_API_REMOTE_ACTIONS
    using CommandType = DedupEngine::Grpc::Backup::Test::ExecuteShellCommand_CommandType;
    using FileDirCommand = DedupEngine::Grpc::Backup::Test::FileDirAction_Command;
    using FileDirAction_Response = DedupEngine::Grpc::Backup::Test::FileDirAction_Response;

    struct ExecResult {
        int32_t exitStatus = 0;
        bool isInterrupted = false;
        std::string output;
    };
#endif

    // An empty policy means the destination's default policy.
    TestApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy);
    ~TestApi() override;

    // NotFound when the server answers without a configuration id; a present 0 is returned.
    uint64_t ensureConnectionConfig(const std::string& connectionId, const std::optional<VersionType>& versionType);
    GeneratePrivateKey_Response generatePrivateKey();
    void terminateJob();
    void setAgentAction(AgentAction action, const orvik::TargetInfo& targetInfo);
#ifdef PALISOR_TEST_API_REMOTE_ACTIONS
    // The log names the command and counts the arguments; their values may be secrets.
    ExecResult executeShellCommand(CommandType command, const std::vector<std::string>& arguments,
                                   const std::map<std::string, std::string>& envVars);
    // The path is sent as given and logged masked.
    FileDirAction_Response fileDirAction(FileDirCommand command, const orvik::Path& filePath);
#endif
    void dumpWormDbFile(DbType dbType);
    void setRecoveryMap(const std::string& activeAccount, const std::vector<std::string>& archivedAccounts);
    void updateSaasSetting(const DedupEngine::SaasSetting& setting);
    void dropConfigCache();
    // Transferred and changed-block sizes summed over the backup service's statistics of the files.
    Backup::StreamProgress getFileProgress(const std::list<orvik::Path>& pathList,
                                           const std::optional<std::string>& connectionId) const;

protected:
    std::unique_ptr<TestApiWrapper> _apiWrapper;
};

} // namespace DedupAgent::Grpc
