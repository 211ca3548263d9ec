// Client of the backup server's restore services.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik/block_info.h"
#include "orvik/bucket_seq_info.h"
#include "orvik/callback/is_cancel_callback.h"
#include "orvik/grpc/grpc_api_client.h"
#include "restore_stream.pb.h"
#include "storage_connection.pb.h"

namespace orvik {
class Path;
struct TargetInfo;
} // namespace orvik

namespace DedupAgent::Grpc {

class RestoreApiWrapper;

// Client of the backup server's restore services: the restore stream and the files read through
// it, version-metadata restore jobs, portals, instant-restore preparation, the restore job queue
// and the restore processes. Its channel takes answers of up to 8 MiB.
class RestoreApi : public orvik::Grpc::GrpcApiClient {
public:
    using RestoreJobProgress = DedupEngine::Grpc::Restore::Stream::GetRestoreVersionMetaProgress_Response;
    using CreateRestoreVersionMetaTaskResponse =
        DedupEngine::Grpc::Restore::Stream::CreateRestoreVersionMetaTaskResponse;

    // The largest answer the restore channel receives.
    static constexpr int MaxReceiveMessageBytes = 8 * 1024 * 1024;

    // Channels to one server share one connection, unless a client asks for its own: the calls of one
    // connection share its one TLS stream, so the parallel readers of a file, whose answers carry a
    // megabyte each, would queue behind each other there.
    enum class Connection { Shared, Own };

    // An empty policy means the destination's default policy.
    RestoreApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy,
               Connection connection = Connection::Shared);
    ~RestoreApi() override;

    // Opens a restore stream and returns its token, which the caller's later clients carry.
    // `isCanceled` is asked before every attempt; an empty policy means the destination's default.
    static std::string createRestoreStream(const orvik::AuthInfo& auth,
                                           const std::optional<orvik::TargetInfo>& targetInfo, bool isOwnSelfCache,
                                           const std::string& localRepoUUID,
                                           const std::optional<std::string>& connectionId, orvik::IsCancelCB isCanceled,
                                           const std::shared_ptr<orvik::RetryPolicy>& retryPolicy,
                                           const std::optional<std::string>& filePath,
                                           const std::optional<api::GetCredResponse>& credential);
    // Closes the stream that the auth's token names.
    static void deleteRestoreStream(const orvik::AuthInfo& auth);

    // The calls on an open stream refuse an auth without token ("dedupToken empty").
    void keepAliveStream() const;
    // (descriptor, file size)
    std::pair<int, uint64_t> open(const orvik::Path& path) const;
    // (bytes in data chunks, bytes in zero chunks) of the range
    std::pair<uint64_t, uint64_t> getDataSize(int fd, uint64_t offset, uint64_t endOffset) const;
    orvik::BlockInfoList getBlockLocations(int fd, uint64_t offset, uint64_t endOffset, uint32_t maxBlockNumber) const;
    std::string read(int fd, uint64_t offset, uint64_t endOffset) const;
    // Bytes of the file read so far.
    uint64_t getProgress(int fd) const;
    void close(int fd) const;
    std::string readBucketData(const std::string& chunkMaps, const orvik::BucketSeqInfo& bukSeqInfo) const;

    uint64_t createRestoreVersionMetaTask(const std::string& connectionId, const std::string& versionUid,
                                          const orvik::Path& downloadPath) const;
    std::vector<CreateRestoreVersionMetaTaskResponse>
    batchCreateRestoreVersionMetaTask(const std::string& connectionId, const std::vector<std::string>& versionUids,
                                      const orvik::Path& downloadRoot) const;
    std::vector<std::string> batchGetVersionMetaPaths(const std::string& connectionId,
                                                      const std::vector<std::string>& versionUids) const;
    RestoreJobProgress getRestoreVersionMetaProgress(uint64_t jobId) const;
    std::vector<RestoreJobProgress> batchGetRestoreVersionMetaProgress(const std::vector<uint64_t>& jobIds) const;
    // A link key the server does not accept fails the call.
    void checkLinkKey(const std::string& connectionId) const;
    bool checkStreamTokenValid(const std::optional<std::string>& connectionId, const std::string& token) const;

    std::string mountFuse(const std::optional<std::string>& connectionId,
                          const std::optional<std::string>& filePath) const;
    // Runs under the default policy of the destination's kind with the caller's sleep times.
    std::string createPortal(const std::optional<std::string>& connectionId, const std::string& imagePath,
                             const std::string& fsType, uint64_t offset, uint64_t length, std::list<uint64_t> volumeIds,
                             uint64_t timeout, uint64_t fixedCapacity, orvik::GetSleepTimeFunc sleepTimeFunc) const;
    void deletePortal(const std::optional<std::string>& connectionId, const std::string& portalId) const;

    uint64_t prepareInstantRestore(const std::list<std::pair<std::string, std::string>>& restorePairs) const;
    float getPrepareInstantRestoreProgress(uint64_t jobId) const;
    void stopPrepareInstantRestore(uint64_t jobId) const;

    void stopAllJobs() const;
    bool isJobRunning() const;

    void stopRestoreProcess() const;
    void stopConnectionRestoreProcess(const std::string& connectionId) const;
    void stopAllRestoreProcess() const;

protected:
    void _requireToken() const;

    std::unique_ptr<RestoreApiWrapper> _apiWrapper;
};

} // namespace DedupAgent::Grpc
