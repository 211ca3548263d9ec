// The bucket meta of a group as one object: appending the meta of new buckets of a stream, reading
// info records and fingerprints of single buckets, and rolling uncommitted appends back.
//
// A group with no committed bucket is new: it is written entirely in the write area. A group
// with committed buckets keeps its ".inf" file in the index pool, changed in place only at and
// above the commit point; its header remembers the table CRCs of the committed state so that
// rollbackBucketMeta can return to it. Fingerprint segments are written only in the write area.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "orvik/cache"
#include "orvik/path.h"
#include "zelmdedup-engine/repository/aligned_io.h"
#include "zelmdedup-engine/repository/bucket_compact.h"
#include "zelmdedup-engine/repository/bucket_meta_format.h"
#include "zelmdedup-engine/repository/bucket_meta_io.h"

namespace DedupEngine {

class IoHelper;
class PoolControl;

// Whether none of the group's buckets lies below its stream's commit id.
bool isNewInfoGroup(const PoolControl& pc, const GroupID& groupId);
bool isNewInfoGroup(const PoolControl& pc, uint8_t streamId, uint64_t bukId);

class BucketMeta {
public:
    static constexpr size_t INFO_ALIGNED_HEADER_OFFSET = 4096;
    static constexpr size_t FGPR_ALIGNED_HEADER_OFFSET = 12288;

    // (info table CRC, fingerprint table CRC, modified segments, new segments)
    using FlushResult = std::tuple<uint32_t, uint32_t, GroupSegIDSet, GroupSegIDSet>;

    BucketMeta(orvik::ScopedMmap& infHead, orvik::ScopedMmap& fgpHead, std::unique_ptr<AlignedIO>& pInfIO,
               std::unique_ptr<AlignedIO>& pFgpIO);

    // Read-only; the info file lies in `infPoolPath`.
    static std::unique_ptr<BucketMeta> GetBucketMeta(const orvik::Path& infPoolPath, const orvik::Path& indexPoolPath,
                                                     const orvik::Path& indexPoolWrite, const GroupID& groupID,
                                                     const std::shared_ptr<IoHelper>& ioHelper);
    // Throws DataCorrupt when the header's CRCs do not match the tables.
    static void CheckBucketMetaCrc(const orvik::Path& infPath);

    // Syncs the info file and releases both I/O objects; the tables stay mapped until destruction.
    FlushResult flush();

    const GroupID& getGroupID() const { return _gid; }
    AlignedFile& refInf() { return _inf; }
    AlignedFile& refFgp() { return _fgp; }

private:
    const GroupID _gid;
    AlignedFile _inf;
    AlignedFile _fgp;
};

class BucketMetaAppend {
public:
    // (modified groups, new groups, modified segments, new segments)
    using FlushResult = std::tuple<GroupIDSet, GroupIDSet, GroupSegIDSet, GroupSegIDSet>;

    BucketMetaAppend(uint8_t streamID, UploadFunc uploadFunc);
    BucketMetaAppend(const BucketMetaAppend&) = delete;
    BucketMetaAppend& operator=(const BucketMetaAppend&) = delete;
    // Leaves an open group without header update: it must be rolled back before the next write.
    ~BucketMetaAppend();

    // Buckets of the stream in increasing id order, each once, none below the commit id.
    void append(const PoolControl& pc, uint64_t bukID, uint32_t mode, uint64_t sessID, uint64_t seqID,
                uint16_t chunkNum, const char* stHash, std::vector<uint16_t> vSamp);
    // Writes records of the older format (given version, no sequence id).
    void appendTestOldVer(const PoolControl& pc, uint64_t bukID, uint32_t mode, uint64_t sessID, uint16_t chunkNum,
                          const char* stHash, std::vector<uint16_t> vSamp, uint16_t majorVer, uint16_t minorVer);
    // Finishes the open group and hands over the touched files; the appender can go on.
    FlushResult flush();

    uint8_t getStreamId() const { return _streamID; }

private:
    void _append(const PoolControl& pc, uint64_t bukID, uint32_t mode, uint64_t sessID, uint64_t seqID,
                 uint16_t chunkNum, const char* stHash, const std::vector<uint16_t>& vSamp, uint16_t majorVer,
                 uint16_t minorVer);
    void _prepare(const PoolControl& pc, uint64_t bukID, bool blNewGroup);
    void _flush(bool blPrepare);

    const uint8_t _streamID;
    const UploadFunc _uploadFunc;
    std::unique_ptr<BucketMeta> _pMeta;
    bool _blUpdateLastHeaderCrc = false;
    GroupIDSet _infModSet;
    GroupIDSet _infNewSet;
    GroupSegIDSet _fgpModSet;
    GroupSegIDSet _fgpNewSet;
};

class BucketMetaRead {
public:
    using Fingerprints = std::pair<std::unique_ptr<char[]>, uint16_t>;

    explicit BucketMetaRead(std::shared_ptr<IoHelper> ioHelper);

    void clear() { _cache.clear(); }

    // The source is a pool control, whose buckets at or above the commit id are read from the write area, or an
    // index pool path, whose buckets all count as committed.
    template <typename Source> BucketInfo loadInfo(const Source& source, uint8_t streamID, uint64_t bukID)
    {
        return _loadInfo(_open(source, streamID, bukID), streamID, bukID);
    }
    template <typename Source> uint64_t loadSeqID(const Source& source, uint8_t streamID, uint64_t bukID)
    {
        return _loadSeqID(_open(source, streamID, bukID), streamID, bukID);
    }
    template <typename Source> bool isSeqIDAvailable(const Source& source, uint8_t streamID, uint64_t bukID)
    {
        return _isSeqIDAvailable(_open(source, streamID, bukID), streamID, bukID);
    }
    // The whole run, checked against its slot CRC.
    template <typename Source> Fingerprints loadFingerprint(const Source& source, uint8_t streamID, uint64_t bukID)
    {
        return _loadWhole(_open(source, streamID, bukID), bukID);
    }
    // Only the extents of `bukEtSet`, each block checked against `vBlkCrc`.
    template <typename Source>
    Fingerprints loadFingerprint(const Source& source, uint8_t streamID, uint64_t bukID,
                                 const std::vector<uint32_t>& vBlkCrc, const BukExtentSet& bukEtSet)
    {
        return _loadRange(_open(source, streamID, bukID), streamID, bukID, vBlkCrc, bukEtSet);
    }
    // Bucket ids with an occupied info or fingerprint slot.
    std::set<uint64_t> loadOccupiedBucketIds(const orvik::Path& indexPoolPath, const GroupID& groupId);

    // The committed segment the next append of the stream continues, if any.
    static std::pair<bool, GroupSegID> getInUseFingerprintGroupSegID(const orvik::Path& indexPoolPath, uint8_t streamID,
                                                                     uint64_t commitID,
                                                                     const std::shared_ptr<IoHelper>& ioHelper);

private:
    // A bucket's metadata and whether its records are committed.
    struct Opened {
        BucketMeta& meta;
        bool blStable;
    };

    BucketMeta& _prepare(const PoolControl& pc, uint8_t streamID, uint64_t bukID);
    BucketMeta& _prepare(const orvik::Path& indexPoolPath, uint8_t streamID, uint64_t bukID);
    Opened _open(const PoolControl& pc, uint8_t streamID, uint64_t bukID);
    Opened _open(const orvik::Path& indexPoolPath, uint8_t streamID, uint64_t bukID);
    BucketMeta& _initMeta(const orvik::Path& infPoolPath, const orvik::Path& indexPoolPath,
                          const orvik::Path& indexPoolWrite, const GroupID& gid);
    BucketInfo _loadInfo(const Opened& opened, uint8_t streamID, uint64_t bukID);
    uint64_t _loadSeqID(const Opened& opened, uint8_t streamID, uint64_t bukID);
    bool _isSeqIDAvailable(const Opened& opened, uint8_t streamID, uint64_t bukID);
    Fingerprints _loadWhole(const Opened& opened, uint64_t bukID);
    Fingerprints _loadRange(const Opened& opened, uint8_t streamID, uint64_t bukID,
                            const std::vector<uint32_t>& vBlkCrc, const BukExtentSet& bukEtSet);

    orvik::LRUCache<GroupID, std::unique_ptr<BucketMeta>, 4> _cache;
    std::shared_ptr<IoHelper> _ioHelper;
};

// Rewrites the meta of single committed buckets in place in the index pool, one group open at a
// time; each finished group's header keeps the table CRCs from before the repair as its last CRCs.
class BucketMetaFix {
public:
    BucketMetaFix();
    BucketMetaFix(const BucketMetaFix&) = delete;
    BucketMetaFix& operator=(const BucketMetaFix&) = delete;
    // Releases an open group without writing its header.
    ~BucketMetaFix();

    // Replaces the bucket's fingerprints by zeros and its info record by one without samples,
    // carrying the given mode, session id and sequence id.
    void eraseFingerprint(const orvik::Path& indexPoolPath, uint8_t streamID, uint64_t bukID, uint64_t seqID,
                          uint32_t mode, uint64_t sessID);
    // Finishes the open group.
    void flush();

private:
    BucketMeta& _prepare(const orvik::Path& indexPoolPath, uint8_t streamID, uint64_t bukID);
    void _flush();

    std::unique_ptr<BucketMeta> _pMeta;
};

// (record total, (first record, count) ranges) of the extents of `bukEtSet` in a run of `recNum`.
std::pair<uint16_t, std::vector<AlignedFile::RecordRange>> get_range_list(const BukExtentSet& bukEtSet,
                                                                          uint32_t recNum);

// Undoes uncommitted appends of a group with committed buckets: empties the slots from `bukID`
// (the stream's commit id) on and restores the header CRCs of the committed state.
void rollbackBucketMeta(const orvik::Path& indexPoolPath, uint8_t streamID, uint64_t bukID);

} // namespace DedupEngine
