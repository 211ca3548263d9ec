// Client of the backup server's stream and task services.
#pragma once

#include <bitset>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orvik/capabilities.h"
#include "orvik/grpc/grpc_api_client.h"
#include "orvik/struct"
#include "orvik/transfer_agent/file_progress.h"
#include "stream.pb.h"
#include "task.pb.h"
#include "zelmdedup-engine/commit_info/commit_id_range.h"
#include "zelmdedup-engine/util/chunk_map.h"
#include "zelmdedup-engine/util/connection_context.h"

namespace orvik {
class Path;
struct TargetInfo;
} // namespace orvik

namespace DedupAgent::Grpc {

class BackupApiWrapper;

// Client of the backup server's stream and task services: every call the pipeline, the stream
// sessions and the stream API make for a backup, each under the client's retry policy.
class BackupApi : public orvik::Grpc::GrpcApiClient {
public:
    using CreateTask_Response = DedupEngine::Grpc::Backup::Task::CreateTask_Response;
    using CreateTask_BackupSubtype = DedupEngine::Grpc::Backup::Task::CreateTask_BackupSubtype;
    using ResumeTask_Response = DedupEngine::Grpc::Backup::Task::ResumeTask_Response;
    using ConnectServer_Response = DedupEngine::Grpc::Backup::Task::ConnectServer_Response;
    using GetCapabilities_Response = DedupEngine::Grpc::Backup::Task::GetCapabilities_Response;
    using GetAgentCachingFiles_Response = DedupEngine::Grpc::Backup::Task::GetAgentCachingFiles_Response;
    using GetAgentAction_Response = DedupEngine::Grpc::Backup::Task::GetAgentAction_Response;
    using AgentAction = DedupEngine::Grpc::Backup::Task::AgentAction;
    using VersionType = DedupEngine::Grpc::Backup::Version::VersionType;
    using LatestCompletedPathsInChains = DedupEngine::Grpc::Backup::Task::BatchGetLatestCompletedPathInChain_Response;
    using FileMapStatuses = DedupEngine::Grpc::Backup::Task::BatchGetFileMapStatuses_Response;
    using FileMetaStatuses = DedupEngine::Grpc::Backup::Task::BatchGetFileMetaStatuses_Response;
    using TaskStatuses = DedupEngine::Grpc::Backup::Task::BatchGetTaskStatuses_Response;

    using OpenFile_Response = DedupEngine::Grpc::Backup::Stream::OpenFile_Response;
    using DedupQuery_Request = DedupEngine::Grpc::Backup::Stream::DedupQuery_Request;
    using DedupQuery_Response = DedupEngine::Grpc::Backup::Stream::DedupQuery_Response;
    using ReferenceBlock_Request = DedupEngine::Grpc::Backup::Stream::ReferenceBlock_Request;
    using ReferenceBlock_Response = DedupEngine::Grpc::Backup::Stream::ReferenceBlock_Response;
    using Clone_Request = DedupEngine::Grpc::Backup::Stream::Clone_Request;
    using WriteFile_File = DedupEngine::Grpc::Backup::Stream::WriteFile_File;
    using WriteFile_Request = DedupEngine::Grpc::Backup::Stream::WriteFile_Request;
    using WriteFile_Response = DedupEngine::Grpc::Backup::Stream::WriteFile_Response;
    using UploadFileOffset_Request = DedupEngine::Grpc::Backup::Stream::UploadFileOffset_Request;
    using Checkpoint_Response = DedupEngine::Grpc::Backup::Stream::Checkpoint_Response;
    using HandleDuplicatedCopy_Request = DedupEngine::Grpc::Backup::Stream::HandleDuplicatedCopy_Request;
    using UploadFingerprint_Request = DedupEngine::Grpc::Backup::Stream::UploadFingerprint_Request;
    using GetSuspendInfo_Response = DedupEngine::Grpc::Backup::Stream::GetSuspendInfo_Response;
    using KeepAlive_Response = DedupEngine::Grpc::Backup::Stream::KeepAlive_Response;

    // The extent set of one bucket: bit n for extent n.
    using BucketExtentSet = std::bitset<256>;

    struct CreateStreamReturnType {
        uint8_t streamId = 0;
        uint64_t availBucketId = 0;
        uint64_t sequenceId = 0;
        // The server continues a suspended stream.
        bool resumed = false;
        // Only when the server continues a suspended stream.
        std::optional<DedupEngine::CommitIdRange> suspendCommitIdRange;
        std::optional<uint64_t> suspendFid;
        std::optional<uint64_t> suspendOffset;
    };

    struct ResultCompositions {
        std::list<DedupEngine::ChunkMapRead> chunkMaps;
        uint64_t endOffset = 0;
        uint32_t dataSize = 0;
    };

    // One backup chain of a connection.
    class ChainSpecifier {
    public:
        ChainSpecifier() = default;
        ChainSpecifier(std::string connectionId, std::string chainId)
            : connectionId(std::move(connectionId)), chainId(std::move(chainId))
        {}
        // A chain of the connection with that configuration id.
        ChainSpecifier(std::string chainId, std::optional<uint64_t> connectionConfigId)
            : chainId(std::move(chainId)), connectionConfigId(connectionConfigId)
        {}

        bool operator<(const ChainSpecifier& other) const { return _tied() < other._tied(); }

        const std::string connectionId;
        const std::string chainId;
        const std::optional<uint64_t> connectionConfigId;

    private:
        std::tuple<const std::string&, const std::string&, const std::optional<uint64_t>&> _tied() const
        {
            return std::tie(connectionId, chainId, connectionConfigId);
        }
    };

    // An empty policy means the destination's default policy.
    BackupApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy);
    ~BackupApi() override;

    // Stream service.
    CreateStreamReturnType createStream(const std::string& localRepoUuid, const std::optional<uint64_t>& cryptoKeyId);
    OpenFile_Response openForWrite(const orvik::Path& filePath, const orvik::Path& refPath, uint64_t extraFlag,
                                   const orvik::TargetInfo& targetInfo,
                                   const std::optional<std::string>& defaultChainId);
    uint64_t resume(const orvik::Path& filePath, const orvik::Path& reference);
    DedupQuery_Response dedupQuery(const DedupQuery_Request& request);
    ReferenceBlock_Response readReferenceBlock(const ReferenceBlock_Request& request);
    ResultCompositions readCompositions(uint64_t fileID, uint64_t offset, uint64_t len, uint32_t maxDataSize,
                                        uint32_t maxChunkCounts);
    ResultCompositions clone(const Clone_Request& request);
    WriteFile_Response writeUpdate(const WriteFile_Request& request);
    void uploadPreloadOffset(const UploadFileOffset_Request& request);
    void uploadPreloadOffset(uint64_t fileId, const std::string& packedNtfsPreloadOffset);
    void close(uint64_t fileId, int64_t eofSize);
    Checkpoint_Response checkpoint(const std::set<uint8_t>& streamIds);
    std::map<uint64_t, BucketExtentSet> queryBucketExtentSet(const std::set<uint64_t>& accessingBucketAddressIds,
                                                             const std::set<uint64_t>& prefetchingBucketAddressIds);
    uint64_t handleDuplicatedCopy(const HandleDuplicatedCopy_Request& request);
    void uploadFingerprint(const UploadFingerprint_Request& request);
    GetSuspendInfo_Response getSuspendInfo();
    // One attempt: no retry, no attempt metadata, no check of the aborted flag.
    KeepAlive_Response keepAlive();
    // Gives up (or suspends) the stream of the destination's token.
    static void DeleteStream(const orvik::AuthInfo& auth, bool isSuspended,
                             std::shared_ptr<orvik::RetryPolicy> retryPolicy);

    static WriteFile_File genWriteFile(uint64_t fileId, const std::string& content,
                                       const std::optional<uint64_t>& EOFSize,
                                       const std::vector<orvik::ChargeInfo::Range>& chargeInfo);
    static WriteFile_Request genWriteFileRequest(uint64_t compressedSize, std::vector<WriteFile_File>&& files);
    static UploadFileOffset_Request genUploadFileOffsetRequest(uint64_t fileId,
                                                               const std::string& packedNtfsPreloadOffset);

    // Task service.
    static CreateTask_Response createTask(const orvik::AuthInfo& auth, const std::string& action,
                                          const orvik::TargetInfo& targetInfo,
                                          const std::optional<std::string>& identifier, uint64_t timeoutSeconds,
                                          const std::string& sourceBackupServer, CreateTask_BackupSubtype subtype,
                                          const std::optional<std::string>& connectionId);
    ResumeTask_Response resumeTask();
    ConnectServer_Response connectServer(const std::string& repoUuid, const std::optional<std::string>& encryptDataKey,
                                         const orvik::CapabilitiesCheckInfo& capabilitiesCheckInfo);
    GetCapabilities_Response getCapabilities();
    static std::string getToken(const orvik::AuthInfo& auth, const std::optional<orvik::TargetInfo>& targetInfo,
                                uint64_t jobId, std::shared_ptr<orvik::RetryPolicy> retryPolicy);
    static uint64_t getJobIdFromToken(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy);
    std::list<orvik::FileProgress> statFile(const std::list<orvik::Path>& pathList,
                                            const std::optional<orvik::ConnectionContext>& connectionContext) const;
    std::list<orvik::FileProgress> statFile(const std::list<orvik::Path>& pathList,
                                            const std::optional<std::string>& connectionId,
                                            const std::optional<VersionType>& versionType) const;
    orvik::RefFileStat statRefFile(const orvik::Path& path, const std::optional<std::string>& connectionId);
    void discardFile(const std::list<orvik::Path>& paths,
                     const std::optional<orvik::ConnectionContext>& connectionContext);
    uint64_t deleteFile(const std::list<orvik::Path>& paths,
                        const std::optional<orvik::ConnectionContext>& connectionContext, uint64_t delayDeleteSecond);
    std::optional<std::string> getLatestCompletedPathInChain(const ChainSpecifier& chainSpecifier) const;
    LatestCompletedPathsInChains batchGetLatestCompletedPathInChain(const std::vector<ChainSpecifier>& chainSpecifiers);
    FileMapStatuses batchGetFileMapStatuses(const std::vector<orvik::Path>& paths);
    FileMetaStatuses batchGetFileMetaStatuses(const std::vector<orvik::Path>& paths,
                                              const std::optional<std::string>& connectionId,
                                              const std::optional<uint64_t>& connectionConfigId);
    TaskStatuses batchGetTaskStatuses(const std::vector<std::string>& tokens);
    GetAgentCachingFiles_Response getAgentCachingFiles(const std::optional<uint64_t>& requiredFid);
    // At most MaxAgentActionFids ids a request.
    GetAgentAction_Response getAgentAction(const std::vector<uint64_t>& fids);
    void notifyAgentActionDone(AgentAction agentAction);

    static constexpr size_t MaxAgentActionFids = 1024;

protected:
    std::unique_ptr<BackupApiWrapper> _apiWrapper;

private:
    // InvalidArgument "dedupToken empty" before anything is sent.
    void _requireToken() const;
};

} // namespace DedupAgent::Grpc
