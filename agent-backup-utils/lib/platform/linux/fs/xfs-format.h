#pragma once

// The parts of the XFS on-disk format that the reader uses. Multi-byte fields are big-endian on
// disk; offsets are in bytes from the start of their record.

#include <endian.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace agentbackuputils {

// On-disk (big-endian) to host order.
inline uint16_t toLittleEndian(uint16_t value)
{
    return be16toh(value);
}
inline uint32_t toLittleEndian(uint32_t value)
{
    return be32toh(value);
}
inline uint64_t toLittleEndian(uint64_t value)
{
    return be64toh(value);
}
// Copies an n-byte big-endian array into `dest` in reverse order.
inline void toLittleEndian(const uint8_t* src, uint8_t* dest, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        dest[i] = src[n - 1 - i];
    }
}

// The field of type T at `offset` in the byte order of this host (log item payloads).
template <typename T> T hostFieldAt(const uint8_t* record, size_t offset)
{
    T value;
    std::memcpy(&value, record + offset, sizeof(value));
    return value;
}

// The big-endian field of type T at `offset` of a raw record.
template <typename T> T fieldAt(const uint8_t* record, size_t offset)
{
    const T value = hostFieldAt<T>(record, offset);
    if constexpr (sizeof(T) == 1) {
        return value;
    } else {
        return toLittleEndian(value);
    }
}

namespace xfs {

// Superblock (xfs_sb), read from the start of the device.
inline constexpr size_t kSuperBlockSize = 264;
inline constexpr uint32_t kSuperBlockMagic = 0x58465342; // "XFSB"
inline constexpr size_t kSbMagicnum = 0;
inline constexpr size_t kSbBlocksize = 4;
inline constexpr size_t kSbDblocks = 8;
inline constexpr size_t kSbUuid = 32;
inline constexpr size_t kSbLogstart = 48;
inline constexpr size_t kSbRootino = 56;
inline constexpr size_t kSbLogblocks = 96;
inline constexpr size_t kSbAgblocks = 84;
inline constexpr size_t kSbAgcount = 88;
inline constexpr size_t kSbVersionnum = 100;
inline constexpr size_t kSbSectsize = 102;
inline constexpr size_t kSbInodesize = 104;
inline constexpr size_t kSbInopblog = 123;
inline constexpr size_t kSbAgblklog = 124;
inline constexpr size_t kSbFdblocks = 144;
inline constexpr size_t kSbQflags = 176;
inline constexpr size_t kSbFeatures2 = 200;
inline constexpr size_t kSbFeaturesIncompat = 216;

// Log: 512-byte basic blocks, each stamped in its first word with the cycle (pass over the log)
// that wrote it; a record header keeps its magic there and the cycle in the next word.
inline constexpr uint64_t kLogBasicBlock = 512;
inline constexpr uint32_t kLogHeaderMagic = 0xFEEDBABE;
inline constexpr size_t kLhCycle = 4;
inline constexpr size_t kLhVersion = 8;
inline constexpr size_t kLhLen = 12;
inline constexpr size_t kLhNumLogops = 40;
inline constexpr size_t kLhSize = 320;
inline constexpr uint32_t kLogVersion2 = 0x2;
// Header bytes whose cycle words one header block holds; larger records need more header blocks.
inline constexpr uint32_t kLogHeaderCycleSize = 32 * 1024;
inline constexpr size_t kLhLsn = 16;
inline constexpr size_t kLhTailLsn = 24;
// The first word of each data block of the record, which the cycle stamp replaced.
inline constexpr size_t kLhCycleData = 44;
inline constexpr size_t kLogHeaderCycleWords = kLogHeaderCycleSize / kLogBasicBlock;
// Operation header (xlog_op_header), then its payload: tid, length, client, flags.
inline constexpr size_t kOpHeaderSize = 12;
inline constexpr size_t kOhTid = 0;
inline constexpr size_t kOhLen = 4;
inline constexpr size_t kOhFlags = 9;
inline constexpr uint8_t kLogContinueTrans = 0x04;
inline constexpr uint8_t kLogWasContTrans = 0x08;
inline constexpr uint8_t kLogUnmountTrans = 0x20;
// Payloads of a transaction, in the byte order of the host that wrote them: the transaction header
// and the buffer log item's format (type, region count, flags, length in basic blocks, disk address).
inline constexpr uint32_t kTransHeaderMagic = 0x5452414E; // "TRAN"
inline constexpr uint16_t kLogItemBuffer = 0x123C;
inline constexpr size_t kBufFormatSize = 16;
inline constexpr size_t kBlfSize = 2;
inline constexpr size_t kBlfLen = 6;
inline constexpr size_t kBlfBlkno = 8;

// Allocation-group free-space header (xfs_agf), one sector into the group.
inline constexpr size_t kAgfSize = 224;
inline constexpr uint32_t kAgfMagic = 0x58414746; // "XAGF"
inline constexpr size_t kAgfMagicnum = 0;
inline constexpr size_t kAgfBnoRoot = 16;
inline constexpr size_t kAgfFlfirst = 40;
inline constexpr size_t kAgfFllast = 44;
inline constexpr size_t kAgfFlcount = 48;

// Allocation-group free list (xfs_agfl), three sectors into the group.
inline constexpr size_t kAgflHeaderReadSize = 40;
inline constexpr size_t kAgflHeaderSize = 36;
inline constexpr uint32_t kAgflMagic = 0x5841464C; // "XAFL"

// Short-form free-space B+tree block (xfs_tree_header).
inline constexpr size_t kTreeHeaderReadSize = 56;
inline constexpr uint32_t kAbtbMagic = 0x41425442; // "ABTB", 16-byte header
inline constexpr uint32_t kAb3bMagic = 0x41423342; // "AB3B", 56-byte header
inline constexpr uint32_t kShortHeaderLength = 16;
inline constexpr uint32_t kShortCrcHeaderLength = 56;
inline constexpr size_t kBbMagic = 0;
inline constexpr size_t kBbLevel = 4;
inline constexpr size_t kBbNumrecs = 6;
inline constexpr size_t kBbRightsibShort = 12;
inline constexpr uint32_t kNullAgBlock = 0xFFFFFFFF;
inline constexpr size_t kTreeRecSize = 8;        // startblock u32, blockcount u32
inline constexpr size_t kTreeNodeEntrySize = 12; // key 8 bytes + pointer 4 bytes

// Inode (xfs_dinode).
inline constexpr size_t kDinodeReadSize = 176;
inline constexpr uint16_t kDinodeMagic = 0x494E; // "IN"
inline constexpr size_t kDiMagic = 0;
inline constexpr size_t kDiMode = 2;
inline constexpr size_t kDiVersion = 4;
inline constexpr size_t kDiFormat = 5;
inline constexpr size_t kDiNextents = 76;
inline constexpr size_t kDiForkoff = 82;
inline constexpr int kInodeCoreSizeV2 = 100;
inline constexpr int kInodeCoreSizeV3 = 176;
inline constexpr uint16_t kFileTypeMask = 0xF000;
inline constexpr uint16_t kRegularFile = 0x8000;

enum xfs_dinode_fmt : uint8_t {
    XFS_DINODE_FMT_DEV = 0,
    XFS_DINODE_FMT_LOCAL = 1,
    XFS_DINODE_FMT_EXTENTS = 2,
    XFS_DINODE_FMT_BTREE = 3,
    XFS_DINODE_FMT_UUID = 4,
};

// Block-map B+tree: the root inside the inode (xfs_bmdr_block) and long-form blocks.
inline constexpr size_t kBmdrHeaderSize = 4; // bb_level u16, bb_numrecs u16
inline constexpr size_t kBmbtRightsib = 16;
inline constexpr uint32_t kBmapMagic = 0x424D4150; // "BMAP", 24-byte header
inline constexpr uint32_t kBma3Magic = 0x424D4133; // "BMA3", 72-byte header
inline constexpr uint32_t kLongHeaderLength = 24;
inline constexpr uint32_t kLongCrcHeaderLength = 72;
inline constexpr uint64_t kNullFsBlock = ~0ULL;
inline constexpr size_t kExtentRecSize = 16;
inline constexpr size_t kBmbtKeyPtrSize = 16; // key 8 bytes + pointer 8 bytes

// Deeper trees than this do not exist on a sane file system.
inline constexpr unsigned kMaxTreeLevels = 16;

} // namespace xfs

// The inode fields the reader uses, in host order.
struct xfs_dinode {
    uint16_t di_magic = 0;
    uint16_t di_mode = 0;
    uint8_t di_version = 0;
    uint8_t di_format = 0;
    uint32_t di_nextents = 0;
    uint8_t di_forkoff = 0;
};

// One block-map extent record: its two 64-bit words in host order.
struct XfsExtent {
    uint64_t m_h64 = 0;
    uint64_t m_l64 = 0;

    static XfsExtent fromRaw(const uint8_t* record)
    {
        return {fieldAt<uint64_t>(record, 0), fieldAt<uint64_t>(record, 8)};
    }
    uint64_t getFileBlock() const { return (m_h64 >> 9) & ((1ULL << 54) - 1); }
    // AG-encoded start block.
    uint64_t getBlockNumber() const { return ((m_h64 & 0x1FF) << 43) | (m_l64 >> 21); }
    uint64_t getBlockCount() const { return m_l64 & 0x1FFFFF; }
};

} // namespace agentbackuputils
