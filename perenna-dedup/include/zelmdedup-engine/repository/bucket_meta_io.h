// The data areas of a group's two aligned block files: the info records inside the ".inf" file,
// and the fingerprint runs spread over 4 MiB segment files. Committed segments in the index pool
// are never written: a writer continues a committed segment in a copy in the write area and
// records which segments it copied ("modified") and which it created ("new").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/aligned_io.h"
#include "zelmdedup-engine/repository/bucket_meta_format.h"

namespace DedupEngine {

class IoHelper;

// Receives each file a bucket meta writer is done with (for upload); may be empty.
using UploadFunc = std::function<void(const orvik::Path&)>;

// Mode of every bucket meta file this process creates: backed-up data.
inline constexpr mode_t BUCKET_META_FILE_MODE = 0600;

class InfoIO : public AlignedIO {
public:
    // Writable objects need a local backend and an existing ".inf" file.
    InfoIO(const orvik::Path& indexPoolPath, const GroupID& gid, bool blReadOnly,
           const std::shared_ptr<IoHelper>& ioHelper);

    void pread(char* buf, size_t len, uint32_t offset, bool blStable) override;
    void pwrite(const char* buf, size_t len, uint32_t offset, bool blNewGroup) override;
};

class FingerprintIO : public AlignedIO {
public:
    static constexpr uint32_t SegmentSizeBitNum = 22;
    static constexpr uint64_t SegmentSize = uint64_t{1} << SegmentSizeBitNum;

    // `blRewrite`: runs of committed buckets are rewritten where they are, so the segments a run
    // crosses into exist already and are opened as they are.
    FingerprintIO(const orvik::Path& indexPoolPath, const orvik::Path& indexPoolWrite, const GroupID& gid,
                  bool blReadOnly, UploadFunc uploadFunc, const std::shared_ptr<IoHelper>& ioHelper,
                  bool blRewrite = false);

    // `blStable`: read the index pool (through the backend), else the write area.
    void pread(char* buf, size_t len, uint32_t offset, bool blStable) override;
    void pwrite(const char* buf, size_t len, uint32_t offset, bool blNewGroup) override;
    // (modified, new) segments so far, moved out.
    std::pair<GroupSegIDSet, GroupSegIDSet> flush();

    static uint16_t getSegIdx(uint64_t offset) { return static_cast<uint16_t>(offset >> SegmentSizeBitNum); }
    static uint32_t getSegOff(uint64_t offset) { return static_cast<uint32_t>(offset & (SegmentSize - 1)); }

private:
    // Opens (or keeps) the segment of `offset` and seeks there: (newly opened, bytes left in it).
    std::pair<bool, uint64_t> _openSeek(uint64_t offset, int openFlag, bool blWritePool);
    // The write-area copy of a committed segment; whether the committed segment exists.
    bool _copyCommittedSegment(const GroupSegID& gs);
    bool _isLocal() const;

    const orvik::Path _indexPoolPath;
    const orvik::Path _indexPoolWrite;
    const UploadFunc _uploadFunc;
    std::shared_ptr<IoHelper> _ioHelper;
    const bool _blRewrite;
    bool _blWritePool = false;
    uint16_t _curSegIdx = 0xFFFF;
    GroupSegIDSet _modSet;
    GroupSegIDSet _newSet;
};

// Opens an index file of the pool (bucket meta, reference counts); one it creates gets
// BUCKET_META_FILE_MODE.
std::unique_ptr<orvik::ScopedFd> openIndexFile(const orvik::Path& path, int openFlag);

} // namespace DedupEngine
