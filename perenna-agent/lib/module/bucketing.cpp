#include "module/bucketing.h"

#include "orvik/exception/throw.h"
#include "orvik/grpc/repo_api.h"
#include "orvik/logger.h"
#include "orvik/utility"
#include "zelmdedup-engine/repository/bucket_util.h"
#include "zelmdedup-engine/repository/bucket_writer.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent {

namespace {

using DedupEngine::ChunkType;
using orvik::exception::DedupEngine::DedupException;

uint32_t bucketFileModeOf(const EngineState& es)
{
    uint32_t mode = 0;
    if (es.hasCap(EngineState::CAP_COMPRESS)) {
        mode |= DedupEngine::BUCKET_MODE_COMPRESS;
    }
    if (es.hasCap(EngineState::CAP_ERR_CORRECT)) {
        mode |= DedupEngine::BUCKET_MODE_CHUNK_CRC;
    }
    if (es.hasCap(EngineState::CAP_LOGIC_LOCALITY)) {
        mode |= DedupEngine::BUCKET_MODE_LOGIC_LOCALITY;
    }
    if (es.hasCap(EngineState::CAP_ENCRYPT)) {
        mode |= DedupEngine::BUCKET_MODE_VAULT_ENCRYPT;
    }
    return mode;
}

// Whether the segment may be composed once bucket `bucketId` of stream `streamId` is closed.
bool isComposable(const DedupEngine::SegmentInfo& segment, uint8_t streamId, uint64_t bucketId)
{
    switch (segment.getType()) {
    case ChunkType::Raw:
        ORVIK_THROW(DedupException, "Invalid chunk type[%u]", static_cast<unsigned>(segment.getType()));
    case ChunkType::New:
    case ChunkType::ShortDup:
    case ChunkType::ShortZero: {
        const DedupEngine::ChunkAddress& addr = segment.getAddress();
        return addr.getStreamID() != streamId || addr.getBucketID() <= bucketId;
    }
    default:
        return true;
    }
}

} // namespace

BucketWriterResource make_bucket_writer_resource(const orvik::AuthInfo& auth)
{
    switch (auth.getAuthType()) {
    case orvik::AuthInfo::None:
        ORVIK_THROW(orvik::exception::InvalidArgument, "Error: wrong destination type");
    case orvik::AuthInfo::Local: {
        const std::string account = Grpc::RepoApi(auth, nullptr).getActiveAccount();
        ORVIK_LOG_INFO("activeAccount[%s]", account.c_str());
        // The account id comes from the server: getServerRepoRoot keeps it one plain name below the data volume.
        return orvik::getServerRepoRoot(account).join("@data").join("@data_write").join("Pool");
    }
    default:
        return std::monostate();
    }
}

BucketingModule::BucketingModule(StreamState& streamState)
    : StateModule(ModuleType::BUCKETING, streamState), _bucketFileMode(bucketFileModeOf(streamState.ES())),
      _bucketWriterResource(make_bucket_writer_resource(streamState.auth()))
{}

BucketingModule::~BucketingModule() = default;

uint64_t BucketingModule::run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report&)
{
    std::unique_ptr<Job> taken = std::move(job);
    auto* addressed = dynamic_cast<AddressedJob*>(taken.get());
    if (addressed == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Error: wrong input job type");
    }
    return _run(*addressed, emit);
}

uint64_t BucketingModule::_run(AddressedJob& job, const funcPushJob& emit)
{
    _addBuffer(job.opFile, job.getEOFSize(), job.popSegmentList());
    uint64_t done = 0;
    if (std::unique_ptr<BucketingJob> bucketing = job.popBucketingJob()) {
        for (AddressedChunk& chunk : *bucketing) {
            if (!chunk.chunk.empty()) {
                done += chunk.chunk.size();
            }
            const uint8_t streamId = chunk.addr.getStreamID();
            const uint64_t bucketId = chunk.addr.getBucketID();
            if (!_pBuk || _pBuk->getAddrID() != chunk.addr.getAddrID()) {
                _resetBucket(streamId, bucketId, emit);
            }
            const uint16_t index = _pBuk->writeBuf(chunk.compressType, std::move(chunk.chunk));
            if (index != chunk.addr.getChunkIdx()) {
                ORVIK_THROW(DedupException, "Address not match[%s][%lu]", chunk.addr.str().c_str(), _pBuk->getAddrID());
            }
        }
        if (_pBuk && bucketing->availableId() && *bucketing->availableId() != _pBuk->getBukID()) {
            _flushBucket(emit);
        }
    }
    if (!_pBuk) {
        _flushJob(std::nullopt, emit);
    }
    return done;
}

void BucketingModule::_addBuffer(const OpenedFilePtr& opFile, int64_t EOFSize, SegmentList&& segList)
{
    if (!_segStore.empty()) {
        SegmentBuffer& last = _segStore.back();
        if (last.opFile == opFile) {
            last.segList.splice(last.segList.end(), segList);
            last.EOFSize = EOFSize;
            return;
        }
        if (last.EOFSize == -1) {
            ORVIK_THROW(DedupException, "change opened file without EOFSize");
        }
    }
    _segStore.push_back(SegmentBuffer{opFile, EOFSize, std::move(segList)});
}

std::unique_ptr<DedupEngine::BucketWriter> BucketingModule::_getBucketWriter(uint8_t streamId, uint64_t bucketId) const
{
    if (std::holds_alternative<std::monostate>(_bucketWriterResource)) {
        return std::make_unique<DedupEngine::ChunkCollectorBucketWriter>();
    }
    if (const auto* pool = std::get_if<orvik::Path>(&_bucketWriterResource)) {
        return std::make_unique<DedupEngine::FileBucketWriter>(*pool, streamId, bucketId, _SS().getSequenceID());
    }
    ORVIK_THROW(DedupException, "Invalid bucket writer resource");
}

void BucketingModule::_resetBucket(uint8_t streamId, uint64_t bucketId, const funcPushJob& emit)
{
    if (streamId != _SS().getStreamID()) {
        ORVIK_THROW(DedupException, "Invalid workflow[%u][%u]", static_cast<unsigned>(_SS().getStreamID()),
                    static_cast<unsigned>(streamId));
    }
    _flushBucket(emit);
    _pBuk = std::make_unique<DedupEngine::BucketFileWrite>(streamId, bucketId, _bucketFileMode, _SS().getCryptoKeyId(),
                                                           _getBucketWriter(streamId, bucketId));
}

void BucketingModule::_flushBucket(const funcPushJob& emit)
{
    if (!_pBuk) {
        return;
    }
    const auto [chunks, bytes] = _pBuk->flush();
    if (uint64_t{bytes} > uint64_t{chunks} * DedupEngine::FIXED_CHUNK_LENGTH) {
        ORVIK_THROW(DedupException, "Invalid chunk size[%u][%u]", static_cast<unsigned>(chunks),
                    static_cast<unsigned>(bytes));
    }
    _flushJob(_pBuk->getBukID(), emit);
}

void BucketingModule::_flushJob(std::optional<uint64_t> bucketId, const funcPushJob& emit)
{
    ComposingJobs composed;
    for (auto entry = _segStore.begin(); entry != _segStore.end();) {
        SegmentList taken;
        auto stop = entry->segList.begin();
        while (stop != entry->segList.end() && (!bucketId || isComposable(*stop, _SS().getStreamID(), *bucketId))) {
            ++stop;
        }
        taken.splice(taken.end(), entry->segList, entry->segList.begin(), stop);
        if (taken.empty() && entry->EOFSize == -1) {
            break;
        }
        const bool complete = entry->segList.empty() && entry->EOFSize != -1;
        if (taken.empty() && !complete) {
            break;
        }
        composed.push_back(
            std::make_unique<ComposingJob>(entry->opFile, complete ? entry->EOFSize : -1, std::move(taken)));
        if (!complete) {
            break;
        }
        entry = _segStore.erase(entry);
    }
    // A closed bucket goes on even when it completes no file yet: it is finished and must be stored.
    if (composed.empty() && !_pBuk) {
        return;
    }
    std::unique_ptr<Job> out =
        std::make_unique<UploadingJob>(_uploadJobSeqId++, bucketId, std::move(composed), std::move(_pBuk));
    emit(out, -1);
}

void BucketingModule::flush(const funcPushJob& emit)
{
    _flushBucket(emit);
    _flushJob(std::nullopt, emit);
}

void BucketingModule::prepareResume()
{
    for (const SegmentBuffer& entry : _segStore) {
        if (!entry.segList.empty()) {
            ORVIK_THROW(DedupException, "segment list is not empty, cannot resume");
        }
    }
    if (_pBuk) {
        ORVIK_THROW(DedupException, "bucket is not empty, cannot resume");
    }
}

} // namespace DedupAgent
