// One file written into an initialised backup stream: opened, written in pieces of at most one
// write slot, closed with its size. A write is taken, taken after one wait for a free slot, or
// refused with WriteBufferFull, which the caller may retry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvik/path.h"
#include "orvik/struct"
#include "orvik/target_info.h"
#include "zelmdedup-agent/backup/progress.h"
#include "zelmdedup-agent/backup/read_helper.h"
#include "zelmdedup-engine/backup/clone_info.h"
#include "zelmdedup-engine/util/data_type.h"
#include "zelmdedup-engine/util/file_extra_flag.h"

namespace DedupAgent::Backup {

class Stream;
using StreamPtr = std::shared_ptr<Stream>;

class DedupFile {
public:
    using Defragments = std::vector<std::pair<uint64_t, uint64_t>>;

    struct BeginParams {
        BeginParams() = default;
        BeginParams(orvik::Path filePath, std::string osName, orvik::Path lastVersionFilePath,
                    DedupEngine::FileExtraFlag extraFlag, orvik::TargetInfo targetInfo, Defragments defragments,
                    std::string chainId);
        std::string toStr() const;

        orvik::Path filePath;
        // Printed only; the worker is not told.
        std::string osName;
        orvik::Path lastVersionFilePath;
        DedupEngine::FileExtraFlag extraFlag;
        orvik::TargetInfo targetInfo;
        std::string chainId;
        Defragments defragments;
    };

    struct ResumeParams {
        orvik::Path filePath;
        orvik::Path lastVersionFilePath;
        DedupEngine::FileExtraFlag extraFlag;
        // What the stream had written before the interruption.
        StreamProgress progress;
        Defragments defragments;
    };

    struct EndParams {
        uint64_t fileSize = 0;
        std::string packedNtfsPreloadOffset;
    };

    DedupFile(StreamPtr stream, BeginParams params);
    DedupFile(StreamPtr stream, const ResumeParams& params);
    // A file never closed cancels its stream.
    virtual ~DedupFile();
    DedupFile(const DedupFile&) = delete;
    DedupFile& operator=(const DedupFile&) = delete;
    DedupFile(DedupFile&&) = delete;
    DedupFile& operator=(DedupFile&&) = delete;

    // A Data piece is at most 2 MiB; Zero and Hole ranges any length, `data` unread.
    void write(uint64_t offset, const char* data, uint64_t dataLen, DedupEngine::DataType dataType,
               int64_t timeoutMilli, orvik::ChargeInfo::Type chargeType);
    void write(uint64_t offset, const std::string& cloneFilePath, const std::vector<CloneInfo>& cloneInfos,
               int64_t timeoutMilli, orvik::ChargeInfo::Type chargeType);
    void read(uint64_t offset, uint64_t len);
    std::pair<bool, std::unique_ptr<ReadHelper>> waitRead(int64_t timeoutMilli);
    void close(const EndParams& params);
    bool waitClose(int64_t timeoutMilli);
    uint64_t getFileId() const;

private:
    struct impl;
    std::unique_ptr<impl> _pImpl;
};

} // namespace DedupAgent::Backup

namespace DedupAgent {

// Writes that wait until they are taken.
class ChunkedDedupFile : public Backup::DedupFile {
public:
    ChunkedDedupFile(Backup::StreamPtr stream, BeginParams params) : DedupFile(std::move(stream), std::move(params)) {}

    void writeBuffer(const char* buffer, uint64_t writeSize, uint64_t startOffset);
    // Zero or Hole only.
    void writeHoleOrZero(DedupEngine::DataType dataType, uint64_t length, uint64_t startOffset);
};

} // namespace DedupAgent
