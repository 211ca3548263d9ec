#include "zelmdedup-agent/restore/restore_job.h"

#include <limits>
#include <utility>

#include "orvik/exception/throw.h"

namespace DedupAgent::Restore {

namespace {

constexpr uint64_t ChunkBytes = orvik::BlockInfo::ChunkBytes;

} // namespace

void SlideWindow::push(const FileRange& range)
{
    orvik::threads::MutexLock guard(_lock);
    if (range.offset < _lastOff) {
        ORVIK_THROW(orvik::exception::Exception,
                    "impossible, offset [%lu] (len [%lu]) should not smaller than offset[%lu]", range.offset, range.len,
                    _lastOff);
    }
    const auto [at, inserted] = _wait.emplace(range.offset, range.len);
    if (!inserted) {
        ORVIK_THROW(orvik::exception::Exception, "impossible, offset [%lu] (len [%lu]) already exist, insert len[%lu]",
                    range.offset, at->second, range.len);
    }
    _lastOff = range.offset + range.len;
}

void SlideWindow::pop(const FileRange& range)
{
    orvik::threads::MutexLock guard(_lock);
    const auto found = _wait.find(range.offset);
    if (found == _wait.end()) {
        ORVIK_THROW(orvik::exception::Exception, "impossible, offset [%lu] (len [%lu]) not found", range.offset,
                    range.len);
    }
    if (found->second != range.len) {
        ORVIK_THROW(orvik::exception::Exception,
                    "impossible, offset [%lu] (len [%lu]) not match previous registered len [%lu]", range.offset,
                    range.len, found->second);
    }
    _wait.erase(found);
}

orvik::BlockInfoList split_blocks(uint32_t SplitMaxRecord, uint32_t SplitMaxNum, orvik::BlockInfoList& blocks)
{
    orvik::BlockInfoList job;
    uint32_t n = 0;
    for (uint32_t i = 0; i < SplitMaxRecord && !blocks.empty(); ++i) {
        orvik::BlockInfo& front = blocks.front();
        if (front.isZero) {
            job.splice(job.end(), blocks, blocks.begin());
            continue;
        }
        if (n >= SplitMaxNum) {
            break;
        }
        const uint64_t room = SplitMaxNum - n;
        if (front.chunkCount <= room) {
            n += static_cast<uint32_t>(front.chunkCount);
            job.splice(job.end(), blocks, blocks.begin());
            continue;
        }
        job.push_back(orvik::BlockInfo{false, front.offset, room});
        front.offset += room * ChunkBytes;
        front.chunkCount -= room;
        break;
    }
    return job;
}

FileRange get_file_range(const orvik::BlockInfoList& blocks)
{
    if (blocks.empty()) {
        ORVIK_THROW(orvik::exception::Exception, "impossible blocks should not be empty()");
    }
    const uint64_t offset = blocks.front().offset;
    return FileRange{offset, blocks.back().endOff() - offset};
}

BackupReader::StoredChunks read_blocks(const orvik::BlockInfoList& blocks, VyreReader& reader)
{
    if (blocks.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter: [%zd]", static_cast<ssize_t>(blocks.size()));
    }
    const FileRange range = get_file_range(blocks);
    return reader.getData(range.offset, range.offset + range.len);
}

void checkLocatedBatch(const orvik::BlockInfoList& batch, uint64_t offset, uint64_t endOffset)
{
    if (batch.empty()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "server located no block at offset [%lu], range end [%lu]", offset,
                    endOffset);
    }
    uint64_t previousEnd = 0;
    bool first = true;
    for (const orvik::BlockInfo& block : batch) {
        const bool fits = block.chunkCount >= 1 &&
                          block.chunkCount <= (std::numeric_limits<uint64_t>::max() - block.offset) / ChunkBytes;
        if (!fits || (first ? block.offset > offset || block.endOff() <= offset : block.offset < previousEnd)) {
            ORVIK_THROW(orvik::exception::DataCorrupt,
                        "server located block [%s] out of order for offset [%lu], range end [%lu]", block.str().c_str(),
                        offset, endOffset);
        }
        // The bytes between two blocks would never reach the caller, and the file would still end.
        if (!first && block.offset != previousEnd) {
            ORVIK_THROW(orvik::exception::DataCorrupt,
                        "server located block [%s] after a gap from [%lu] for offset [%lu], range end [%lu]",
                        block.str().c_str(), previousEnd, offset, endOffset);
        }
        previousEnd = block.endOff();
        first = false;
    }
}

} // namespace DedupAgent::Restore
