// Client of the backup server's saas-stream service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvik/grpc/grpc_api_client.h"
#include "orvik/path.h"
#include "saas.pb.h"
#include "zelmdedup-engine/util/connection_context.h"
#include "zelmdedup-engine/util/filepath.h"

namespace DedupAgent::Grpc {

class SaasApiWrapper;

// One entry of a working-version batch.
struct SaasWorkingVersion {
    std::string streamUuid;
    uint64_t streamVersion = 0;
};

// The latest completed version of a saas stream: its object key taken apart, with the version and
// end offset the server reports beside it.
struct SaasStreamVersionInfo {
    DedupEngine::SaasObjectFilePath filePath;
    uint64_t streamVersion = 0;
    uint64_t endOffset = 0;
};

// Client of the backup server's saas-stream service. Optional arguments travel as present request
// fields exactly when they hold a value; a connection context sets both connection id and version
// type.
class SaasApi : public orvik::Grpc::GrpcApiClient {
public:
    using CreateStreamForRebuildResp = DedupEngine::Grpc::Backup::Saas::CreateStreamForRebuild_Response;
    using SaasSnapshots = DedupEngine::Grpc::Backup::Saas::SaasSnapshots;
    using BatchGetSnapshotVersionsReq = DedupEngine::Grpc::Backup::Saas::BatchGetSnapshotVersions_Request;
    using BatchGetSnapshotVersionsResp = DedupEngine::Grpc::Backup::Saas::BatchGetSnapshotVersions_Response;
    using BatchGetCopyTargetVersionsReq = DedupEngine::Grpc::Backup::Saas::BatchGetCopyTargetVersions_Request;
    using BatchGetCopyTargetVersionsResp = DedupEngine::Grpc::Backup::Saas::BatchGetCopyTargetVersions_Response;
    using GetWorkloadUidBySnapshotUuidReq = DedupEngine::Grpc::Backup::Saas::GetWorkloadUidBySnapshotUuid_Request;
    using GetWorkloadUidBySnapshotUuidResp = DedupEngine::Grpc::Backup::Saas::GetWorkloadUidBySnapshotUuid_Response;
    using ListSegmentsResponse = DedupEngine::Grpc::Backup::Saas::ListSegments_Response;
    using GetCompositionHoleRangesResponse = DedupEngine::Grpc::Backup::Saas::GetCompositionHoleRanges_Response;

    // An empty policy means the destination's default policy.
    SaasApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy);
    ~SaasApi() override;

    void createStream(const std::string& streamUuid, const std::string& targetType,
                      const std::optional<uint64_t>& connectionConfigId) const;
    CreateStreamForRebuildResp
    createStreamForRebuild(const std::string& streamUuid,
                           const std::optional<orvik::ConnectionContext>& connectionContext) const;
    void deleteStream(const std::string& streamUuid, const std::optional<uint64_t>& connectionConfigId) const;
    // Empty when the stream has no completed version; InvalidArgument when the server's path is no
    // saas object key (not retried).
    std::optional<SaasStreamVersionInfo>
    getLatestCompletedVersion(const std::string& streamUuid,
                              const std::optional<orvik::ConnectionContext>& connectionContext) const;
    std::optional<uint64_t>
    getLatestSnapshotVersion(const std::string& streamUuid, const std::string& snapshotUuid,
                             const std::optional<orvik::ConnectionContext>& connectionContext) const;
    // The path as the server wrote it.
    std::optional<orvik::Path>
    getLatestRestorableFile(const std::string& streamUuid,
                            const std::optional<orvik::ConnectionContext>& connectionContext) const;
    void deleteSnapshot(const SaasSnapshots& snapshots);
    void deleteSnapshot_V2(const SaasSnapshots& snapshots);
    // One request for the whole batch, also when it is empty.
    void batchSetWorkingVersion(const std::string& connectionId, const std::vector<SaasWorkingVersion>& workingVersions,
                                const std::optional<uint64_t>& connectionConfigId);
    void batchCommitWorkingVersion(const std::string& connectionId, const std::vector<std::string>& streamUuids,
                                   const std::optional<uint64_t>& connectionConfigId);
    void triggerCompact(const std::string& streamUuid, const std::optional<std::string>& connectionId,
                        const std::optional<std::string>& sourceConnectionId) const;
    BatchGetSnapshotVersionsResp batchGetSnapshotVersions(const BatchGetSnapshotVersionsReq& request);
    BatchGetCopyTargetVersionsResp batchGetCopyTargetVersions(const BatchGetCopyTargetVersionsReq& request);
    void cleanupSaasFile(const std::string& streamUuid, const std::optional<uint64_t>& latestCompletedStreamVersion,
                         const std::optional<orvik::ConnectionContext>& connectionContext) const;
    GetWorkloadUidBySnapshotUuidResp getWorkloadUidBySnapshotUuid(const GetWorkloadUidBySnapshotUuidReq& request) const;
    ListSegmentsResponse listSegments(const std::string& streamUuid,
                                      const std::optional<orvik::ConnectionContext>& connectionContext) const;
    void discardUncommittedImages(const std::string& streamUuid,
                                  const std::optional<orvik::ConnectionContext>& connectionContext,
                                  const std::optional<uint64_t>& streamVersion) const;
    // The server's single answer for the range; asking for the rest is the caller's business.
    GetCompositionHoleRangesResponse getCompositionHoleRanges(const std::string& dedupFilePath, uint64_t startOffset,
                                                              uint64_t endOffset,
                                                              const std::optional<uint64_t>& compositionStep,
                                                              const std::optional<std::string>& connectionId) const;

protected:
    std::unique_ptr<SaasApiWrapper> _apiWrapper;
};

} // namespace DedupAgent::Grpc
