#include "zelmdedup-agent/grpc/test_api.h"

#include <grpcpp/channel.h>

#include <utility>

#include "backup_service.grpc.pb.h"
#include "copy.pb.h"
#include "grpc/initialised_channel.h"
#include "grpc/rpc_forwarding.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/grpc/log_msg_processor.h"
#include "orvik/logger.h"
#include "orvik/target_info.h"
#include "zelmdedup-agent/grpc/backup_api.h"

namespace DedupAgent::Grpc {

namespace Test = DedupEngine::Grpc::Backup::Test;
namespace Copy = DedupEngine::Grpc::Backup::Copy;
namespace V1 = DedupEngine::Grpc::BackupService::V1;

class TestApiWrapper {
public:
    explicit TestApiWrapper(std::shared_ptr<grpc::Channel> channel)
        : _channel(std::move(channel)), _testStub(V1::BackupTest::NewStub(_channel)),
          _repo_stub(V1::BackupRepo::NewStub(_channel))
    {}

    PALISOR_FORWARD_RPC(_testStub, EnsureConnectionConfig, Copy::EnsureConnectionConfig)
    PALISOR_FORWARD_RPC(_testStub, GeneratePrivateKey, Test::GeneratePrivateKey)
    PALISOR_FORWARD_RPC(_testStub, TerminateJob, Test::TerminateJob)
    PALISOR_FORWARD_RPC(_testStub, SetAgentAction, Test::SetAgentAction)
#ifdef PALISOR_TEST_API_REMOTE_ACTIONS
    PALISOR_FORWARD_RPC(_testStub, ExecuteShellCommand, Test::ExecuteShellCommand)
    PALISOR_FORWARD_RPC(_testStub, FileDirAction, Test::FileDirAction)
#endif
    PALISOR_FORWARD_RPC(_testStub, DumpWormDbFile, Test::DumpWormDbFile)
    PALISOR_FORWARD_RPC(_testStub, SetRecoveryMap, Test::SetRecoveryMap)
    PALISOR_FORWARD_RPC(_testStub, UpdateSaasSetting, Test::UpdateSaasSetting)
    PALISOR_FORWARD_RPC(_testStub, DropConfigCache, Test::DropConfigCache)

private:
    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<V1::BackupTest::Stub> _testStub;
    // Held beside the test stub on the same channel; no call uses it.
    std::unique_ptr<V1::BackupRepo::Stub> _repo_stub;
};

TestApi::TestApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy)
    : GrpcApiClient(orvik::AuthInfo::PrepareBackupApiAuth(auth), std::move(retryPolicy)),
      _apiWrapper(std::make_unique<TestApiWrapper>(createChannelAfterGrpcInit(_auth)))
{}

TestApi::~TestApi() = default;

uint64_t TestApi::ensureConnectionConfig(const std::string& connectionId, const std::optional<VersionType>& versionType)
{
    Copy::EnsureConnectionConfig::Request request;
    request.set_connection_id(connectionId);
    if (versionType) {
        request.set_version_type(*versionType);
    }
    const auto response =
        answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &TestApiWrapper::EnsureConnectionConfig, request);
    if (!response.has_connection_config_id()) {
        ORVIK_THROW(orvik::exception::NotFound, "no connection config for connection[%s]", connectionId.c_str());
    }
    return response.connection_config_id();
}

TestApi::GeneratePrivateKey_Response TestApi::generatePrivateKey()
{
    return answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &TestApiWrapper::GeneratePrivateKey,
                    Test::GeneratePrivateKey::Request());
}

void TestApi::terminateJob()
{
    answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &TestApiWrapper::TerminateJob,
             Test::TerminateJob::Request());
}

void TestApi::setAgentAction(AgentAction action, const orvik::TargetInfo& targetInfo)
{
    Test::SetAgentAction::Request request;
    request.set_action(action);
    request.mutable_target_info()->set_target_type(targetInfo.targetType);
    request.mutable_target_info()->set_target_id(targetInfo.targetId);
    answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &TestApiWrapper::SetAgentAction, request);
}

#ifdef PALISOR_TEST_API_REMOTE_ACTIONS
TestApi::ExecResult TestApi::executeShellCommand(CommandType command, const std::vector<std::string>& arguments,
                                                 const std::map<std::string, std::string>& envVars)
{
    ORVIK_LOG_INFO("Remote execute [%s], arguments[%zu]", Test::ExecuteShellCommand::CommandType_Name(command).c_str(),
                   arguments.size());
    Test::ExecuteShellCommand::Request request;
    request.set_command(command);
    request.mutable_arguments()->Reserve(static_cast<int>(arguments.size()));
    request.mutable_arguments()->Assign(arguments.begin(), arguments.end());
    request.mutable_environ_vars()->insert(envVars.begin(), envVars.end());
    const auto response =
        answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &TestApiWrapper::ExecuteShellCommand, request);
    return ExecResult{response.exit_status(), response.is_interrupted(), response.output()};
}

TestApi::FileDirAction_Response TestApi::fileDirAction(FileDirCommand command, const orvik::Path& filePath)
{
    ORVIK_LOG_INFO("Do FileDirAction [%s] to [%s]", Test::FileDirAction::Command_Name(command).c_str(),
                   orvik::Grpc::LogMsgProcessor::MaskValue(filePath.str()).c_str());
    Test::FileDirAction::Request request;
    request.set_command(command);
    request.set_relative_path(filePath.str());
    return answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &TestApiWrapper::FileDirAction, request);
}
#endif

void TestApi::dumpWormDbFile(DbType dbType)
{
    Test::DumpWormDbFile::Request request;
    request.set_db_type(dbType);
    answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &TestApiWrapper::DumpWormDbFile, request);
}

void TestApi::setRecoveryMap(const std::string& activeAccount, const std::vector<std::string>& archivedAccounts)
{
    Test::SetRecoveryMap::Request request;
    request.set_active_account(activeAccount);
    request.mutable_archived_accounts()->Assign(archivedAccounts.begin(), archivedAccounts.end());
    answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &TestApiWrapper::SetRecoveryMap, request);
}

void TestApi::updateSaasSetting(const DedupEngine::SaasSetting& setting)
{
    Test::UpdateSaasSetting::Request request;
    if (setting.punchSizeThreshold) {
        request.set_punch_size_threshold(*setting.punchSizeThreshold);
    }
    if (setting.cleanDistributionPeriod) {
        request.set_clean_distribution_period(*setting.cleanDistributionPeriod);
    }
    if (setting.segmentThreshold) {
        request.set_segment_threshold(*setting.segmentThreshold);
    }
    answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &TestApiWrapper::UpdateSaasSetting, request);
}

void TestApi::dropConfigCache()
{
    answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &TestApiWrapper::DropConfigCache,
             Test::DropConfigCache::Request());
}

Backup::StreamProgress TestApi::getFileProgress(const std::list<orvik::Path>& pathList,
                                                const std::optional<std::string>& connectionId) const
{
    const auto files = BackupApi(_auth, nullptr).statFile(pathList, connectionId, std::nullopt);
    Backup::StreamProgress progress;
    for (const orvik::FileProgress& file : files) {
        progress.manageTransferredSize() += file.transferSize;
        progress.manageChangedBlockSize() += file.deltaSize;
    }
    return progress;
}

} // namespace DedupAgent::Grpc
