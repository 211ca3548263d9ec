// The headers of record files: the common 64-byte header with a record count and a record CRC,
// in the layouts of fixed-size (32- or 64-bit count) and variable-length record files.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "zelmdedup-engine/repository/index_header.h"

namespace orvik {
class ScopedFd;
}

namespace DedupEngine {

// Fixed-size records with a 32-bit count; each file kind gives its record length.
class RecordHeader : public IndexHeader {
public:
    static constexpr size_t OFF_REC_NUM = 8;
    static constexpr size_t OFF_REC_CRC = 12;
    static constexpr size_t OFF_AVAILABLE = 16;

    RecordHeader(const MagicType& magic, uint16_t major, uint16_t minor);
    RecordHeader(const orvik::ScopedFd& fd, const MagicType& magic, const IndexVersion& version, OpenAction action);
    // `data` begins with the header image (a whole file as read); `logPath` names it in messages.
    RecordHeader(const std::string& data, const orvik::Path& logPath, const MagicType& magic,
                 const IndexVersion& version, OpenAction action);

    virtual size_t getRecordLength() const = 0;
    // Where the first record begins; a file kind may keep a meta area behind the header.
    virtual uint64_t getRecordStartOffset() const { return LENGTH; }
    virtual uint64_t getRecNum() const;
    // A count that does not fit the 32-bit field is refused.
    virtual void setRecNum(uint64_t recNum);
    virtual uint32_t getRecCrc() const;
    virtual void setRecCrc(uint32_t crc);
};

// Fixed-size records with a 64-bit count.
class RecordN64Header : public RecordHeader {
public:
    static constexpr size_t OFF_REC_NUM = 8;
    static constexpr size_t OFF_REC_CRC = 16;
    static constexpr size_t OFF_AVAILABLE = 20;

    using RecordHeader::RecordHeader;

    uint64_t getRecNum() const override;
    void setRecNum(uint64_t recNum) override;
    uint32_t getRecCrc() const override;
    void setRecCrc(uint32_t crc) override;
};

// Variable-length records with a 64-bit count.
class VarRecordHeader : public IndexHeader {
public:
    static constexpr size_t OFF_REC_NUM = 8;
    static constexpr size_t OFF_REC_CRC = 16;
    static constexpr size_t OFF_AVAILABLE = 20;

    VarRecordHeader(const MagicType& magic, uint16_t major, uint16_t minor);
    VarRecordHeader(const orvik::ScopedFd& fd, const MagicType& magic, const IndexVersion& version, OpenAction action);

    virtual uint64_t getRecNum() const;
    virtual void setRecNum(uint64_t recNum);
    virtual uint32_t getRecCrc() const;
    virtual void setRecCrc(uint32_t crc);
};

// Variable-length records indexed by a size block stored behind them.
class IndexVarRecordHeader : public VarRecordHeader {
public:
    static constexpr size_t OFF_SIZE_BLOCK = 20;
    static constexpr size_t OFF_SIZE_BLOCK_CRC = 28;
    static constexpr size_t OFF_AVAILABLE = 32;

    using VarRecordHeader::VarRecordHeader;

    uint64_t getSizeBlockOffset() const;
    void setSizeBlockOffset(uint64_t offset);
    uint32_t getSizeBlockCrc() const;
    void setSizeBlockCrc(uint32_t crc);
};

// How a record reader or writer obtains the typed header of its file kind. A loader reads at the
// file's current position, which is its start.
using RecordHeaderLoader = std::function<std::unique_ptr<RecordHeader>(const orvik::ScopedFd&)>;
using RecordHeaderBufferLoader = std::function<std::unique_ptr<RecordHeader>(const std::string&)>;
using VarRecordHeaderLoader = std::function<std::unique_ptr<VarRecordHeader>(const orvik::ScopedFd&)>;
using IndexVarRecordHeaderLoader = std::function<std::unique_ptr<IndexVarRecordHeader>(const orvik::ScopedFd&)>;

} // namespace DedupEngine
