// Readers of fixed-size record files: one over a file opened through the repository's I/O
// backend, one over a whole file image in memory. The record CRC is verified once, when the
// iteration passes the last record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zelmdedup-engine/repository/record_header.h"

namespace orvik {
class ScopedFd;
}

namespace DedupEngine {

class IoHelper;

class RecordIterator {
public:
    // Reads `path` through `io`; records start `startOffset` bytes behind the header's record
    // start. A file shorter than its records is refused; a longer one (parity behind) is fine.
    RecordIterator(const orvik::Path& path, const std::shared_ptr<IoHelper>& io, const RecordHeaderLoader& loader,
                   uint64_t startOffset);
    RecordIterator(const RecordIterator&) = delete;
    RecordIterator& operator=(const RecordIterator&) = delete;
    virtual ~RecordIterator();

    // The current record; DedupException at the end.
    const char* data() const;
    virtual void advance();
    bool isEnd() const { return _idx == _recNum; }
    uint64_t size() const { return _recNum; }
    uint64_t index() const { return _idx; }
    const orvik::Path& getPath() const;
    VersionPair getVer() const { return _pHeader->getVer(); }
    void resetToBegin();

private:
    void readBuf();

    std::unique_ptr<orvik::ScopedFd> _pFd;
    std::unique_ptr<RecordHeader> _pHeader;
    size_t _recLeng = 0;
    uint64_t _recNum = 0;
    uint64_t _idx = 0;
    uint32_t _checkCrc = 0;
    size_t _bufSize = 0;
    size_t _bufOff = 0;
    uint64_t _startOffset = 0;
    std::unique_ptr<char[]> _recBuf;
};

// Over an image that must be exactly the header and its records.
class RecordMemoryIterator {
public:
    RecordMemoryIterator(const std::string& image, const RecordHeaderBufferLoader& loader);
    virtual ~RecordMemoryIterator();

    const char* data() const;
    virtual void advance();
    bool isEnd() const { return _idx == _recNum; }
    uint64_t size() const { return _recNum; }
    uint64_t index() const { return _idx; }

private:
    std::unique_ptr<RecordHeader> _pHeader;
    std::string _pData;
    size_t _recLeng = 0;
    uint64_t _recNum = 0;
    uint64_t _idx = 0;
};

} // namespace DedupEngine
