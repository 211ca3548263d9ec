// Variable-length record files: the 64-byte header, then records of a 4-byte big-endian length
// and that many bytes, readable only in order. The record CRC covers every byte behind the header.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zelmdedup-engine/repository/record_header.h"

namespace DedupEngine {

inline constexpr size_t MaxRecNum = 4;
inline constexpr size_t MinBufSize = 16384;
inline constexpr size_t InitialBufSize = 1048576;
inline constexpr size_t MaxBufferSize = 33554432;

// Room for MaxRecNum records of `maxRecordSize` and their prefixes, at least MinBufSize and, for
// records above InitialBufSize, MaxRecNum x InitialBufSize to start with.
size_t get_initial_buffer_size(size_t maxRecordSize);

// Writes records through a buffer; records above `recMaxLen` go to the file directly. Destroyed
// unflushed (and no exception in flight), it logs an error and drops its records: a file it
// created is removed, a reopened one is cut back to its length at reopening.
class BaseVarRecordWrite {
public:
    // Creates `path` exclusively with `mode`; the header is written by flush.
    BaseVarRecordWrite(const orvik::Path& path, std::unique_ptr<VarRecordHeader> header, size_t recMaxLen,
                       mode_t mode = 0644);
    // Reopens a flushed file to append, after checking its stored record CRC.
    BaseVarRecordWrite(const orvik::Path& path, const VarRecordHeaderLoader& loader, size_t recMaxLen);
    BaseVarRecordWrite(const BaseVarRecordWrite&) = delete;
    BaseVarRecordWrite& operator=(const BaseVarRecordWrite&) = delete;
    virtual ~BaseVarRecordWrite();

    virtual void write(const char* rec, uint32_t length);
    // Writes the buffer and the header; returns the record count. Nothing may follow it.
    uint64_t flush(bool isFsync);
    const orvik::Path& getPath() const;
    void fsync() const;
    size_t getBufSize() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

class VarRecordWrite : public BaseVarRecordWrite {
public:
    using BaseVarRecordWrite::BaseVarRecordWrite;
};

// The buffer of one record as read.
class BufInfo {
public:
    explicit BufInfo(size_t maxRecordSize);

    std::string record() const { return std::string(_buf.get(), _curDataSize); }
    size_t size() const { return _curDataSize; }
    uint32_t getBufSize() const { return static_cast<uint32_t>(_bufSize); }
    // Reads the record at the file's position and continues `crc` over its prefix and body.
    void advance(const orvik::ScopedFd& fd, uint32_t& crc);

private:
    size_t _maxRecordSize;
    std::unique_ptr<char[]> _buf;
    size_t _bufSize = 0;
    size_t _curDataSize = 0;
};

class VarRecordIterator {
public:
    // An empty iterator: at its end, with nothing to read.
    VarRecordIterator();
    VarRecordIterator(const orvik::Path& path, size_t maxRecordSize, const VarRecordHeaderLoader& loader);
    VarRecordIterator(VarRecordIterator&&) noexcept;
    VarRecordIterator& operator=(VarRecordIterator&&) noexcept;
    virtual ~VarRecordIterator();

    // A copy of the current body; a record of length 0 cannot be read.
    std::string data() const;
    void advance();
    bool isEnd() const;
    uint64_t size() const;
    uint64_t index() const;
    uint32_t bufSize() const;
    const orvik::Path& getPath() const;

private:
    struct Impl;
    const Impl& _checkedImpl() const;

    std::unique_ptr<Impl> _impl;
};

} // namespace DedupEngine
