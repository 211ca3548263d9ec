// The bucket meta of a group of 1024 buckets: one ".inf" file (group header, the two slot tables
// and a 4 KiB info record per bucket) and ".fgp" segment files of 4 MiB holding the fingerprint
// runs. This header fixes their layouts and names.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <set>
#include <tuple>
#include <vector>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/index_header.h"
#include "zelmdedup-engine/util/struct.h"

namespace orvik {
class ScopedMmap;
}

namespace DedupEngine {

inline constexpr const char* BUCKET_INFO_SUFFIX = ".inf";
inline constexpr const char* FINGERPRINT_SUFFIX = ".fgp";
// Header, the zero gap, both tables and room for every info record.
inline constexpr uint64_t BUCKET_INFO_FILE_SIZE = 0x405000;
inline constexpr uint32_t BUCKET_INFO_DATA_OFFSET = 20480;
inline constexpr size_t BUCKET_INFO_RECORD_LENG = 4096;

// (mode, session id, sampled chunk indices, fingerprint block CRCs) of one bucket.
using BucketInfo = std::tuple<uint32_t, uint64_t, std::vector<uint16_t>, std::vector<uint32_t>>;

// The group header at offset 0 of the ".inf" file: the CRCs of both slot tables and, while
// uncommitted appends are present, the CRCs the tables had at the last commit.
class MetaHeader : public IndexHeader {
public:
    static constexpr MagicType META_MAGIC = makeMagic("GMet");
    static constexpr size_t OFF_INFO_CRC = 8;
    static constexpr size_t OFF_FGPR_CRC = 12;
    static constexpr size_t OFF_INFO_LAST_CRC = 16;
    static constexpr size_t OFF_FGPR_LAST_CRC = 20;

    MetaHeader(uint32_t infCrc, uint32_t fgpCrc);
    MetaHeader(const char* buf, const orvik::Path& path, OpenAction action);

    uint32_t getInfoHeaderCrc() const { return _getField<uint32_t>(OFF_INFO_CRC); }
    uint32_t getFingerprintHeaderCrc() const { return _getField<uint32_t>(OFF_FGPR_CRC); }
    uint32_t getInfoLastHeaderCrc() const { return _getField<uint32_t>(OFF_INFO_LAST_CRC); }
    uint32_t getFingerprintLastHeaderCrc() const { return _getField<uint32_t>(OFF_FGPR_LAST_CRC); }

    // With `blUpdateLast` the current CRCs are kept as the last ones first.
    void update(uint32_t infCrc, uint32_t fgpCrc, bool blUpdateLast);
    // Back to the CRCs of the last commit.
    void rollback();
    // Throws DataCorrupt when a mapped table does not match its CRC, the info table first.
    void checkCrc(const orvik::ScopedMmap& infHead, const orvik::ScopedMmap& fgpHead, const orvik::Path& path) const;
};

// Info records carry a sequence id from major 1 on; readers accept majors 0 and 1.
class InfoVersion : public FileVersionTemplate<1, 0> {
public:
    static constexpr uint16_t MAJOR = 1;
    static constexpr uint16_t MINOR = 0;
};

// The first 64 bytes of a bucket's 4096-byte info record.
class InfoHeader : public IndexHeader {
public:
    static constexpr MagicType INFO_MAGIC = makeMagic("biNF");
    static constexpr size_t OFF_MODE = 8;
    static constexpr size_t OFF_SESSION_ID = 12;
    static constexpr size_t OFF_SAMPLED_NUM = 20;
    static constexpr size_t OFF_SAMPLED_CRC = 22;
    static constexpr size_t OFF_HASH_CRC_NUM = 26;
    static constexpr size_t OFF_SEQ_ID = 28;
    static constexpr size_t MAX_SAMPLED_NUM = 1024;
    static constexpr uint16_t ADD_SEQ_ID_MAJOR = 1;

    InfoHeader(uint32_t mode, uint64_t sessID, uint64_t seqID, uint16_t sampledNum, uint32_t sampledCrc,
               uint16_t hashCrcNum, uint16_t major, uint16_t minor);
    InfoHeader(const char* buf, uint8_t streamID, uint64_t bukID, OpenAction action);

    uint32_t getMode() const { return _getField<uint32_t>(OFF_MODE); }
    uint64_t getSessionID() const { return _getField<uint64_t>(OFF_SESSION_ID); }
    uint16_t getSampledNum() const { return _getField<uint16_t>(OFF_SAMPLED_NUM); }
    uint32_t getSampledCrc() const { return _getField<uint32_t>(OFF_SAMPLED_CRC); }
    uint16_t getHashCrcNum() const { return _getField<uint16_t>(OFF_HASH_CRC_NUM); }
    uint64_t getSequenceID() const { return _getField<uint64_t>(OFF_SEQ_ID); }
    bool isSequenceIDAvailable() const { return getVer().first >= ADD_SEQ_ID_MAJOR; }
};

// One fingerprint segment file of a group.
class GroupSegID {
public:
    static constexpr size_t BinaryDataSize = 10;

    GroupSegID(const GroupID& gid, uint16_t idx) : _gid(gid), _idx(idx) {}

    const GroupID& getGroupID() const { return _gid; }
    uint16_t getSegIdx() const { return _idx; }

    // Group id as big-endian u64, then the segment number as big-endian u16.
    void dumpBigEndianData(char* buf) const;
    static GroupSegID FromBigEndianData(const char* buf);

    friend auto operator<=>(const GroupSegID&, const GroupSegID&) = default;

private:
    GroupID _gid;
    uint16_t _idx;
};

using GroupSegIDSet = std::set<GroupSegID>;
using GroupIDSet = std::set<GroupID>;

orvik::Path getBucketInfoPath(const orvik::Path& poolPath, const GroupID& groupId);
// The same, after creating the missing directories.
orvik::Path prepareBucketInfoPath(const orvik::Path& poolPath, const GroupID& groupId);
orvik::Path getFingerprintPath(const orvik::Path& poolPath, const GroupSegID& groupSegId);
orvik::Path prepareFingerprintPath(const orvik::Path& poolPath, const GroupSegID& groupSegId);
// The group's segment files: the ".fgp" files of its directory, which holds no other group.
std::set<orvik::Path> listFingerprintPaths(const orvik::Path& poolPath, const GroupID& groupId);

} // namespace DedupEngine
