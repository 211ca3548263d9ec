/*
 * Indexes the chunks a stream has newly stored. A run writes each new fingerprint into the index
 * of the bucket being filled, sets some aside as samples and joins neighbouring chunks into
 * extents. Moving to another bucket flushes the previous index and hands its samples to the stream
 * state. The final flush closes what is still open and registers the written bucket files as
 * commit items, so it has to come before StreamState::flush, which saves and clears that list.
 */
#include "module/sampling.h"

#include <cstring>

#include "orvik/exception/throw.h"
#include "zelmdedup-engine/repository/bucket_index.h"
#include "zelmdedup-engine/repository/bucket_meta.h"
#include "zelmdedup-engine/repository/bucket_util.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/segment_info.h"

namespace DedupAgent {

namespace {

using DedupEngine::ChunkAddress;
using DedupEngine::ChunkType;
using DedupEngine::FIXED_CHUNK_LENGTH;
using orvik::exception::DedupEngine::DedupException;

// The mode every bucket of the agent's cache index records.
constexpr uint32_t IndexBucketMode =
    DedupEngine::BUCKET_MODE_COMPRESS | DedupEngine::BUCKET_MODE_ENCRYPT | DedupEngine::BUCKET_MODE_INPLACE_PARITY;

// Stops construction for a stream without a pool control. StreamState::prepareWrite creates one
// for agent-sourced repositories and returns early for other sources.
std::shared_ptr<const DedupEngine::PoolControl> poolControlOf(const StreamState& stream)
{
    if (!stream.getPoolCtrl()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid unset object");
    }
    return stream.getPoolCtrl();
}

// A bucket meta file this stream created must not be in the pool already: the commit would replace it.
void checkNotInPool(const orvik::Path& poolPath)
{
    if (poolPath.exists()) {
        ORVIK_THROW(DedupException, "path should not exists[%s]", poolPath.c_str());
    }
}

} // namespace

SamplingModule::SamplingModule(StreamState& streamState)
    : StateModule(ModuleType::SAMPLING, streamState), _pPoolControl(poolControlOf(streamState)),
      _pBucketMetaAppend(
          std::make_unique<DedupEngine::BucketMetaAppend>(streamState.getStreamID(), DedupEngine::UploadFunc())),
      _sampleRate(streamState.getSampleRate())
{}

SamplingModule::~SamplingModule() = default;

uint64_t SamplingModule::run(std::unique_ptr<Job>&& job, const funcPushJob&, Report&)
{
    std::unique_lock lock(_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        ORVIK_THROW(DedupException, "Bug: invalid workflow");
    }
    // Takes ownership, so the job is destroyed on leaving this call, whether it returns or throws.
    std::unique_ptr<Job> taken = std::move(job);
    const auto* updating = dynamic_cast<const UpdatingJob*>(taken.get());
    if (updating == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "wrong input job type");
    }
    uint64_t indexed = 0;
    for (const std::unique_ptr<ComposingJob>& composing : updating->refUploadingFiles()) {
        indexed += _run(*composing);
    }
    // Each indexed chunk counts as one full fixed length, so three chunks return 3 *
    // FIXED_CHUNK_LENGTH.
    return FIXED_CHUNK_LENGTH * indexed;
}

uint64_t SamplingModule::_run(const ComposingJob& job)
{
    uint64_t indexed = 0;
    for (const DedupEngine::SegmentInfo& segment : job) {
        switch (segment.getType()) {
        case ChunkType::Raw:
            ORVIK_THROW(DedupException, "invalid chunk type Raw");
        case ChunkType::New:
        case ChunkType::ShortDup:
        case ChunkType::ShortZero:
            // The counts must agree because _process writes one index entry per fingerprint but
            // books getNum() chunks in the extent.
            if (segment.getNum() != segment.getFingerprintSize()) {
                ORVIK_THROW(DedupException, "Invalid segmentInfo length[%lu] != fingerprint size[%zu]",
                            segment.getNum(), segment.getFingerprintSize());
            }
            _process(segment);
            indexed += segment.getNum();
            break;
        default:
            // Nothing new was stored for duplicates, zeros and holes.
            break;
        }
    }
    if (_pBucketIndexWrite && _pBucketIndexWrite->isFull()) {
        _flushIndex();
    }
    return indexed;
}

void SamplingModule::_process(const DedupEngine::SegmentInfo& segment)
{
    const ChunkAddress& first = segment.getAddress();
    if (first.getStreamID() != _SS().getStreamID()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Inconsistent stream segment[%u] != current[%u]",
                    static_cast<unsigned>(first.getStreamID()), static_cast<unsigned>(_SS().getStreamID()));
    }
    const uint64_t bucketId = first.getBucketID();
    // While an index is open, buckets may only go up, because the index of a lower one has already
    // been flushed and dropped. With bucket 9 open, 9 continues, 10 switches and 8 throws.
    if (_pBucketIndexWrite && bucketId < _pBucketIndexWrite->getBukID()) {
        ORVIK_THROW(orvik::exception::InvalidRequest, "Shouldn't write Bucket backward [%lu] > [%lu]",
                    _pBucketIndexWrite->getBukID(), bucketId);
    }
    if (!_pBucketIndexWrite || bucketId != _pBucketIndexWrite->getBukID()) {
        _flushIndex();
        _resetIndex(bucketId);
    }

    ChunkAddress expected = first;
    for (const DedupEngine::Fingerprint& fingerprint : segment.refFingerprint()) {
        const uint64_t n = _chunkCount++;
        // The choice rests on the running count and the rate, not on the fingerprint's content.
        const bool sampled = DedupEngine::SampleIndexWrite::IsSampleCandidate(_sampleRate, n);
        const char* bytes = reinterpret_cast<const char*>(fingerprint.data());
        const ChunkAddress written = _pBucketIndexWrite->write(bytes, sampled);
        // The index gives out the address itself, so a gap or a reordering shows up here. If its
        // next address is chunk 4 while the segment claims chunk 5, the call throws.
        if (written != expected) {
            ORVIK_THROW(DedupException, "chunk address not match addressed segment[%s] != index write[%s]",
                        expected.str().c_str(), written.str().c_str());
        }
        if (sampled) {
            // The key keeps just the leading sizeof(_stKey) bytes of the fingerprint.
            DedupEngine::SampleKey key;
            std::memcpy(key._stKey, bytes, sizeof(key._stKey));
            _sampleCandidates.emplace_back(key, written);
        }
        expected.advance(1, true);
    }

    // The index took every chunk in this bucket, so the count fits a bucket's chunk index.
    const auto count = static_cast<uint16_t>(segment.getNum());
    // A segment that continues the open extent lengthens it. Otherwise the extent is handed to the
    // stream state and a new one starts at this segment.
    if (!_chunkMapWrite.tryExpandMap(segment.getOffset(), first, count)) {
        _flushExtentRef();
        _chunkMapWrite.resetMap(segment.getOffset(), first, count);
    }
}

void SamplingModule::_flushIndex()
{
    // No open index means no pending samples either, since _process gathers them only while one is
    // open.
    if (!_pBucketIndexWrite) {
        return;
    }
    _pBucketIndexWrite->flush(*_pPoolControl, *_pBucketMetaAppend);
    _pBucketIndexWrite.reset();
    // The samples go out with the rate they were picked at. Only then is the rate read again, so
    // that the next bucket follows whatever the sample index holds after taking them.
    _SS().addSample(_sampleRate, _sampleCandidates);
    _sampleRate = _SS().getSampleRate();
    _sampleCandidates.clear();
}

void SamplingModule::_resetIndex(uint64_t bucketId)
{
    _pBucketIndexWrite = std::make_unique<DedupEngine::BucketIndexWrite>(
        _SS().getSessID(), _SS().getStreamID(), bucketId, _SS().getSequenceID(), IndexBucketMode, false);
}

void SamplingModule::_flushExtentRef()
{
    // The map is empty before the first segment and after each hand-over, and an empty extent is
    // not recorded.
    if (_chunkMapWrite.getLength() == 0) {
        return;
    }
    _SS().addExtentRefCount(_chunkMapWrite.convert());
    _chunkMapWrite.clear();
}

void SamplingModule::flush(const funcPushJob&)
{
    std::unique_lock lock(_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        ORVIK_THROW(DedupException, "flush() can not run with run() concurrently.");
    }
    // The bucket metadata has to receive the last index before _registerCommitItems asks it which
    // files were written.
    _flushIndex();
    _flushExtentRef();
    _registerCommitItems();
}

void SamplingModule::_registerCommitItems()
{
    const DedupEngine::RepositoryAgent& repo = _ES().repo();
    const orvik::Path pool = repo.getPoolPath();
    const orvik::Path poolWrite = repo.getPoolWritePath();
    // Groups changed in place in the pool need no commit item.
    const auto [infoModified, infoCreated, fingerprintModified, fingerprintCreated] = _pBucketMetaAppend->flush();
    for (const DedupEngine::GroupID& group : infoCreated) {
        checkNotInPool(DedupEngine::getBucketInfoPath(pool, group));
        _SS().addCommitItem(DedupEngine::getBucketInfoPath(poolWrite, group));
    }
    // A modified segment may already have a file in the pool, so checkNotInPool is not applied to
    // it.
    for (const DedupEngine::GroupSegID& segment : fingerprintModified) {
        _SS().addCommitItem(DedupEngine::getFingerprintPath(poolWrite, segment));
    }
    for (const DedupEngine::GroupSegID& segment : fingerprintCreated) {
        checkNotInPool(DedupEngine::getFingerprintPath(pool, segment));
        _SS().addCommitItem(DedupEngine::getFingerprintPath(poolWrite, segment));
    }
}

} // namespace DedupAgent
