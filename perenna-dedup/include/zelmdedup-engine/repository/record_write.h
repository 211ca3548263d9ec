// Writers of fixed-size record files: the 64-byte header (written last, by flush), an optional
// meta area, then the records back to back; the parity variant appends a redundancy block over
// the record bytes. The header's record CRC covers the record bytes only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/repository/record_header.h"

namespace DedupEngine {

class Redundancy;

// A buffered writer that creates its file exclusively or appends to a flushed one. Destroyed
// with records written since the last complete flush, it drops them, also while an exception
// unwinds: a file it created and never flushed is removed, any other file is cut back to what its
// header describes. Only outside unwinding is that logged as an error.
class BaseRecordWrite {
public:
    static constexpr size_t BUF_REC_NUM = 1024;

    BaseRecordWrite(const BaseRecordWrite&) = delete;
    BaseRecordWrite& operator=(const BaseRecordWrite&) = delete;
    virtual ~BaseRecordWrite();

    // `length` must be the header's record length.
    virtual void write(const char* rec, size_t length);
    // Writes the meta area between the header and the first record; the file position stays.
    virtual void writeMeta(const char* data, size_t length);
    // Writes what is buffered, then the header with count and CRC; returns the record count.
    // May be called again after more writes.
    uint64_t flush(bool blFsync);
    const orvik::Path& getPath() const { return _fd.getPath(); }
    void fsync() const { _fd.fsync(); }

protected:
    // Creates `path` exclusively with `mode`.
    BaseRecordWrite(const orvik::Path& path, std::unique_ptr<RecordHeader> header, mode_t mode);
    // Reopens a flushed file to append; `blCheck` verifies the stored record CRC first.
    BaseRecordWrite(const orvik::Path& path, const RecordHeaderLoader& loader, bool blCheck);

    virtual void _updateCrc(const char* data, size_t length) = 0;
    virtual uint32_t _getCrc() const = 0;
    // Writes what is buffered and the header; the file is not yet marked complete.
    uint64_t _commitHeader(bool blFsync);
    // The file as it is now is what its header describes.
    void _markConsistent();

    std::unique_ptr<RecordHeader> _pHeader;
    orvik::ScopedFd _fd;
    size_t _recLeng = 0;
    uint64_t _wrNum = 0;

private:
    void _allocateBuffer();
    void _flushBuf();
    void _discardUnflushed() noexcept;

    size_t _bufSize = 0;
    size_t _bufOff = 0;
    std::unique_ptr<char[]> _recBuf;
    // File length at the last flush (or at reopening); empty while a created file has no header.
    std::optional<uint64_t> _consistentSize;
    bool _pending;
    const int _uncaughtAtStart;
};

class RecordWrite : public BaseRecordWrite {
public:
    RecordWrite(const orvik::Path& path, std::unique_ptr<RecordHeader> header, mode_t mode = orvik::DefaultFileMode);
    // Appended records continue the stored record CRC.
    RecordWrite(const orvik::Path& path, const RecordHeaderLoader& loader, bool blCheck);

protected:
    void _updateCrc(const char* data, size_t length) override;
    uint32_t _getCrc() const override { return _recCrc; }

private:
    uint32_t _recCrc = 0;
};

// Records protected by a redundancy block of `coverage` (at least 128) behind them. Such a file
// is finished by one flush and cannot be reopened for appending.
class RecordWriteAdv : public BaseRecordWrite {
public:
    RecordWriteAdv(const orvik::Path& path, std::unique_ptr<RecordHeader> header, uint32_t coverage,
                   mode_t mode = orvik::DefaultFileMode);
    ~RecordWriteAdv() override;

    // The base flush, then the redundancy block.
    uint64_t flush(bool blFsync);

protected:
    void _updateCrc(const char* data, size_t length) override;
    uint32_t _getCrc() const override;

private:
    std::unique_ptr<Redundancy> _pRd;
};

// Builds a whole file image in memory: the header, then the records; no meta area, no parity.
class MemoryRecordWrite {
public:
    explicit MemoryRecordWrite(std::unique_ptr<RecordHeader> header);
    // Continues an image; its size and record CRC must match its header.
    MemoryRecordWrite(const std::string& image, const RecordHeaderBufferLoader& loader);

    void write(const char* rec, size_t length);
    uint64_t getRecordDataSize() const { return _recBuf.size(); }
    // (image, image size, record count); may be called again.
    std::tuple<std::unique_ptr<char[]>, size_t, uint64_t> flush();

private:
    uint64_t _recNum() const { return _recBuf.size() / _recLeng; }

    std::unique_ptr<RecordHeader> _pHeader;
    const size_t _recLeng;
    // The records back to back.
    std::string _recBuf;
    uint64_t _crcIdx = 0;
    uint32_t _recCrc = 0;
};

} // namespace DedupEngine
