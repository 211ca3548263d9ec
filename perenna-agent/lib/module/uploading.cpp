/*
 * Stores finished buckets in the repository and turns each uploading job into an updating job that
 * carries the number of bytes stored. UploadingModule::run gathers the stream's settings with
 * _target and calls upload_bucket, which picks the road by destination kind: a Local bucket is
 * only checked, the cloud kinds get the whole image in one transfer, and the rest go block by
 * block over the data channel. Both sending roads keep their agents in thread-local ThreadAgents
 * lists, so threads share no list, and an agent is reused only for a target with an equal
 * AgentKey.
 */
#include "module/uploading.h"

#include <cinttypes>
#include <filesystem>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "orvik/api_retry/retry_policy.h"
#include "orvik/data_channel/data_channel_agent.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/profiling/interrupt_point.h"
#include "orvik/util/sequence_id.h"
#include "orvik/utility"
#include "zelmdedup-engine/meta/cloud_metadata.h"
#include "zelmdedup-engine/repository/bucket_writer.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent {

namespace {

using DedupEngine::ChunkCollectorBucketWriter;
using orvik::AuthInfo;
using orvik::exception::InvalidArgument;
using orvik::exception::DedupEngine::DedupException;

// Must agree with the kinds bucket_remote_path puts below @data/Pool; _target also uses it to
// decide whether to fetch the resource context.
bool isCloudKind(AuthInfo::AuthType kind)
{
    return kind == AuthInfo::VyreBackup || kind == AuthInfo::S3 || kind == AuthInfo::Azure;
}

// Everything an agent is bound to when it is made.
struct AgentKey {
    AuthInfo auth;
    // AuthInfo's equality leaves the ports out.
    std::string ports;
    uint8_t streamId = 0;
    // Compared by address, so two limiters with equal settings still make two keys.
    const orvik::RateLimiter* rateLimiter = nullptr;
    std::optional<orvik::DedupResourceContext> context;
    bool overwrite = false;

    // The colon keeps the ports apart: 1 and 23 give 1:23, while 12 and 3 give 12:3. The sequence
    // id is left out because it only goes into the remote path; no agent is made with it.
    explicit AgentKey(const BucketUploadTarget& target)
        : auth(target.auth), ports(target.auth.getGrpcPort() + ":" + target.auth.getDestinationInfo().dataChannelPort),
          streamId(target.streamId), rateLimiter(target.rateLimiter.get()), context(target.context),
          overwrite(target.overwrite)
    {}
    bool operator==(const AgentKey& other) const
    {
        return auth == other.auth && ports == other.ports && streamId == other.streamId &&
               rateLimiter == other.rateLimiter && context == other.context && overwrite == other.overwrite;
    }
};

// One thread's agents of one kind, the most recently used first. A thread uploads for a handful of
// streams at a time; beyond that the least recently used agent is closed and made again when needed.
template <typename Held> class ThreadAgents {
public:
    static constexpr size_t MaxAgents = 4;

    // The returned reference stays good until its entry is evicted, which takes at least MaxAgents
    // further calls with other keys, as list nodes do not move.
    template <typename Make> Held& get(const AgentKey& key, const Make& make)
    {
        for (auto entry = _agents.begin(); entry != _agents.end(); ++entry) {
            if (entry->first == key) {
                _agents.splice(_agents.begin(), _agents, entry);
                return _agents.front().second;
            }
        }
        // make runs before the list is touched, so if it throws, the list stays as it was. With
        // four agents held, a fifth key brings the list to five and the entry at the back is
        // destroyed.
        _agents.emplace_front(key, make());
        if (_agents.size() > MaxAgents) {
            _agents.pop_back();
        }
        return _agents.front().second;
    }

private:
    std::list<std::pair<AgentKey, Held>> _agents;
};

template <typename Writer> Writer& writerAs(DedupEngine::BucketWriter& writer)
{
    auto* typed = dynamic_cast<Writer*>(&writer);
    if (typed == nullptr) {
        ORVIK_THROW(DedupException, "invalid cast");
    }
    return *typed;
}

// Sends nothing: the bucket file must already be at its path. symlink_status does not follow
// links, so a symbolic link there is refused, and a failed status call also reports no regular
// file and ends in the same throw.
uint64_t confirmLocal(DedupEngine::BucketWriter& writer)
{
    const orvik::Path& path = writerAs<DedupEngine::FileBucketWriter>(writer).getBucketPath();
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path.str(), error))) {
        ORVIK_THROW(DedupException, "[%s] not exist", path.c_str());
    }
    ORVIK_LOG_INFO("AuthType::Local [%s] written", path.c_str());
    return writer.size();
}

uint64_t sendOverDataChannel(const BucketUploadTarget& target, const orvik::Path& remotePath,
                             DedupEngine::BucketWriter& writer)
{
    const ChunkCollectorBucketWriter& collected = writerAs<ChunkCollectorBucketWriter>(writer);
    // The rate limiter, the stream's retry policy and the overwrite flag are given to the agent
    // when it is made, so whatever selects them has to be part of the key.
    thread_local ThreadAgents<std::unique_ptr<orvik::DataChannelAgent>> agents;
    orvik::DataChannelAgent& agent = *agents.get(AgentKey(target), [&] {
        return std::make_unique<orvik::DataChannelAgent>(
            target.auth, target.rateLimiter,
            orvik::RetryPolicy::GetGrpcDefaultRetryPolicy(target.auth.getAuthType(), orvik::exponential_retry_seconds,
                                                          target.streamId),
            target.overwrite ? std::optional(std::map<std::string, std::string>{
                                   {orvik::DataChannelAgent::OverwriteMetadataKey, "true"}})
                             : std::nullopt);
    });
    ORVIK_LOG_INFO("UploadingModule: write file by data channel, remote path[%s]", remotePath.c_str());
    // A retried attempt calls the write function again: the whole bucket goes again from offset 0.
    agent.atomicWriteFile(remotePath, orvik::Grpc::DataChannel::RequestFileType::Bucket, [&] {
        uint64_t offset = 0;
        collected.forEachBlock(orvik::DataChannelAgent::WriteRequestChunkSize, [&](std::string&& block) {
            // Taken before the move, since a moved-from string no longer has a dependable length.
            const size_t length = block.size();
            agent.pwrite(std::move(block), offset);
            offset += length;
        });
    });
    return collected.size();
}

// Returns the size reported for the stored object, not the size that was collected.
uint64_t sendToCloud(const BucketUploadTarget& target, const orvik::Path& remotePath, DedupEngine::BucketWriter& writer,
                     uint32_t chunkCount)
{
    const ChunkCollectorBucketWriter& collected = writerAs<ChunkCollectorBucketWriter>(writer);
    if (!target.context) {
        ORVIK_THROW(DedupException, "DedupResourceContext is not initialized");
    }
    ORVIK_LOG_INFO("UploadingModule: remote path[%s], remote addr[%s]", remotePath.c_str(),
                   target.auth.getDestAddress().c_str());
    std::string image;
    // Asking for blocks of the full size yields the bucket as one string, which the transfer then
    // takes over by move.
    collected.forEachBlock(collected.size(), [&](std::string&& block) { image = std::move(block); });
    const DedupEngine::Remote::PCloudTransfer transfer =
        UploadingModule::GetCloudTransfer(target.auth, *target.context, target.streamId);
    const orvik::FileInfo stored = transfer->sendFileWithChecksum(
        std::move(image), remotePath, DedupEngine::BucketMetaData::SetChunkCounts(chunkCount), target.rateLimiter);
    if (!stored.getSize()) {
        ORVIK_LOG_WARNING("Cannot get file size of [%s]", remotePath.c_str());
    }
    return stored.getSize().value();
}

} // namespace

// With sequence id 7, the relative path a/b becomes @data/Pool/a/b.7 for S3 and a/b.7 for Vault.
orvik::Path bucket_remote_path(AuthInfo::AuthType kind, const orvik::Path& relativePath, uint64_t sequenceId)
{
    switch (kind) {
    case AuthInfo::VyreBackup:
    case AuthInfo::S3:
    case AuthInfo::Azure:
        return orvik::SequenceIdUtility::concatSequenceId(orvik::Path("@data").join("Pool").join(relativePath.str()),
                                                          sequenceId);
    case AuthInfo::Local:
    case AuthInfo::Vault:
    case AuthInfo::Krt:
    case AuthInfo::PeerKrt:
        return orvik::SequenceIdUtility::concatSequenceId(relativePath, sequenceId);
    default:
        ORVIK_THROW(InvalidArgument, "Error: wrong destination type");
    }
}

uint64_t upload_bucket(const BucketUploadTarget& target, DedupEngine::BucketFileWrite& bucket)
{
    orvik::Util::InterruptPoint::setInterruptPoint("KasmereEnterpriseProxy_UploadingModule_Begin");
    const AuthInfo::AuthType kind = target.auth.getAuthType();
    // Built first, even for Local, so that an unsupported kind throws while the bucket still has
    // its writer.
    const orvik::Path remotePath = bucket_remote_path(kind, bucket.getRelativePath(), target.sequenceId);
    const uint32_t chunkCount = bucket.getChunkNum();
    const std::unique_ptr<DedupEngine::BucketWriter> writer = bucket.releaseBucketWriter();
    if (kind == AuthInfo::Local) {
        return confirmLocal(*writer);
    }
    if (isCloudKind(kind)) {
        return sendToCloud(target, remotePath, *writer, chunkCount);
    }
    // Vault, Krt and PeerKrt are left here; bucket_remote_path has already thrown for the kinds it
    // does not know.
    return sendOverDataChannel(target, remotePath, *writer);
}

UploadingModule::UploadingModule(StreamState& streamState) : StateModule(ModuleType::UPLOADING, streamState) {}

DedupEngine::Remote::PCloudTransfer
UploadingModule::GetCloudTransfer(const AuthInfo& auth, const orvik::DedupResourceContext& context, uint8_t streamId)
{
    thread_local ThreadAgents<DedupEngine::Remote::PCloudTransfer> transfers;
    // Sequence id, rate limiter and overwrite flag stay at their defaults, so they cannot split
    // the cache; sendToCloud hands the limiter over with each file instead.
    BucketUploadTarget target{auth, streamId, 0, nullptr, context};
    return transfers.get(AgentKey(target), [&] {
        auto transfer = std::make_shared<DedupEngine::Remote::CloudTransfer>(auth, context);
        ORVIK_LOG_DEBUG("[INFO] UploadingModule: allocate TA address[%p]", static_cast<void*>(transfer.get()));
        return transfer;
    });
}

BucketUploadTarget UploadingModule::_target() const
{
    const StreamState& stream = _SS();
    // Stays empty for the other kinds; sendToCloud refuses a target without it.
    std::optional<orvik::DedupResourceContext> context;
    if (isCloudKind(stream.auth().getAuthType())) {
        context = stream.getDedupResourceContext();
    }
    return {stream.auth(), stream.getStreamID(),      stream.getSequenceID(), stream.getRateLimiter(),
            context,       stream.overwritesBuckets()};
}

uint64_t UploadingModule::run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report&)
{
    std::unique_ptr<Job> taken = std::move(job);
    auto* uploading = dynamic_cast<UploadingJob*>(taken.get());
    if (uploading == nullptr) {
        ORVIK_THROW(InvalidArgument, "Error: wrong input job type");
    }
    uint64_t stored = 0;
    // A job without a bucket id still goes on, with 0 stored bytes, so that its file compositions
    // reach the next stage.
    if (uploading->getUploadBucketId()) {
        std::unique_ptr<DedupEngine::BucketFileWrite> bucket = uploading->popBucketFile();
        if (!bucket) {
            ORVIK_THROW(DedupException, "bucket file missing for bucket[%" PRIu64 "]", *uploading->getUploadBucketId());
        }
        stored = upload_bucket(_target(), *bucket);
    }
    std::unique_ptr<Job> out = std::make_unique<UpdatingJob>(uploading->seqID, stored, uploading->popUploadingFiles());
    emit(out, -1);
    return stored;
}

} // namespace DedupAgent
