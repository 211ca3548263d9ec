// Readers of one file opened in a restore stream. Each operation is one restore RPC; a reader is
// used by one thread at a time, so parallel reading gives every thread an attached reader.
#pragma once

#include <cstdint>
#include <memory>

#include "orvik/block_info.h"
#include "zelmdedup-agent/backup_reader/backup_reader.h"

namespace orvik {
class AuthInfo;
class Path;
} // namespace orvik

namespace DedupAgent {

using RemoteFileFd = int32_t;

class VyreReader {
public:
    virtual ~VyreReader() = default;

    // At most maxRecordCount blocks from the one that holds `offset`, in file order.
    virtual orvik::BlockInfoList getBlocks(uint64_t offset, uint64_t endOffset, uint32_t maxRecordCount) = 0;
    // The stored (compressed) chunk data of the range's data blocks, its length and its chunk metas.
    virtual BackupReader::StoredChunks getData(uint64_t offset, uint64_t endOffset) = 0;
    virtual uint64_t getFileSize() const = 0;
    virtual RemoteFileFd getFd() const = 0;
    // Bytes of stored data in the range; zero runs do not count.
    virtual uint64_t getDataSize(uint64_t offset, uint64_t endOffset) = 0;
    // Bytes the server has read for the descriptor so far.
    virtual uint64_t getProgress() = 0;
};

using VyreReaderPtr = std::unique_ptr<VyreReader>;

class VyreFileReader : public VyreReader {
public:
    // Opens the file and closes it again on destruction.
    VyreFileReader(const orvik::AuthInfo& auth, const orvik::Path& path);
    // Attaches to a descriptor another reader opened, which must outlive this one; file size 0.
    VyreFileReader(const orvik::AuthInfo& auth, RemoteFileFd fd);
    ~VyreFileReader() override;
    VyreFileReader(const VyreFileReader&) = delete;
    VyreFileReader& operator=(const VyreFileReader&) = delete;

    orvik::BlockInfoList getBlocks(uint64_t offset, uint64_t endOffset, uint32_t maxRecordCount) override;
    BackupReader::StoredChunks getData(uint64_t offset, uint64_t endOffset) override;
    uint64_t getFileSize() const override;
    RemoteFileFd getFd() const override;
    uint64_t getDataSize(uint64_t offset, uint64_t endOffset) override;
    uint64_t getProgress() override;

private:
    class Impl;
    std::unique_ptr<Impl> _pImpl;
};

} // namespace DedupAgent
