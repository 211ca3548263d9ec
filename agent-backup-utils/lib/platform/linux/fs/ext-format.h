/*
 * Names the offsets and flag bits of the on-disk records and decodes super blocks, group
 * descriptors and inodes into host-order structures. The decoders go through leField, which copies
 * bytes and so works at any alignment. They take a bare pointer and judge no values: the caller
 * must supply a long enough buffer and check the decoded fields before using them.
 */
#pragma once

// The parts of the ext2/3/4 on-disk format that the reader uses. Multi-byte fields are
// little-endian on disk; offsets are in bytes from the start of their record.

#include <agent-backup-utils/platform/linux/fs/ext.h>

#include <endian.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace agentbackuputils::ext {

// The little-endian field of type T at `offset` of a raw record.
template <typename T> T leField(const uint8_t* record, size_t offset)
{
    // Copied because a field in a raw buffer may not be aligned for T. The record must have
    // sizeof(T) bytes from `offset` on.
    T value;
    std::memcpy(&value, record + offset, sizeof(value));
    if constexpr (sizeof(T) == 1) {
        return value;
    } else if constexpr (sizeof(T) == 2) {
        return le16toh(value);
    } else if constexpr (sizeof(T) == 4) {
        return le32toh(value);
    } else {
        return le64toh(value);
    }
}

// The big-endian 32-bit field at `offset`: the journal's records are big-endian.
inline uint32_t beField32(const uint8_t* record, size_t offset)
{
    uint32_t value;
    std::memcpy(&value, record + offset, sizeof(value));
    return be32toh(value);
}

// A fixed byte position, whatever the block size, so it can be read before that size is known.
inline constexpr uint64_t kSuperBlockOffset = 1024;
inline constexpr size_t kSuperBlockSize = 1024;
inline constexpr uint16_t kSuperMagic = 0xEF53;
// The last four bytes of the super block, so the checksum can cover all that comes before it.
inline constexpr size_t kSuperChecksumOffset = 1020;
// The block size is 1024 shifted left by this exponent, so 6 means 64 KiB.
inline constexpr uint32_t kMaxLogBlockSize = 6;
// Clusters of at most 1 GiB.
inline constexpr uint32_t kMaxLogClusterSize = 20;
inline constexpr uint32_t kMaxBlocksPerGroupUnit = 65528;

// The feature bits belong to three separate words, and values repeat between them: 0x0004 is a
// journal in the compat word but pending recovery in the incompat word. Test each constant against
// its own word.
inline constexpr uint32_t kCompatHasJournal = 0x0004;
inline constexpr uint32_t kCompatSparseSuper2 = 0x0200;
inline constexpr uint32_t kIncompatRecover = 0x0004;
inline constexpr uint32_t kIncompatJournalDev = 0x0008;
inline constexpr uint32_t kIncompatMetaBg = 0x0010;
inline constexpr uint32_t kIncompat64Bit = 0x0080;
inline constexpr uint32_t kIncompatMmp = 0x0100;
inline constexpr uint32_t kIncompatEaInode = 0x0400;
inline constexpr uint32_t kIncompatCsumSeed = 0x2000;
inline constexpr uint32_t kRoCompatSparseSuper = 0x0001;
inline constexpr uint32_t kRoCompatGdtCsum = 0x0010;
inline constexpr uint32_t kRoCompatBigalloc = 0x0200;
inline constexpr uint32_t kRoCompatMetadataCsum = 0x0400;
inline constexpr uint8_t kChecksumTypeCrc32c = 1;

// Short descriptors have 32 bytes; the 64-byte form adds the high halves of the same fields behind
// them.
inline constexpr uint32_t kMinDescriptorSize = 32;
inline constexpr uint32_t kDescriptorSize64 = 64;
inline constexpr size_t kDescriptorChecksumOffset = 30;

inline constexpr uint32_t kGoodOldInodeSize = 128;
// Covers the flags and the whole block map, which ends at 40 + 15 * 4 = 100.
inline constexpr size_t kInodeReadSize = 128;
inline constexpr size_t kInodeFlagsOffset = 32;
inline constexpr size_t kInodeBlockOffset = 40;
inline constexpr uint32_t kInodeExtentsFlag = 0x80000;
inline constexpr uint32_t kInodeInlineDataFlag = 0x10000000;
inline constexpr uint64_t kBadBlocksInode = 1;

// Extent tree records, 12 bytes each.
inline constexpr size_t kExtentRecordSize = 12;
// These two are offsets in the header that opens each extent node.
inline constexpr size_t kEhEntries = 2;
inline constexpr size_t kEhDepth = 6;
// Offsets in an index record, which points to a child node; its block number is split into 32 low
// and 16 high bits.
inline constexpr size_t kEiLeaf = 4;
inline constexpr size_t kEiLeafHi = 8;
// Offsets in a leaf record, which describes a run of data blocks. The high half of the start comes
// before the low one here.
inline constexpr size_t kEeLen = 4;
inline constexpr size_t kEeStartHi = 6;
inline constexpr size_t kEeStart = 8;
inline constexpr uint16_t kMaxInitializedExtentLength = 32768;

// Journal super block, big-endian, in the first block of the journal.
inline constexpr uint32_t kJournalMagic = 0xC03B3998;
inline constexpr size_t kJournalHeaderSize = 32;
// Offset of the block type; the two values below mark a journal super block of version 1 or 2.
inline constexpr size_t kJournalBlockType = 4;
inline constexpr uint32_t kJournalSuperV1 = 3;
inline constexpr uint32_t kJournalSuperV2 = 4;
// First block of the oldest transaction not yet checkpointed; 0 when the journal is empty.
inline constexpr size_t kJournalStart = 28;

// Block map: twelve direct entries, then single, double and triple indirect.
inline constexpr size_t kDirectBlocks = 12;
// 15 words of 4 bytes make 60 bytes, the same area that holds the root of an extent tree.
inline constexpr size_t kBlockMapEntries = 15;

// `raw` must hold the full 1024 bytes, since the checksum is read from the last four. The
// undecoded bytes are kept beside the host-order fields.
inline ext4_super_block decodeSuperBlock(const uint8_t* raw)
{
    ext4_super_block sb;
    std::memcpy(sb.raw.data(), raw, sb.raw.size());
    sb.s_inodes_count = leField<uint32_t>(raw, 0);
    sb.s_blocks_count_lo = leField<uint32_t>(raw, 4);
    sb.s_r_blocks_count_lo = leField<uint32_t>(raw, 8);
    sb.s_free_blocks_count_lo = leField<uint32_t>(raw, 12);
    sb.s_free_inodes_count = leField<uint32_t>(raw, 16);
    sb.s_first_data_block = leField<uint32_t>(raw, 20);
    sb.s_log_block_size = leField<uint32_t>(raw, 24);
    sb.s_log_cluster_size = leField<uint32_t>(raw, 28);
    sb.s_blocks_per_group = leField<uint32_t>(raw, 32);
    sb.s_clusters_per_group = leField<uint32_t>(raw, 36);
    sb.s_inodes_per_group = leField<uint32_t>(raw, 40);
    sb.s_magic = leField<uint16_t>(raw, 56);
    sb.s_rev_level = leField<uint32_t>(raw, 76);
    sb.s_inode_size = leField<uint16_t>(raw, 88);
    sb.s_feature_compat = leField<uint32_t>(raw, 92);
    sb.s_feature_incompat = leField<uint32_t>(raw, 96);
    sb.s_feature_ro_compat = leField<uint32_t>(raw, 100);
    // A UUID is a plain byte string, so it is copied without byte swapping.
    std::memcpy(sb.s_uuid.data(), raw + 104, sb.s_uuid.size());
    sb.s_reserved_gdt_blocks = leField<uint16_t>(raw, 206);
    sb.s_journal_inum = leField<uint32_t>(raw, 224);
    sb.s_desc_size = leField<uint16_t>(raw, 254);
    sb.s_first_meta_bg = leField<uint32_t>(raw, 260);
    // High halves of the three block counts above; they are stored apart and not combined here.
    sb.s_blocks_count_hi = leField<uint32_t>(raw, 336);
    sb.s_r_blocks_count_hi = leField<uint32_t>(raw, 340);
    sb.s_free_blocks_count_hi = leField<uint32_t>(raw, 344);
    sb.s_checksum_type = leField<uint8_t>(raw, 373);
    sb.s_backup_bgs = {leField<uint32_t>(raw, 588), leField<uint32_t>(raw, 592)};
    sb.s_checksum_seed = leField<uint32_t>(raw, 624);
    sb.s_checksum = leField<uint32_t>(raw, kSuperChecksumOffset);
    return sb;
}

// Decodes a descriptor entry; only an entry of exactly 64 bytes carries the high halves.
inline ext4_group_desc decodeGroupDescriptor(const uint8_t* raw, uint32_t descriptor_size)
{
    ext4_group_desc desc;
    desc.bg_block_bitmap_lo = leField<uint32_t>(raw, 0);
    desc.bg_inode_bitmap_lo = leField<uint32_t>(raw, 4);
    desc.bg_inode_table_lo = leField<uint32_t>(raw, 8);
    desc.bg_free_blocks_count_lo = leField<uint16_t>(raw, 12);
    desc.bg_free_inodes_count_lo = leField<uint16_t>(raw, 14);
    desc.bg_used_dirs_count_lo = leField<uint16_t>(raw, 16);
    desc.bg_flags = leField<uint16_t>(raw, 18);
    desc.bg_itable_unused_lo = leField<uint16_t>(raw, 28);
    desc.bg_checksum = leField<uint16_t>(raw, kDescriptorChecksumOffset);
    // In a table of 32-byte entries, the bytes from 32 on belong to the next descriptor and must
    // not be taken for high halves.
    if (descriptor_size == kDescriptorSize64) {
        desc.bg_block_bitmap_hi = leField<uint32_t>(raw, 32);
        desc.bg_inode_bitmap_hi = leField<uint32_t>(raw, 36);
        desc.bg_inode_table_hi = leField<uint32_t>(raw, 40);
        desc.bg_free_blocks_count_hi = leField<uint16_t>(raw, 44);
        desc.bg_free_inodes_count_hi = leField<uint16_t>(raw, 46);
        desc.bg_used_dirs_count_hi = leField<uint16_t>(raw, 48);
        desc.bg_itable_unused_hi = leField<uint16_t>(raw, 50);
    }
    return desc;
}

// The map words are converted even when they hold an extent tree, so a reader of that tree must
// convert them back first.
inline ext4_inode decodeInode(const uint8_t* raw)
{
    ext4_inode inode;
    inode.i_flags = leField<uint32_t>(raw, kInodeFlagsOffset);
    for (size_t i = 0; i < inode.i_block.size(); ++i) {
        // Entry 12, the single indirect block, is at 40 + 48 = 88.
        inode.i_block[i] = leField<uint32_t>(raw, kInodeBlockOffset + 4 * i);
    }
    return inode;
}

// Rounds up without a + b - 1, which could wrap: 10 by 4 gives 9 / 4 + 1 = 3, and 8 by 4 gives 2.
// Zero needs its own case because a - 1 would wrap. `b` must not be zero.
inline uint64_t div_ceil(uint64_t a, uint64_t b)
{
    return a == 0 ? 0 : (a - 1) / b + 1;
}

} // namespace agentbackuputils::ext
