// The job records that travel from stage to stage. Every offset and length is a multiple of
// 4096; counts are counts of 4096-byte blocks.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvik/struct"
#include "stream.pb.h"
#include "zelmdedup-engine/backup/clone_info.h"
#include "zelmdedup-engine/module/module.h"
#include "zelmdedup-engine/module/opened_file.h"
#include "zelmdedup-engine/util/chunk_info.h"
#include "zelmdedup-engine/util/segment_info.h"

namespace DedupEngine {
// A declaration is enough here because UploadingJob holds the type only through a unique_ptr. Code
// that destroys that pointer needs the full definition.
class BucketFileWrite;
}

namespace DedupAgent {

using OpenedFilePtr = std::shared_ptr<const OpenedFile>;

// The sequence number is fixed at construction and cannot be changed later, so a stage that
// replaces a job with a new one has to hand the number on itself.
class SequentialJob : public Job {
public:
    explicit SequentialJob(uint64_t seqID) : seqID(seqID) {}
    // Data blocks the job keeps in memory.
    virtual uint64_t allocChunkNum() const = 0;

    const uint64_t seqID;
};

// _type decides what _count means: for Data it counts blocks held in memory, for the other types
// only the length of a range. Code that changes one of _type, _chunkList and _count must keep the
// other two in step.
class FileJob : public SequentialJob {
public:
    using ChunkList = std::list<DedupEngine::ChunkInfo>;

    FileJob(OpenedFilePtr opFile, JobType type, uint64_t seqID);
    // A Zero or Hole run.
    FileJob(OpenedFilePtr opFile, JobType type, uint64_t offset, uint64_t length);
    // A Data job made by a stage from entries.
    FileJob(OpenedFilePtr opFile, int64_t EOFSize, ChunkList&& chunks);

    // The test is against -1, not 0, so the last job of an empty file, with an end-of-file size of
    // 0, still counts as EOF.
    bool isEOF() const override { return _EOFSize != -1; }
    // A Zero run of 256 blocks has count() 256 but reports 0 here, since it carries no buffers; a
    // Data job of 256 blocks reports 256.
    uint64_t allocChunkNum() const override { return _type == JobType::Data ? _count : 0; }
    // The data chunks held against those of a whole 4 MiB job; a job without data takes the least room.
    uint32_t queueShare() const override;

    JobType getType() const { return _type; }
    // Signed, with -1 for a job that does not end its file; check isEOF() before using it as a
    // size.
    int64_t getEOFSize() const { return _EOFSize; }
    uint64_t count() const { return _count; }
    bool empty() const { return _count == 0; }
    uint64_t getSpaceCount() const { return spaceCount_; }
    bool isDefragment() const { return _defragment; }
    ChunkList::iterator begin();
    ChunkList::iterator end() { return _chunkList.end(); }
    uint64_t getOffset() const;
    uint64_t getEndOffset() const;

    ChunkList exportChunk();
    ChunkList exportChunk(uint64_t n);
    // A Zero or Hole run becomes a Data job with one entry per block.
    void convert();
    // Appends `other` when both are Data jobs of one file; returns it untouched when not merged.
    std::unique_ptr<FileJob> mergeFileJob(std::unique_ptr<FileJob> other);

    // Sizes must fit in int64_t: the largest uint64_t value would turn into -1 and the job would
    // no longer read as the end of its file.
    void _setEOFSize(uint64_t EOFSize) { _EOFSize = static_cast<int64_t>(EOFSize); }
    void _addChunk(DedupEngine::ChunkInfo&& entry);
    void _addChunk(uint64_t offset, DedupEngine::Chunk&& data);
    // Length is in bytes here, unlike the block counts elsewhere: 12288 stands for three blocks.
    void _addChunk(DedupEngine::ChunkType type, uint64_t offset, uint64_t length);
    void increaseSpaceCount(DedupEngine::ChunkType type, uint64_t n);
    void _checkDefragment();

    // Shared ownership keeps the opened file alive for as long as a job refers to it, whichever
    // stage holds the job.
    const OpenedFilePtr opFile;

protected:
    int64_t _EOFSize = -1;
    uint64_t spaceCount_ = 0;
    JobType _type;
    ChunkList _chunkList;
    bool _defragment = false;
    uint64_t _offset = 0;
    uint64_t _count = 0;

private:
    void _appendEntry(DedupEngine::ChunkInfo&& entry);
};

// A job the session cuts from written data, in stream order.
class OrderedFileJob : public FileJob {
public:
    // 131072 bytes, which is 32 blocks of 4096.
    static constexpr uint64_t HoleUnit = 0x20000;

    OrderedFileJob(OpenedFilePtr opFile, JobType type, uint64_t dataOff, uint64_t seqID);

    // Hole bytes still buffered are included although _count does not cover them. With dataOff
    // 1048576, 8192 buffered bytes and 3 blocks, the end is 1048576 + 8192 + 12288 = 1069056.
    uint64_t endOffset() const { return dataOff + _bufferedHoleLength + DedupEngine::FIXED_CHUNK_LENGTH * _count; }
    // Zero blocks or hole at endOffset(); holes enter only in multiples of 128 KiB.
    void addChunk(DedupEngine::ChunkType type, uint64_t length);
    void setEOF(uint64_t EOFSize);

    const uint64_t dataOff;

protected:
    // In bytes, not blocks. Moving hole bytes from here into _count must subtract and add the same
    // length, or endOffset() shifts.
    uint64_t _bufferedHoleLength = 0;
};

class CloneJob : public OrderedFileJob {
public:
    using CloneRequest = DedupEngine::Grpc::Backup::Stream::Clone::Request;

    CloneJob(OpenedFilePtr opFile, const std::string& cloneFilePath, const std::vector<Backup::CloneInfo>& cloneInfos,
             uint64_t offset, uint64_t seqID);

    // Moves the requests out, so only the first call delivers them; a later call returns an empty
    // vector.
    std::vector<CloneRequest> exportCloneRequests() { return std::move(_cloneRequests); }

private:
    std::vector<CloneRequest> _cloneRequests;
};

// The const address rules out assignment, but a new element can still be move-constructed: the
// address is copied and the chunk moved. Keeping these in a std::list avoids the need to shift
// elements.
struct AddressedChunk {
    AddressedChunk(const DedupEngine::ChunkAddress& addr, DedupEngine::Chunk&& chunk,
                   DedupEngine::CompressType compressType)
        : addr(addr), chunk(std::move(chunk)), compressType(compressType)
    {}

    const DedupEngine::ChunkAddress addr;
    DedupEngine::Chunk chunk;
    DedupEngine::CompressType compressType;
};

class BucketingJob : public Job {
public:
    using ChunkList = std::list<AddressedChunk>;

    // The job names no file, and its chunks carry only addresses; the end-of-file mark stays with
    // the AddressedJob it came from.
    bool isEOF() const override { return false; }

    void add(AddressedChunk&& chunk);
    size_t count() const { return _count; }
    ChunkList::iterator begin() { return _chunkList.begin(); }
    ChunkList::iterator end() { return _chunkList.end(); }
    void setAvailableId(uint64_t id) { _availableId = id; }
    const std::optional<uint64_t>& availableId() const { return _availableId; }

private:
    ChunkList _chunkList;
    // Callers can alter entries through begin() and end() but cannot add or remove them, so the
    // count has to follow the list only inside this class.
    size_t _count = 0;
    // Empty until setAvailableId() is called, which keeps "no id" distinct from an id of 0.
    std::optional<uint64_t> _availableId;
};

using SegmentList = std::list<DedupEngine::SegmentInfo>;

// Carries two halves of one file range: the segments that describe it and, when there is data to
// store, the bucketing job with the chunks. Each half can be popped and passed on separately.
class AddressedJob : public SequentialJob {
public:
    AddressedJob(uint64_t seqID, OpenedFilePtr opFile, int64_t EOFSize, BackupFileMode mode);

    bool isEOF() const override { return _EOFSize != -1; }
    // Falls to 0 once popBucketingJob() has taken the chunks, so read it before the pop if the
    // blocks must be accounted for.
    uint64_t allocChunkNum() const override { return _pBukJob ? _pBukJob->count() : 0; }

    void addBucketing(AddressedChunk&& chunk);
    void setBucketingAvailableId(uint64_t id);
    // Leaves `entries` empty.
    void addSegment(FileJob::ChunkList&& entries);
    // Offset is in bytes but count is in blocks: offset 8192 with count 3 covers the bytes up to
    // 20480.
    void addSegment(JobType type, uint64_t offset, uint64_t count);

    int64_t getEOFSize() const { return _EOFSize; }
    bool hasBucketingJob() const { return _pBukJob != nullptr; }
    const SegmentList& getSegmentList() const { return _segList; }
    // Leaves a null pointer behind, so hasBucketingJob() is false afterwards and a second call
    // returns null.
    std::unique_ptr<BucketingJob> popBucketingJob() { return std::move(_pBukJob); }
    // Gives the segments away; anything derived from them must be read first.
    SegmentList popSegmentList() { return std::move(_segList); }
    BucketingJob& refBucketingJob();
    orvik::TransferInfo getTransferInfo() const;
    uint64_t getEndOffset() const;

    const OpenedFilePtr opFile;

private:
    const int64_t _EOFSize;
    SegmentList _segList;
    std::unique_ptr<BucketingJob> _pBukJob;
    const BackupFileMode _mode;
};

// One file range's composition, reported to the server once its buckets are stored.
class ComposingJob : public Job {
public:
    ComposingJob(OpenedFilePtr opFile, int64_t EOFSize, SegmentList&& segments);

    bool isEOF() const override { return _EOFSize != -1; }

    size_t count() const { return _segList.size(); }
    SegmentList::const_iterator begin() const { return _segList.begin(); }
    SegmentList::const_iterator end() const { return _segList.end(); }
    bool empty() const { return _segList.empty(); }
    int64_t getEOFSize() const { return _EOFSize; }
    uint64_t getEndOffset() const;
    std::string serialize() const { return DedupEngine::SegmentInfo::serializeList(_segList); }
    orvik::TransferInfo getTransferInfo() const { return DedupEngine::parseTransferInfo(_segList); }

    const OpenedFilePtr opFile;

private:
    const int64_t _EOFSize;
    const SegmentList _segList;
};

using ComposingJobs = std::vector<std::unique_ptr<ComposingJob>>;

class UploadingJob : public SequentialJob {
public:
    UploadingJob(uint64_t seqID, std::optional<uint64_t> bukId, ComposingJobs&& uploadingFiles,
                 std::unique_ptr<DedupEngine::BucketFileWrite> bucketFile);
    // Defined out of line because destroying _bucketFile needs the complete BucketFileWrite type.
    ~UploadingJob() override;

    // False even when a carried ComposingJob is the last of its file; that mark is read from the
    // ComposingJob itself.
    bool isEOF() const override { return false; }
    uint64_t allocChunkNum() const override { return 0; }

    const std::optional<uint64_t>& getUploadBucketId() const { return _bukId; }
    ComposingJobs popUploadingFiles() { return std::move(_uploadingFiles); }
    std::unique_ptr<DedupEngine::BucketFileWrite> popBucketFile();

private:
    std::optional<uint64_t> _bukId;
    ComposingJobs _uploadingFiles;
    std::unique_ptr<DedupEngine::BucketFileWrite> _bucketFile;
};

class UpdatingJob : public SequentialJob {
public:
    UpdatingJob(uint64_t seqID, uint64_t compressedSize, ComposingJobs&& uploadingFiles)
        : SequentialJob(seqID), _compressedSize(compressedSize), _uploadingFiles(std::move(uploadingFiles))
    {}

    bool isEOF() const override { return false; }
    uint64_t allocChunkNum() const override { return 0; }

    uint64_t getCompressedSize() const { return _compressedSize; }
    const ComposingJobs& refUploadingFiles() const { return _uploadingFiles; }

private:
    const uint64_t _compressedSize;
    // Const, so the jobs cannot be moved out as from UploadingJob; they live until this job is
    // destroyed, and references from refUploadingFiles() must not outlast it.
    const ComposingJobs _uploadingFiles;
};

} // namespace DedupAgent
