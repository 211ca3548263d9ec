#include "zelmdedup-agent/suspend_resume/checkpoint_resumer.h"

#include <cstring>

#include "orvik/dir_util.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/unix_io.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "suspend_resume/local_meta_read.h"
#include "suspend_resume/suspend_meta_reader_chain.h"
#include "zelmdedup-engine/repository/bucket_meta.h"
#include "zelmdedup-engine/repository/commit_bucket_id_file.h"
#include "zelmdedup-engine/repository/fingerprint_read.h"
#include "zelmdedup-engine/repository/repo_cached_files.h"
#include "zelmdedup-engine/repository/sample_index_file.h"
#include "zelmdedup-engine/repository/trash_bin.h"
#include "zelmdedup-engine/util/file_util.h"

namespace DedupAgent {

namespace {

constexpr const char* WorkingFolderName = "resume_checkpoint";
constexpr const char* TempFolderPrefix = "temp";

orvik::Path joined(const orvik::Path& dir, const char* name)
{
    orvik::Path path(dir);
    return path.join(name);
}

// The working folder is emptied at every construction: a resume that crashed leaves its files there.
orvik::Path prepareTempFolderTemplate(const DedupEngine::PoolControl& poolControl)
{
    const orvik::Path& indexPoolWrite = poolControl.getIndexPoolWritePath();
    const orvik::Path working = joined(indexPoolWrite, WorkingFolderName);
    DedupEngine::moveToTrashBin(working, true, 0, joined(indexPoolWrite, DedupEngine::Repository::Trashbin), "");
    return joined(orvik::mkdirRecursive(indexPoolWrite, WorkingFolderName), TempFolderPrefix);
}

DedupEngine::PoolControl resumePoolControl(const DedupEngine::PoolControl& poolControl, const orvik::Path& indexWrite)
{
    return {poolControl.getPoolPath(),  poolControl.getPoolWrite(),  poolControl.getIndexPoolPath(), indexWrite,
            poolControl.getSessionID(), poolControl.getCommitIDArr()};
}

} // namespace

CheckpointResumer::CheckpointResumer(const DedupEngine::Repository& repository,
                                     const DedupEngine::PoolControl& poolControl,
                                     const std::shared_ptr<DedupEngine::IoHelper>& ioHelper)
    : _tempWriteFolder(prepareTempFolderTemplate(poolControl)), _repository(repository), _poolControl(poolControl),
      _poolControlResume(resumePoolControl(poolControl, _tempWriteFolder.getPath())),
      _sampleIndex(repository.getDataPath(), DedupEngine::SampleIndex::AGENT_MAX_HASH_NUM),
      _sampleIndexWrite(_sampleIndex),
      _extentRefWrite(poolControl.getIndexPoolPath(), poolControl.getIndexPoolWritePath(), false), _ioHelper(ioHelper)
{
    ORVIK_LOG_INFO("resume checkpoint temp writing folder: %s", _tempWriteFolder.getPath().c_str());
}

CheckpointResumer::~CheckpointResumer() = default;

DedupEngine::CommitSet CheckpointResumer::resume(const std::optional<DedupEngine::CommitIdRange>& commitIdRange,
                                                 uint64_t suspendFid)
{
    if (commitIdRange && _resumeWrite(*commitIdRange)) {
        _flush();
        _addCommitItem(_resumeCommitBucketIdFile(*commitIdRange));
    }
    _addCommitItem(_resumeRepoCachedFiles(suspendFid));
    // The moves and writes above are not synced one by one; the caller commits right after.
    const orvik::ScopedDir writeArea(_repository.getDataWritePath());
    if (orvik::os::syncfs(writeArea.getFd()) != 0) {
        ORVIK_THROW_ERRNO("failed to syncfs[%s]", writeArea.getPath().c_str());
    }
    return _commitItems;
}

bool CheckpointResumer::_resumeWrite(const DedupEngine::CommitIdRange& range)
{
    auto [streamId, startBukId] = range.getStartStreamAndBucketId();
    const uint64_t endBukId = range.getEndStreamAndBucketId().second;
    const uint64_t committed = _poolControl.getCommitID(streamId);
    if (endBukId < committed) {
        return false;
    }
    startBukId = std::max(startBukId, committed);
    _pSuspendMetaReader = std::make_unique<SuspendMetaReaderChain>(_ioHelper, streamId, reader_factory());
    _extentRefWrite.begin(streamId);
    std::optional<LocalMetaRead> localMetaRead;
    for (uint64_t bukId = startBukId; bukId <= endBukId; ++bukId) {
        // Each group is probed with its own first bucket of the walk.
        if (bukId == startBukId || bukId % DedupEngine::GROUP_BUCKET_NUM == 0) {
            _prepareGroupReadWrite(localMetaRead, DedupEngine::GroupID(streamId, bukId), bukId);
        }
        _writeBucket(localMetaRead, streamId, bukId);
    }
    _extentRefWrite.end(streamId);
    return true;
}

void CheckpointResumer::_prepareGroupReadWrite(std::optional<LocalMetaRead>& localMetaRead,
                                               const DedupEngine::GroupID& groupId, uint64_t bukId)
{
    localMetaRead.emplace(groupId);
    if (localMetaRead->read(_poolControl, bukId)) {
        for (const orvik::Path& path : localMetaRead->collectUncommitFiles(_poolControl)) {
            _addCommitItem(path);
        }
        return;
    }
    localMetaRead.reset();
    // Only the group holding the commit point has committed buckets; its uncommitted appends go.
    if (!DedupEngine::isNewInfoGroup(_poolControl, groupId)) {
        const uint8_t streamId = groupId.getStreamID();
        DedupEngine::rollbackBucketMeta(_poolControl.getIndexPoolPath(), streamId, _poolControl.getCommitID(streamId));
    }
}

void CheckpointResumer::_writeBucket(std::optional<LocalMetaRead>& localMetaRead, uint8_t streamId, uint64_t bukId)
{
    const bool isLocal = localMetaRead.has_value();
    std::optional<BucketMetaResult> meta =
        isLocal ? localMetaRead->read(_poolControl, bukId) : _pSuspendMetaReader->read(_poolControl, bukId);
    if (!meta) {
        ORVIK_THROW(orvik::exception::Exception, "Cannot read meta for [%u][%lu], is local read[%d]",
                    unsigned{streamId}, bukId, isLocal ? 1 : 0);
    }
    auto& [mode, sessId, sampled, blockCrcs] = meta->infoResult;
    auto& [fingerprints, chunkNum] = meta->fingerprintResult;
    // A count of 0 would name the last extent of a full bucket below.
    if (chunkNum == 0) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "no chunk in bucket [%u][%lu]", unsigned{streamId}, bukId);
    }
    if (!isLocal) {
        if (!_pBucketMetaAppend) {
            _pBucketMetaAppend = std::make_unique<DedupEngine::BucketMetaAppend>(streamId, DedupEngine::UploadFunc());
        }
        _pBucketMetaAppend->append(_poolControlResume, bukId, mode, sessId, 0, chunkNum, fingerprints.get(), sampled);
    }
    const DedupEngine::BukExtentSet extents = _processBucketExtents(streamId, bukId, chunkNum);
    const DedupEngine::FingerprintLRUEntry entry(DedupEngine::ChunkAddress(streamId, bukId, 0).getAddrID(),
                                                 std::move(fingerprints), chunkNum,
                                                 DedupEngine::ChunkIndexMapping(extents), {});
    _collectSampleCandidates(entry);
}

DedupEngine::BukExtentSet CheckpointResumer::_processBucketExtents(uint8_t streamId, uint64_t bucketId,
                                                                   uint16_t chunkNum)
{
    const auto last = static_cast<uint8_t>(
        DedupEngine::ChunkAddress(streamId, bucketId, static_cast<uint16_t>(chunkNum - 1)).getChunkIdx() >> 5);
    DedupEngine::BukExtentSet extents;
    for (uint32_t extent = 0; extent <= last; ++extent) {
        extents.set(extent);
        _extentRefWrite.setExtent(
            streamId, DedupEngine::ExtentAddress(streamId, bucketId, static_cast<uint16_t>(extent)).exportData());
    }
    return extents;
}

void CheckpointResumer::_collectSampleCandidates(const DedupEngine::FingerprintLRUEntry& fingerprintRead)
{
    const uint32_t rate = _sampleIndex.refData().getSampleRate();
    DedupEngine::SampleCandidateList candidates;
    for (uint16_t rawIdx = 0; rawIdx < fingerprintRead.getChunkNum(); ++rawIdx) {
        if (DedupEngine::SampleIndexWrite::IsSampleCandidate(rate, _totalChunk)) {
            DedupEngine::SampleKey key;
            std::memcpy(key._stKey, fingerprintRead.getHashByRawIdx(rawIdx), DedupEngine::SAMPLE_HASH_LENGTH);
            candidates.emplace_back(key, fingerprintRead.getAddress(rawIdx));
        }
        ++_totalChunk;
    }
    _sampleIndexWrite.addSample(rate, candidates);
}

void CheckpointResumer::_flush()
{
    const orvik::Path& indexPoolWrite = _poolControl.getIndexPoolWritePath();
    if (_pBucketMetaAppend) {
        // Info files of groups with committed buckets were changed in place in the index pool.
        auto [infoModified, infoCreated, fingerprintModified, fingerprintCreated] = _pBucketMetaAppend->flush();
        fingerprintModified.merge(fingerprintCreated);
        const orvik::Path temp = _tempWriteFolder.getPath();
        for (const DedupEngine::GroupID& group : infoCreated) {
            const orvik::Path target = DedupEngine::prepareBucketInfoPath(indexPoolWrite, group);
            DedupEngine::forceRename(DedupEngine::getBucketInfoPath(temp, group), target);
            _addCommitItem(target);
        }
        for (const DedupEngine::GroupSegID& segment : fingerprintModified) {
            const orvik::Path target = DedupEngine::prepareFingerprintPath(indexPoolWrite, segment);
            DedupEngine::forceRename(DedupEngine::getFingerprintPath(temp, segment), target);
            _addCommitItem(target);
        }
    }
    // A worker killed in a checkpoint left its own tables of these groups in the write pool; the
    // tables rebuilt for the range from the committed counts replace them.
    for (const orvik::Path& path : _extentRefWrite.flush(false).getCommitFile(indexPoolWrite)) {
        _addCommitItem(path);
    }
    const orvik::Path sampleIndex = DedupEngine::getSamplePath(_repository.getDataWritePath());
    // Also the sample index a killed checkpoint left gives way to the one rebuilt from the committed index.
    if (sampleIndex.exists()) {
        sampleIndex.unlink();
    }
    _sampleIndex.refData().flush({}, _repository.getDataWritePath());
    _addCommitItem(sampleIndex);
}

orvik::Path CheckpointResumer::_resumeCommitBucketIdFile(const DedupEngine::CommitIdRange& range)
{
    const auto [streamId, endBukId] = range.getEndStreamAndBucketId();
    _poolControl.commit(streamId, endBukId + 1);
    const DedupEngine::CommitBucketIdFile file(_repository.getDataWritePath());
    file.save(_poolControl.getCommitIDArr());
    return file.getFilePath();
}

orvik::Path CheckpointResumer::_resumeRepoCachedFiles(uint64_t suspendFid)
{
    const DedupEngine::RepoCachedFiles written(_repository.getDataWritePath());
    std::set<uint64_t> fileIds = written.getFilePath().exists()
                                     ? written.load()
                                     : DedupEngine::RepoCachedFiles(_repository.getDataPath()).load();
    fileIds.insert(suspendFid);
    written.save(fileIds);
    return written.getFilePath();
}

void CheckpointResumer::_addCommitItem(const orvik::Path& path)
{
    _commitItems.emplace(DedupEngine::CommitType::Move, path);
}

} // namespace DedupAgent
