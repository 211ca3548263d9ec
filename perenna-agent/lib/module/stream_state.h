// The state one backup stream's stages share: its credentials and key, its working directory, what
// the backup server said at connection, its progress and, when deduplication runs on the agent, the
// handles of the local cache repository.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "orvik/resource_context/dedup_resource_context.h"
#include "orvik/target_info.h"
#include "zelmdedup-agent/backup/crypto_key_wrap.h"
#include "zelmdedup-agent/backup/progress.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-agent/rebuild/agent_action.h"
#include "zelmdedup-engine/commit_info/commit_item.h"
#include "zelmdedup-engine/parallel/performance_records.h"
#include "zelmdedup-engine/repository/sample_index.h"

namespace orvik {
class RateLimiter;
class RetryPolicy;
} // namespace orvik

namespace DedupEngine {
class ExtentRefWrite;
class PoolControl;
class RepositoryAgent;
class ChunkMapRead;
} // namespace DedupEngine

namespace DedupAgent {

class EngineState;

// One stream's session thread drives it while its stage threads read it; the counters they share are atomic.
class StreamState {
public:
    using CreateStreamReturnType = Grpc::BackupApi::CreateStreamReturnType;
    using OpenFile_Response = Grpc::BackupApi::OpenFile_Response;

    static constexpr uint32_t StreamIdWaitSeconds = 120;
    static constexpr int StreamIdRetryMilliseconds = 500;

    // Connects the stream; for a suspended agent stream also resumes its cache repository.
    StreamState(EngineState& es, const orvik::AuthInfo& auth, CryptoKeyWrapPtr&& cryptoKeyWrap);
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;
    ~StreamState();

    const EngineState& ES() const { return _es; }
    EngineState& mutableES() const { return _es; }
    const orvik::AuthInfo& auth() const { return _auth; }
    const orvik::Path& getRepoRoot() const { return _streamRepoRoot; }
    uint8_t getStreamID() const { return _streamID; }
    uint64_t getSequenceID() const { return _seqID; }
    // A stream that continues a suspended one reuses its sequence id: the buckets it writes, none
    // of which anything committed refers to, may already lie on the server from a predecessor that
    // died before its write updates were answered, and are stored over those copies.
    bool overwritesBuckets() const { return _resumed; }
    uint64_t getSessID() const { return _sessID; }
    uint64_t getSwiftThreadCount() const { return _swiftThreadCount; }
    const std::optional<uint64_t>& getConnectionConfigId() const { return _connectionConfigId; }
    const std::optional<orvik::TargetInfo>& getTargetInfo() const { return _targetInfo; }
    uint64_t getAvailBukID() const { return _availBukID.load(); }
    void setAvailBukID(uint64_t id) { _availBukID.store(id); }
    uint64_t getServerCommitBukID() const { return _serverCommitBukID.load(); }
    uint64_t getUploadOffset() const { return _uploadOffset.load(); }
    void setUploadOffset(uint64_t offset) { _uploadOffset.store(offset); }
    const std::shared_ptr<DedupEngine::PoolControl>& getPoolCtrl() const { return _pPoolCtrl; }
    const std::shared_ptr<orvik::RateLimiter>& getRateLimiter() const { return _pRateLimiter; }
    const Parallel::PerformanceWriterPtr& getSpeedWriter() const { return _speedWriter; }
    const DedupEngine::Aes256CryptoKey* getPlainCryptoKey() const;
    const DedupEngine::EncryptedCryptoKey* getEncryptedCryptoKey() const;
    std::optional<uint64_t> getCryptoKeyId() const;
    Backup::StreamProgress& progress() { return progress_; }
    std::string str() const { return "(id: " + std::to_string(_streamID) + ")"; }

    std::shared_ptr<orvik::RetryPolicy> getRetryPolicy() const;
    const orvik::DedupResourceContext& getDedupResourceContext() const;
    uint32_t getSampleRate() const;
    DedupEngine::SampleIndexRead getSampleIndexRead() const;
    void addExtentRefCount(const DedupEngine::ChunkMapRead& chunkMap);
    void addSample(uint32_t sampleRate, DedupEngine::SampleCandidateList& samples);

    void addCommitItem(const orvik::Path& path);
    const DedupEngine::CommitSet& commitItems() const { return _commitItemSet; }
    void addOpenedFile(uint64_t fileId);
    const std::set<uint64_t>& cachedFileIds() const { return _cachedFileIds; }
    void initializeCache();
    bool isLastVersionDedupDataExist(const OpenFile_Response& response) const;
    void setServerCommitBukID(uint64_t bukId, bool checkBeforeCommit);

    // Writes the commit file of what the stream added since the last checkpoint.
    void flush();
    // Applies the commit file once the server has committed the stream.
    void checkpoint();
    void clearWorkingFile();

    void autoResume();
    void prepareWrite(const std::optional<uint64_t>& suspendFid);
    // Waits without holding the registry's lock; fails after `timeoutSeconds`.
    void insertOrWaitForStreamIdRelease(uint8_t streamId, uint32_t timeoutSeconds, EngineState& es);

private:
    bool _isAgentSource() const;
    CreateStreamReturnType _connect();
    void _agentResume(const CreateStreamReturnType& record);
    void _takeOverFlushedCommit(const DedupEngine::RepositoryAgent& repo, const CreateStreamReturnType& record);
    DedupEngine::CommitSet _agentResumeCheckpoint(const CreateStreamReturnType& record);
    void _doAgentAction(AgentAction action, const std::optional<uint64_t>& suspendFid);

    EngineState& _es;
    const orvik::AuthInfo _auth;
    const orvik::Path _streamRepoRoot;
    uint8_t _streamID = 0;
    uint64_t _seqID = 0;
    bool _resumed = false;
    std::atomic<uint64_t> _serverCommitBukID{0};
    std::atomic<uint64_t> _availBukID{0};
    std::atomic<uint64_t> _uploadOffset{0};
    Backup::StreamProgress progress_;
    uint64_t _sessID = 0;
    uint64_t _swiftThreadCount = 4;
    CryptoKeyWrapPtr _pCryptoKeyWrap;
    std::unique_ptr<orvik::DedupResourceContext> _context;
    std::optional<uint64_t> _connectionConfigId;
    std::shared_ptr<orvik::RateLimiter> _pRateLimiter;
    Parallel::PerformanceWriterPtr _speedWriter;
    std::shared_ptr<DedupEngine::PoolControl> _pPoolCtrl;
    std::unique_ptr<DedupEngine::ExtentRefWrite> _pExtentRefWrite;
    std::unique_ptr<DedupEngine::SampleIndex> _pSampleIndex;
    std::unique_ptr<DedupEngine::SampleIndexWrite> _pSampleIndexWrite;
    DedupEngine::CommitSet _commitItemSet;
    std::optional<orvik::TargetInfo> _targetInfo;
    std::set<uint64_t> _cachedFileIds;
};

} // namespace DedupAgent
