// Client of the backup server's repository service.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvik/grpc/grpc_api_client.h"
#include "orvik/repo_type/repo_type.h"
#include "repo.pb.h"

namespace orvik {
struct TargetInfo;
}

namespace DedupAgent::Grpc {

class RepoApiWrapper;

// Client of the backup server's repository service: server repositories of accounts, storage
// usage, targets and their usage, compaction, unlink jobs and account migration.
class RepoApi : public orvik::Grpc::GrpcApiClient {
public:
    using UpdateTotalSizeMode = DedupEngine::Grpc::Backup::Repo::UpdateTotalSizeMode;
    using DeleteTargets_Request = DedupEngine::Grpc::Backup::Repo::DeleteTargets_Request;
    using DeleteTargets_V2_Request = DedupEngine::Grpc::Backup::Repo::DeleteTargets_V2_Request;
    using BatchGetSnapshotUsage_Request = DedupEngine::Grpc::Backup::Repo::BatchGetSnapshotUsage_Request;
    using BatchGetCopySnapshotUsage_Request = DedupEngine::Grpc::Backup::Repo::BatchGetCopySnapshotUsage_Request;
    using GetRepoStorageUsage_Response = DedupEngine::Grpc::Backup::Repo::GetRepoStorageUsage_Response;
    using GetRepoTargetStatistics_Response = DedupEngine::Grpc::Backup::Repo::GetRepoTargetStatistics_Response;
    using TriggerVyreMigration_Response = DedupEngine::Grpc::Backup::Repo::TriggerVyreMigration_Response;

    // An empty policy means the destination's default policy.
    RepoApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy);
    ~RepoApi() override;

    // Empty when the server names no repository.
    std::optional<uint64_t> prepareServerRepo(orvik::ServerRepoType serverRepoType, bool isWormSupported);
    void deleteServerRepo(bool isCleanRepoData);
    void deleteVyreAccount();
    GetRepoStorageUsage_Response getRepoStorageUsage(const std::list<std::string>& accountIds);
    void updateRepoStorageUsage(const std::string& accountId, UpdateTotalSizeMode mode);
    // Always under the destination's default policy, whatever this client holds.
    void deleteTargetsV1(const DeleteTargets_Request& request);
    void deleteTargetsV2(const DeleteTargets_V2_Request& request);
    // A connection id holding the empty text is sent as such.
    uint64_t getTargetDeltaSize(const std::string& accountId, const orvik::TargetInfo& targetInfo,
                                const std::optional<std::string>& connectionId);
    std::map<std::string, uint64_t> batchGetSnapshotUsage(const BatchGetSnapshotUsage_Request& request);
    std::map<std::string, uint64_t> batchGetCopySnapshotUsage(const BatchGetCopySnapshotUsage_Request& request);
    // Exception "Snapshot usage[...] not found" when the answer lacks the target.
    uint64_t getSnapshotUsage(const orvik::TargetInfo& targetInfo);
    GetRepoTargetStatistics_Response getRepoTargetStatistics(const std::list<std::string>& accountIds);
    void triggerCompact(const std::optional<std::string>& connectionId);
    // InvalidArgument when the answer names no account.
    std::string getActiveAccount();
    void launchUnlinkJobs(uint64_t maxUnlinkFileCount, uint64_t delayDeleteSeconds);
    TriggerVyreMigration_Response triggerVyreMigration(const std::vector<std::string>& accountIds);

protected:
    std::unique_ptr<RepoApiWrapper> _apiWrapper;
};

} // namespace DedupAgent::Grpc
