// Client of the management service: storages, connections, activities and versions.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "external_storage.pb.h"
#include "orvik/api_retry/retry_policy.h"
#include "orvik/authinfo.h"
#include "ovx_activity.pb.h"
#include "ovx_airgap.pb.h"
#include "ovx_version.pb.h"
#include "ovx_workload.pb.h"
#include "storage_connection.pb.h"

namespace grpc {
class ClientContext;
class Status;
} // namespace grpc

namespace DedupEngine::Grpc {

// Per-attempt deadlines of the management service calls, in seconds.
inline constexpr int OvxRpcShortTimeout = 30;
inline constexpr int OvxRpcDefaultTimeout = 21600;

struct StorageInfo {
    orvik::AuthInfo::AuthType authType = orvik::AuthInfo::None;
    std::string sourceServerName;
    std::string storageName;
};

struct ConnectionInfo : StorageInfo {
    ConnectionInfo(const StorageInfo& storage, orvik::AuthInfo destination)
        : StorageInfo(storage), auth(std::move(destination))
    {}

    orvik::AuthInfo auth;
    std::string connectionId;
    api::StorageConnection_Spec_ConnectionType connectionType = api::StorageConnection_Spec_ConnectionType_Copy;
    api::StorageConnection_Status_ServiceStatus status = api::StorageConnection_Status_ServiceStatus_Created;
    std::string changeStatusToken;
};

// The vault key is wiped from memory when the object goes.
struct ConnectionConfig : ConnectionInfo {
    explicit ConnectionConfig(const ConnectionInfo& info) : ConnectionInfo(info) {}
    ConnectionConfig(const ConnectionConfig&) = default;
    ConnectionConfig(ConnectionConfig&&) = default;
    ConnectionConfig& operator=(const ConnectionConfig&) = default;
    ConnectionConfig& operator=(ConnectionConfig&&) = default;
    ~ConnectionConfig();

    std::string vaultKey;
    std::string encryptionKeyPath;
    // Base64 text of the encrypted vault key as stored on the destination.
    std::string encryptionKey;
};

class OVXApiWrapper;

// Client of the management service's internal API: turns its storage credentials into ready
// destinations and reports results to it. Every call says it comes from this host ("x-real-ip");
// the channel is plaintext only to a loopback address.
class OVXApi {
public:
    // An empty policy means three retries of the retryable failures.
    explicit OVXApi(std::shared_ptr<orvik::RetryPolicy> retryPolicy);
    virtual ~OVXApi();
    OVXApi(const OVXApi&) = delete;
    OVXApi& operator=(const OVXApi&) = delete;

    // The vault key in the clear: AES-256-GCM of the Base64 text under the 32-byte user key and the
    // 12-byte key id as nonce, the tag last.
    static std::string GetVaultKey(const std::string& userKey, const std::string& userKeyId,
                                   const std::string& encryptedKeyBase64);
    // The encrypted key file of the destination; empty where the destination kind keeps none.
    static std::string GetEncryptedVaultKey(const orvik::AuthInfo& auth, const std::string& encryptedKeyPath,
                                            api::GetCredResponse_EncryptionMode encryptionMode);

    ConnectionConfig getConnectionConfigByStorageUuid(const std::string& storageUuid);
    ConnectionConfig getConnectionConfigByConnectionId(const std::string& connectionId);
    ConnectionInfo getConnectionInfoByConnectionId(const std::string& connectionId);
    StorageInfo getStorageInfoByStorageUuid(const std::string& storageUuid);
    void markDeleteConnectionByConnectionId(const std::string& connectionId);
    void updateConnectionUsedSpace(const std::string& connectionId, uint64_t usedSpace, uint64_t transferDataSize);
    void setConnectionStatus(const std::string& connectionId, api::StorageConnection_Status_ServiceStatus status,
                             const std::string& changeStatusToken);
    // No connection id: the request carries none at all.
    void reportCompactResult(const std::optional<std::string>& connectionId,
                             api::ReportCompactResultRequest_Status status);
    std::vector<std::string> getAvailableConnectionIds();
    std::string recoveryConnection(const std::string& connectionId);
    api::GetRecoveryConnectionStatusResponse getRecoveryConnectionStatus(const std::set<std::string>& connectionIds);

    // Reporting calls: the request goes as given, the answer comes back whole.
    void saasBackupFinish(const api::BackupVersionFinishRequest& request);
    void copyVersionFinish(const api::CopyVersionFinishRequest& request);
    api::BatchCopyVersionFinishResponse batchCopyVersionFinish(const api::BatchCopyVersionFinishRequest& request);
    void destinationCopyVersionFinish(const api::DestinationCopyVersionFinishRequest& request);
    api::BatchCopyVersionFinishResponse
    batchDestinationCopyVersionFinish(const api::BatchDestinationCopyVersionFinishRequest& request);
    api::RollbackCopyVersionResponse rollbackCopyVersion(const std::vector<std::string>& versionUids);
    void updateSnapshotUsage(const api::UpdateSnapshotUsageRequest& request);
    void batchUpdateSnapshotUsage(const api::BatchUpdateSnapshotUsageRequest& request);
    void batchUpdateCopySnapshotUsage(const api::BatchUpdateCopySnapshotUsageRequest& request);
    void createCopyTieringActivity(const api::CreateCopyTieringActivityRequest& request);
    api::GetCurrentWorkloadUidsResponse getCurrentWorkloadUids(const api::GetCurrentWorkloadUidsRequest& request);
    api::GetOriginalWorkloadUidsResponse getOriginalWorkloadUids(const api::GetOriginalWorkloadUidsRequest& request);
    void airgapAddStrictPolicy();
    bool airgapStrictModeGet();

private:
    // The answer to one call under the retry decorator with a fresh header of `timeout` seconds.
    template <typename Request, typename Response>
    Response _call(int timeout, grpc::Status (OVXApiWrapper::*rpc)(grpc::ClientContext*, const Request&, Response*),
                   const Request& request);
    // The credential answer for a request naming a storage or a connection.
    api::GetCredResponse _getCred(const api::GetCredRequest& request);

    const std::shared_ptr<orvik::RetryPolicy> _retryPolicy;
    std::unique_ptr<OVXApiWrapper> _apiWrapper;
};

// The Entra-id credential of an Azure storage; InvalidArgument for a connection string or none.
orvik::AzureEntraId toAzureEntraId(const api::AzureInfo& protoAzureInfo);

// The configuration of a credential answer obtained elsewhere.
ConnectionConfig GetConnectionConfigByGetCredResponse(const api::GetCredResponse& response);

} // namespace DedupEngine::Grpc
