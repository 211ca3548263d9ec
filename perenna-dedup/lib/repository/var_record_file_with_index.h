// Indexed variable-length record files: the 64-byte header, the record bodies back to back, then
// the size block (one big-endian u32 per record) whose offset and CRC the header keeps. Loading
// the size block first lets a reader jump to any record and check every length before reading.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zelmdedup-engine/repository/record_header.h"

namespace DedupEngine {

// The sizes of the records, in record order.
class RecordSizesBlock {
public:
    // Empty, for a new file.
    explicit RecordSizesBlock(std::shared_ptr<orvik::ScopedFd> fd);
    // The `recNum` sizes stored at `offset`; a block that the file cannot hold is DataCorrupt.
    RecordSizesBlock(std::shared_ptr<orvik::ScopedFd> fd, uint64_t recNum, uint64_t offset);

    uint32_t getRecordSize(uint32_t idx) const;
    void addRecordSize(uint32_t size);
    // Sum of the sizes before `idx`.
    uint64_t getRecordOffset(uint32_t idx) const;
    uint32_t size() const { return _recNum; }
    // Writes the sizes at the file's position and stores their CRC in `header`.
    void flush(IndexVarRecordHeader& header);

private:
    std::shared_ptr<orvik::ScopedFd> _pFd;
    uint32_t _recNum = 0;
    std::vector<uint32_t> _sizeVec;
};

// DataCorrupt unless the bytes [startOffset, endOffset) of the file have CRC-32 `targetCrc`.
void verifyCrc(std::shared_ptr<orvik::ScopedFd> fd, uint64_t startOffset, uint64_t endOffset, uint32_t targetCrc);

// Writes bodies through a buffer of max(MAX_REC_NUM x recMaxLen, MIN_BUF_SIZE) bytes; flush writes
// the size block and the header and syncs. A reopened file is appended to in a copy beside it that
// flush renames into place, so the old file stays whole until the new one is complete. Destroyed
// unflushed (and no exception in flight), it logs an error and drops its records: a file it
// created is removed, a reopened file is left as it was.
class IndexVarRecordWrite {
public:
    static constexpr size_t MAX_REC_NUM = 4;
    static constexpr size_t MIN_BUF_SIZE = 65536;
    static constexpr size_t MAX_REC_SIZE = 1048576;
    static constexpr size_t REC_SIZE_LEN = 4;

    // Creates `path` exclusively with `mode`.
    IndexVarRecordWrite(const orvik::Path& path, std::unique_ptr<IndexVarRecordHeader> header, size_t recMaxLen,
                        mode_t mode = 0644);
    // Appends to a flushed file; `initCheckCrc` verifies its record and size-block CRCs first.
    IndexVarRecordWrite(const orvik::Path& path, const IndexVarRecordHeaderLoader& loader, size_t recMaxLen,
                        bool initCheckCrc);
    IndexVarRecordWrite(const IndexVarRecordWrite&) = delete;
    IndexVarRecordWrite& operator=(const IndexVarRecordWrite&) = delete;
    virtual ~IndexVarRecordWrite();

    virtual void write(const char* rec, uint32_t length);
    // Returns the record count; nothing may be written after it.
    uint64_t flush();
    const orvik::Path& getPath() const;
    void fsync() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// Reads bodies in batches of up to its buffer size, only when the next record is not wholly in
// the buffer.
class IndexVarRecordReader {
public:
    IndexVarRecordReader(std::shared_ptr<orvik::ScopedFd> fd, std::shared_ptr<const IndexVarRecordHeader> header,
                         size_t bufSize);

    // A copy of the current body; empty at the end.
    std::string record() const;
    void advance();
    // Random access; the end index itself is refused.
    void moveIdxTo(uint32_t idx);
    uint32_t index() const { return _recIdx; }

private:
    void _bacthRead();
    uint64_t _filePosition() const;

    std::shared_ptr<orvik::ScopedFd> _pFd;
    std::shared_ptr<const IndexVarRecordHeader> _pHeader;
    std::unique_ptr<RecordSizesBlock> _pRecSizeBlock;
    size_t _bufSize;
    std::unique_ptr<char[]> _space;
    size_t _bufOff = 0;
    size_t _dataSize = 0;
    uint32_t _recIdx = 0;
    uint64_t _totalRecSize = 0;
    uint64_t _readOffset = 0;
};

class IndexVarRecordIterator {
public:
    // `initCheckCrc` verifies the record and size-block CRCs first; reading compares none.
    IndexVarRecordIterator(const orvik::Path& path, size_t maxRecordSize, const IndexVarRecordHeaderLoader& loader,
                           bool initCheckCrc);
    IndexVarRecordIterator(const IndexVarRecordIterator&) = delete;
    IndexVarRecordIterator& operator=(const IndexVarRecordIterator&) = delete;
    virtual ~IndexVarRecordIterator();

    std::string data() const;
    void advance();
    void moveIdxTo(uint32_t idx);
    bool isEnd() const;
    uint32_t size() const;
    uint32_t index() const;
    const orvik::Path& getPath() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace DedupEngine
