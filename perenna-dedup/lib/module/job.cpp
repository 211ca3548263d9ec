/*
 * Implements the job objects that carry file content first as chunks, then as addressed segments,
 * then as a group to upload. A FileJob is either Data, with one list entry per chunk, or a compact
 * run described by offset and count. AddressedJob folds a chunk list into segments, ComposingJob
 * holds such segments for one file, and UploadingJob joins several ComposingJobs with the bucket
 * file they go with. Content must be added in ascending offset order, because end offsets are
 * taken from the last entry.
 */
#include "zelmdedup-engine/module/job.h"

#include <algorithm>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/utility"
#include "zelmdedup-engine/repository/bucket_file_write.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent {

using DedupEngine::ChunkInfo;
using DedupEngine::ChunkType;
using orvik::FIXED_CHUNK_LENGTH;
using orvik::exception::InvalidArgument;
using orvik::exception::DedupEngine::DedupException;

namespace {

unsigned typeValue(JobType type)
{
    return static_cast<unsigned>(type);
}

unsigned typeValue(ChunkType type)
{
    return static_cast<unsigned>(type);
}

// The chunks of a whole data job.
constexpr uint64_t WholeJobChunks = 4194304 / FIXED_CHUNK_LENGTH;

} // namespace

uint32_t FileJob::queueShare() const
{
    const uint64_t chunks = allocChunkNum();
    // Rounds up, then clamps, so even a job without chunks takes a share of 1. If WholeJobChunks
    // were 1024 and WholeQueueShare 16, 100 chunks would give (1600 + 1023) / 1024 = 2.
    const uint64_t share = (chunks * WholeQueueShare + WholeJobChunks - 1) / WholeJobChunks;
    return static_cast<uint32_t>(std::clamp<uint64_t>(share, 1, WholeQueueShare));
}

FileJob::FileJob(OpenedFilePtr opFile, JobType type, uint64_t seqID)
    : SequentialJob(seqID), opFile(std::move(opFile)), _type(type)
{}

FileJob::FileJob(OpenedFilePtr opFile, JobType type, uint64_t offset, uint64_t length)
    : SequentialJob(0), opFile(std::move(opFile)), _type(type), _offset(offset)
{
    if (type != JobType::Zero && type != JobType::Hole) {
        ORVIK_THROW(InvalidArgument, "Invalid JobType [%u] to use this constructor", typeValue(type));
    }
    // Goes through _addChunk so that alignment is checked and both _count and the space count are
    // set.
    _addChunk(type == JobType::Zero ? ChunkType::Zero : ChunkType::Hole, offset, length);
}

// Adopts the list as it is, without the per-chunk accounting of _appendEntry. _count is read from
// _chunkList, so that member has to be declared before _count.
FileJob::FileJob(OpenedFilePtr opFile, int64_t EOFSize, ChunkList&& chunks)
    : SequentialJob(0), opFile(std::move(opFile)), _EOFSize(EOFSize), _type(JobType::Data),
      _chunkList(std::move(chunks)), _count(_chunkList.size())
{}

FileJob::ChunkList::iterator FileJob::begin()
{
    if (_type != JobType::Data) {
        ORVIK_THROW(DedupException, "Invalid JobType[%u]", typeValue(_type));
    }
    return _chunkList.begin();
}

uint64_t FileJob::getOffset() const
{
    // A Data job keeps its offsets in the chunks, and convert resets _offset to 0, so the field
    // says nothing for that type.
    if (_type == JobType::Data) {
        ORVIK_THROW(DedupException, "Invalid JobType Data");
    }
    return _offset;
}

uint64_t FileJob::getEndOffset() const
{
    if (_type != JobType::Data) {
        return _offset + FIXED_CHUNK_LENGTH * _count;
    }
    if (!_chunkList.empty()) {
        return _chunkList.back().getOffset() + FIXED_CHUNK_LENGTH;
    }
    // A Data job may carry nothing but the end-of-file mark; its end is then the file size passed
    // through rightAlign.
    if (isEOF()) {
        return orvik::rightAlign(static_cast<uint64_t>(_EOFSize));
    }
    ORVIK_THROW(DedupException, "try to getEndOffset() from a Data FileJob without chunks and EOF size, [%s]",
                opFile->dstRelPath.c_str());
}

FileJob::ChunkList FileJob::exportChunk()
{
    if (_type != JobType::Data) {
        ORVIK_THROW(DedupException, "Invalid JobType[%u]", typeValue(_type));
    }
    // The count has to go with the chunks; the file and the EOF size stay with the job.
    _count = 0;
    return std::move(_chunkList);
}

FileJob::ChunkList FileJob::exportChunk(uint64_t n)
{
    if (_type != JobType::Data) {
        ORVIK_THROW(DedupException, "Invalid JobType[%u]", typeValue(_type));
    }
    // This check keeps the advance below within the list, given that _count equals the list's
    // length. With 10 chunks and n = 4, four nodes are spliced out without copying and _count
    // becomes 6.
    if (n >= _count) {
        return exportChunk();
    }
    ChunkList front;
    auto splitAt = _chunkList.begin();
    std::advance(splitAt, n);
    front.splice(front.end(), _chunkList, _chunkList.begin(), splitAt);
    _count -= n;
    return front;
}

void FileJob::convert()
{
    if (_type != JobType::Zero && _type != JobType::Hole) {
        ORVIK_THROW(InvalidArgument, "Invalid JobType [%u]", typeValue(_type));
    }
    // Read before _type is overwritten on the next line.
    const ChunkType entryType = _type == JobType::Zero ? ChunkType::Zero : ChunkType::Hole;
    _type = JobType::Data;
    for (uint64_t i = 0; i < _count; ++i) {
        // Entries go straight into the list because _count and the space count already include
        // them; _appendEntry would count them twice. For a run of 3 at _offset, the entries lie 0,
        // 1 and 2 chunk lengths after it.
        _chunkList.emplace_back(_offset + FIXED_CHUNK_LENGTH * i, entryType);
    }
    _offset = 0;
}

// Returns nullptr when the other job was absorbed, and otherwise hands it back untouched so the
// caller can go on with it as a separate job. Both jobs must be Data; a different file, or an EOF
// mark in both, prevents the merge.
std::unique_ptr<FileJob> FileJob::mergeFileJob(std::unique_ptr<FileJob> other)
{
    if (_type != JobType::Data || other->_type != JobType::Data) {
        ORVIK_THROW(DedupException, "try merge JobType[%u] into JobType[%u]. only JobType::Data is allowed to merge.",
                    typeValue(other->_type), typeValue(_type));
    }
    if (opFile->dstRelPath != other->opFile->dstRelPath || opFile->fileID != other->opFile->fileID) {
        return other;
    }
    if (isEOF() && other->isEOF()) {
        return other;
    }
    _EOFSize = other->_EOFSize;
    // Re-adding each chunk brings this job's count and space count up to date.
    for (ChunkInfo& entry : other->exportChunk()) {
        _addChunk(std::move(entry));
    }
    _defragment = _defragment || other->_defragment;
    return nullptr;
}

void FileJob::_addChunk(ChunkInfo&& entry)
{
    if (entry.getChunkSize() > FIXED_CHUNK_LENGTH) {
        ORVIK_THROW(InvalidArgument, "Invalid chunk[%zu]", entry.getChunkSize());
    }
    if (_type != JobType::Data) {
        ORVIK_THROW(InvalidArgument, "Invalid JobType[%u]", typeValue(_type));
    }
    _appendEntry(std::move(entry));
}

void FileJob::_addChunk(uint64_t offset, DedupEngine::Chunk&& data)
{
    // Raw data must fill a whole chunk, which is stricter than the ChunkInfo overload, where
    // shorter entries pass.
    const size_t size = data.empty() ? 0 : data.size();
    if (size != FIXED_CHUNK_LENGTH) {
        ORVIK_THROW(InvalidArgument, "Invalid chunk[%zu]", size);
    }
    if (!orvik::isAligned(offset)) {
        ORVIK_THROW(InvalidArgument, "Not aligned offset[%lu]", offset);
    }
    _addChunk(ChunkInfo(offset, data));
}

void FileJob::_addChunk(ChunkType type, uint64_t offset, uint64_t length)
{
    if (!orvik::isAligned(offset) || !orvik::isAligned(length)) {
        ORVIK_THROW(InvalidArgument, "Not aligned offset[%lu], leng[%lu]", offset, length);
    }
    // A Data job gets one entry per chunk of the range. Zero and Hole jobs leave the switch and
    // only extend their run, so they accept just their own chunk type; other job types throw.
    switch (_type) {
    case JobType::Data:
        for (uint64_t blockOffset = offset; blockOffset < offset + length; blockOffset += FIXED_CHUNK_LENGTH) {
            _appendEntry(ChunkInfo(blockOffset, type));
        }
        return;
    case JobType::Zero:
        if (type != ChunkType::Zero) {
            ORVIK_THROW(InvalidArgument, "Invalid ChunkType[%u] for JobZero", typeValue(type));
        }
        break;
    case JobType::Hole:
        if (type != ChunkType::Hole) {
            ORVIK_THROW(InvalidArgument, "Invalid JobType[%u] for JobHole", typeValue(type));
        }
        break;
    default:
        ORVIK_THROW(InvalidArgument, "Invalid JobType[%u]", typeValue(_type));
    }
    // The first range sets the start, and later ones must begin exactly where the run ends, since
    // a gap cannot be expressed by offset and count.
    if (_count == 0) {
        _offset = offset;
    } else if (offset != _offset + FIXED_CHUNK_LENGTH * _count) {
        ORVIK_THROW(InvalidArgument, "Invalid offset[%lu]", offset);
    }
    _count += length / FIXED_CHUNK_LENGTH;
    increaseSpaceCount(type, length / FIXED_CHUNK_LENGTH);
}

void FileJob::_appendEntry(ChunkInfo&& entry)
{
    // The type is read before entry is moved from. The push must also precede _checkDefragment,
    // which examines the last chunk in the list.
    const ChunkType type = entry.getChunkType();
    _chunkList.push_back(std::move(entry));
    ++_count;
    increaseSpaceCount(type, 1);
    _checkDefragment();
}

void FileJob::increaseSpaceCount(ChunkType type, uint64_t n)
{
    // Only Raw and Zero chunks count towards space; holes and other types add nothing.
    if (type == ChunkType::Raw || type == ChunkType::Zero) {
        spaceCount_ += n;
    }
}

void FileJob::_checkDefragment()
{
    const auto& ranges = opFile->defragments;
    if (ranges.empty() || _chunkList.empty() || _defragment) {
        return;
    }
    const uint64_t last = _chunkList.back().getOffset();
    // The ranges must be sorted by start, as the loop stops at the first one beginning at or after
    // the chunk's end. With a chunk length of 4096 and a chunk at 8192, the range (10000, 500)
    // overlaps and sets the flag, while (4096, 4096) ends at 8192 and is passed over with the
    // warning.
    for (size_t i = opFile->defragmentPosition(); i < ranges.size() && ranges[i].first < last + FIXED_CHUNK_LENGTH;
         ++i) {
        if (ranges[i].first + ranges[i].second > last) {
            _defragment = true;
            return;
        }
        ORVIK_LOG_WARNING("Performance concern, defragment block is calculated multiple times");
    }
}

OrderedFileJob::OrderedFileJob(OpenedFilePtr opFile, JobType type, uint64_t dataOff, uint64_t seqID)
    : FileJob(std::move(opFile), type, seqID), dataOff(dataOff)
{
    if (!orvik::isAligned(dataOff)) {
        ORVIK_THROW(InvalidArgument, "Error: invalid data offset[%lu]", dataOff);
    }
}

void OrderedFileJob::addChunk(ChunkType type, uint64_t length)
{
    if (type == ChunkType::Zero) {
        _addChunk(ChunkType::Zero, endOffset(), length);
    } else if (type == ChunkType::Hole) {
        // Holes are held back until they fill whole HoleUnits, and the rest waits for the next
        // call. If HoleUnit were 16384, 12288 buffered plus 8192 would emit 16384 and keep 4096.
        _bufferedHoleLength += length;
        if (_bufferedHoleLength >= HoleUnit) {
            const uint64_t holeLength = _bufferedHoleLength / HoleUnit * HoleUnit;
            // The buffered length is not part of _count, so this offset is the end of what has
            // been recorded and thus the start of the pending hole.
            _addChunk(ChunkType::Hole, dataOff + FIXED_CHUNK_LENGTH * _count, holeLength);
            _bufferedHoleLength -= holeLength;
        }
    } else {
        ORVIK_THROW(InvalidArgument, "Invalid ChunkType[%u]", typeValue(type));
    }
}

void OrderedFileJob::setEOF(uint64_t EOFSize)
{
    const uint64_t written = endOffset();
    // The last chunk may reach past the end of the file, but by less than one chunk. With a chunk
    // length of 4096 and EOFSize 5000, 8192 written is accepted and 12288 is refused.
    if (written >= EOFSize + FIXED_CHUNK_LENGTH) {
        ORVIK_THROW(InvalidArgument, "EOFSize is smaller than written size[%lu], EOFSize[%lu][%s]", written, EOFSize,
                    opFile->dstRelPath.c_str());
    }
    _setEOFSize(EOFSize);
}

CloneJob::CloneJob(OpenedFilePtr opFile, const std::string& cloneFilePath,
                   const std::vector<Backup::CloneInfo>& cloneInfos, uint64_t offset, uint64_t seqID)
    : OrderedFileJob(std::move(opFile), JobType::Clone, offset, seqID)
{
    uint64_t totalLength = 0;
    for (const Backup::CloneInfo& info : cloneInfos) {
        if (!orvik::isAligned(info.offset) || !orvik::isAligned(info.length)) {
            ORVIK_THROW(InvalidArgument, "clone request not align [%lu] [%zu]", info.offset, info.length);
        }
        CloneRequest& request = _cloneRequests.emplace_back();
        request.set_file_path(cloneFilePath);
        request.set_offset(info.offset);
        request.set_length(info.length);
        totalLength += info.length;
    }
    // _addChunk rejects Clone jobs, so count and offset are set directly; getEndOffset computes
    // the end from these two.
    _count += totalLength / FIXED_CHUNK_LENGTH;
    _offset = offset;
}

void BucketingJob::add(AddressedChunk&& chunk)
{
    _chunkList.push_back(std::move(chunk));
    ++_count;
}

AddressedJob::AddressedJob(uint64_t seqID, OpenedFilePtr opFile, int64_t EOFSize, BackupFileMode mode)
    : SequentialJob(seqID), opFile(std::move(opFile)), _EOFSize(EOFSize), _mode(mode)
{}

void AddressedJob::addBucketing(AddressedChunk&& chunk)
{
    if (!_pBukJob) {
        _pBukJob = std::make_unique<BucketingJob>();
    }
    _pBukJob->add(std::move(chunk));
}

void AddressedJob::setBucketingAvailableId(uint64_t id)
{
    // The bucketing job is created on first use, so an available id alone is enough to make
    // refBucketingJob succeed, even without chunks.
    if (!_pBukJob) {
        _pBukJob = std::make_unique<BucketingJob>();
    }
    _pBukJob->setAvailableId(id);
}

void AddressedJob::addSegment(FileJob::ChunkList&& entries)
{
    const bool isCopy = _mode == BackupFileMode::Copy;
    for (const ChunkInfo& entry : entries) {
        const ChunkType type = entry.getChunkType();
        const uint64_t offset = entry.getOffset();
        const auto& addr = entry.getChunkAddress();
        // A chunk joins the last segment if tryExpand accepts it, and otherwise opens a new one.
        // In Copy mode the source address takes part as well, so a run must fit on both sides.
        const bool expanded =
            !_segList.empty() && (isCopy ? _segList.back().tryExpand(type, offset, addr, entry.copySrcChunkAddr)
                                         : _segList.back().tryExpand(type, offset, addr));
        if (!expanded) {
            if (isCopy) {
                _segList.emplace_back(type, offset, addr, entry.copySrcChunkAddr);
            } else {
                _segList.emplace_back(type, offset, addr);
            }
        }
        // Done after the expand-or-append step, so the last segment is the one holding this chunk
        // and fingerprints follow chunk order.
        if (_segList.back().hasFingerprint()) {
            _segList.back().addFingerprint(entry.getFingerprint().data());
        }
    }
    // The loop only reads the entries, so the caller's list would stay filled without this.
    entries.clear();
}

void AddressedJob::addSegment(JobType type, uint64_t offset, uint64_t count)
{
    if (count == 0) {
        ORVIK_THROW(InvalidArgument, "Invalid empty job[%u]", typeValue(type));
    }
    if (type != JobType::Zero && type != JobType::Hole) {
        ORVIK_THROW(InvalidArgument, "Invalid job type[%u]", typeValue(type));
    }
    const ChunkType segmentType = type == JobType::Zero ? ChunkType::Zero : ChunkType::Hole;
    // The count is in chunks, not bytes, and a run that continues the last segment adds no new
    // one.
    if (_segList.empty() || !_segList.back().tryExpand(segmentType, offset, count)) {
        _segList.emplace_back(segmentType, offset, count);
    }
}

BucketingJob& AddressedJob::refBucketingJob()
{
    if (!_pBukJob) {
        ORVIK_THROW(DedupException, "No bucketing job");
    }
    return *_pBukJob;
}

orvik::TransferInfo AddressedJob::getTransferInfo() const
{
    return DedupEngine::parseTransferInfo(_segList);
}

uint64_t AddressedJob::getEndOffset() const
{
    // The end is derived from the last segment, so a job without segments has none and throws.
    if (_segList.empty()) {
        ORVIK_THROW(DedupException, "no segment in job[%lu]", seqID);
    }
    return _segList.back().getOffset() + FIXED_CHUNK_LENGTH * _segList.back().getNum();
}

ComposingJob::ComposingJob(OpenedFilePtr opFile, int64_t EOFSize, SegmentList&& segments)
    : opFile(std::move(opFile)), _EOFSize(EOFSize), _segList(std::move(segments))
{}

uint64_t ComposingJob::getEndOffset() const
{
    if (_segList.empty()) {
        ORVIK_THROW(DedupException, "no segment of [%s]", opFile->dstRelPath.c_str());
    }
    return _segList.back().getEndOffset();
}

UploadingJob::UploadingJob(uint64_t seqID, std::optional<uint64_t> bukId, ComposingJobs&& uploadingFiles,
                           std::unique_ptr<DedupEngine::BucketFileWrite> bucketFile)
    : SequentialJob(seqID), _bukId(bukId), _uploadingFiles(std::move(uploadingFiles)),
      _bucketFile(std::move(bucketFile))
{}

// Defined here because unique_ptr needs the complete BucketFileWrite type to delete it, and this
// is where its header is included.
UploadingJob::~UploadingJob() = default;

std::unique_ptr<DedupEngine::BucketFileWrite> UploadingJob::popBucketFile()
{
    // Ownership passes to the caller; a second call returns a null pointer.
    return std::move(_bucketFile);
}

} // namespace DedupAgent
