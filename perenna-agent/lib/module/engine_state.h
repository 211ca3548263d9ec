// What all streams of one worker share: the repository they back up into, its capabilities, the
// stream-id registry, the first fatal error and, for repository copies, the translation table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "orvik/repo_type/repo_type.h"
#include "orvik/threads/annotated_mutex.h"
#include "orvik/threads/read_write_condition.h"
#include "zelmdedup-agent/copy/bucket_extent_set_query_cache.h"
#include "zelmdedup-agent/copy/chunk_address_translation_table.h"
#include "zelmdedup-engine/module/module.h"
#include "zelmdedup-engine/parallel/exception_preserve.h"
#include "zelmdedup-engine/parallel/performance_records.h"
#include "zelmdedup-engine/repository/repo_info/repo_info.h"
#include "zelmdedup-engine/repository/repository_agent.h"

namespace DedupAgent {

using AgentRepoInfo = DedupEngine::RepoInfo<orvik::AgentRepoType>;

// Shared by the threads of every stream: all calls may run concurrently, except releaseBeforeExit, which
// runs once the streams are gone.
class EngineState {
public:
    static constexpr uint64_t CAP_COMPRESS = 1;
    static constexpr uint64_t CAP_CHUNK_CRC = 2;
    static constexpr uint64_t CAP_ERR_CORRECT = 4;
    static constexpr uint64_t CAP_ENCRYPT = 20;
    static constexpr uint64_t CAP_LOGIC_LOCALITY = 32;
    static constexpr const char* StreamTempPrefix = "@stream_temp_";

    EngineState(const orvik::Path& root, StreamOperationMode mode, orvik::AuthInfo::AuthType authType,
                const std::function<void(bool)>& notifyAllSessionsToStop);
    EngineState(const EngineState&) = delete;
    EngineState& operator=(const EngineState&) = delete;
    ~EngineState();

    const DedupEngine::RepositoryAgent& repo() const { return _repo; }
    const AgentRepoInfo& agentRepoInfo() const { return _agentRepoInfo; }
    bool isSingleStream() const { return _mode.isSingleStream; }
    const std::optional<DedupEngine::EncryptKeyInfo>& dataKeyInfo() const { return _agentRepoInfo.getEncryptKeyInfo(); }
    bool hasCap(uint64_t bits) const { return (_cap & bits) == bits; }
    StreamOperationMode getStreamOperationMode() const { return _mode; }
    BackupFileMode getBackupFileMode() const { return _mode.backupMode; }

    Parallel::PerformanceWriterPtr allocSpeedWriter(uint8_t streamId);
    void releaseBeforeExit();
    uint64_t getElapseMilliSeconds() const;

    std::shared_ptr<Copy::BucketExtentSetQueryCache> getBucketExtentQueryCache() const;
    // Every stream flush starts here.
    void commitStream();

    // False when another owner holds the id; an owner holds at most one id.
    bool addStreamId(uint8_t id, const void* owner);
    void removeStreamId(uint8_t id);

    // All streams of a repository copy must share the id of the first; a mismatch is fatal.
    void checkConsistency(uint64_t id);

    // The first error wins; the stop callback runs once.
    void setGlobalFatalError(Parallel::ExceptionPtr eptr);
    void throwIfInGlobalFatalError() const;

    void lockForCattCheckpoint();
    void unlockCattCheckpoint();
    template <typename Fn> void processCattWithoutLock(Fn&& fn)
    {
        if (catt_) {
            fn(*catt_);
        }
    }
    template <typename Fn> void processCattWithStreamLock(Fn&& fn)
    {
        if (catt_) {
            orvik::ReadConditionGuard guard(cattLock_);
            fn(*catt_);
        }
    }

private:
    DedupEngine::RepositoryAgent _repo;
    const StreamOperationMode _mode;
    uint64_t _cap = 0;
    const AgentRepoInfo _agentRepoInfo;
    std::unique_ptr<Parallel::PerformanceWriterAllocator> _speedWriterAlloc;
    std::shared_ptr<Copy::ChunkAddressTranslationTable> catt_;
    orvik::ReadWriteCondition cattLock_;
    std::shared_ptr<Copy::BucketExtentSetQueryCache> _bucketExtentSetQueryCache;
    std::once_flag initConsistencyIdFlag_;
    std::optional<uint64_t> consistencyId_;
    // Guards the first fatal error.
    mutable orvik::threads::Mutex _eptrLock;
    Parallel::ExceptionPtr _eptr ORVIK_GUARDED_BY(_eptrLock);
    const std::function<void(bool)> _notifyAllSessionsToStop;
    const std::chrono::steady_clock::time_point _startTime;
    // Guards the stream-id registry.
    orvik::threads::Mutex _streamIdMapLock;
    std::map<uint8_t, const void*> _streamIdMap ORVIK_GUARDED_BY(_streamIdMapLock);
};

} // namespace DedupAgent
