// A file of the backup server read through the local I/O interface and a page cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "orvik/data_channel/data_channel_read_agent_pool.h"
#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_fd.h"

namespace orvik {

class CacheHelper;

// Borrows an agent of a pool for its lifetime and reads byte ranges under the transfer retry
// policy, giving the agent back and borrowing it again between attempts.
class ScopedDataChannelReadAgent {
public:
    ScopedDataChannelReadAgent(const std::shared_ptr<DataChannelReadAgentPool>& agentPool, const Path& remotePath,
                               RequestFileType fileType);
    ~ScopedDataChannelReadAgent();
    ScopedDataChannelReadAgent(const ScopedDataChannelReadAgent&) = delete;
    ScopedDataChannelReadAgent& operator=(const ScopedDataChannelReadAgent&) = delete;

    std::string read(uint64_t offset, uint64_t len);
    uint64_t getSize() const;

private:
    Path _path;
    RequestFileType _fileType;
    std::shared_ptr<DataChannelReadAgentPool> _agentPool;
    std::unique_ptr<DataChannelReadAgent> _agent;
};

// A read-only file of the backup server behind the local I/O interface, served from a page cache
// shared per path; each cache miss borrows an agent for just one remote read.
class ScopedDataChannelReadFile : public ScopedIo {
public:
    // Learns the size once; holds no agent afterwards.
    ScopedDataChannelReadFile(const Path& remotePath, const std::shared_ptr<DataChannelReadAgentPool>& agentPool,
                              const std::shared_ptr<CacheHelper>& cacheHelper, RequestFileType fileType);
    ~ScopedDataChannelReadFile() override;

    size_t read(char* stBuf, size_t cbBuf) const override;
    size_t pread(char* stBuf, size_t cbBuf, uint64_t offset) const override;
    size_t secureRead(char* stBuf, size_t cbBuf) const override;
    size_t securePread(char* stBuf, size_t cbBuf, uint64_t offset) const override;
    // Refused: the file is read-only.
    void write(const char* stBuf, size_t cbBuf) const override;
    // SEEK_SET, SEEK_CUR or SEEK_END; any other whence leaves the position. No bounds check.
    uint64_t lseek(int64_t offset, int whence) const override;
    const Path& getPath() const override { return _path; }
    uint64_t getSize() const override { return _fileSize; }
    // Refused: there is no descriptor.
    os::FileHandle get() const override;
    void fsync() const override;

    // The read position; separate because the read operations are const.
    class ReadOffset {
    public:
        void set(uint64_t offset) { _offset = offset; }
        uint64_t move(int64_t offset) { return _offset += static_cast<uint64_t>(offset); }
        uint64_t get() const { return _offset; }

    private:
        uint64_t _offset = 0;
    };

private:
    size_t _pread(char* buf, size_t bufSize, uint64_t offset) const;

    Path _path;
    RequestFileType _fileType;
    std::shared_ptr<DataChannelReadAgentPool> _agentPool;
    std::shared_ptr<CacheHelper> _cacheHelper;
    uint64_t _fileSize;
    std::unique_ptr<ReadOffset> _offset;
};

} // namespace orvik
