// The ext2/3/4 on-disk records that the file-system reader decodes.
#pragma once

#include <agent-backup-utils/platform/linux/fs/linux-fs.h>

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace agentbackuputils {

// The super block fields the reader relies on, decoded from the 1024 bytes found at byte 1024 of
// the device; `raw` keeps those bytes for the checksum.
struct ext4_super_block {
    uint32_t s_inodes_count = 0;
    uint32_t s_blocks_count_lo = 0;
    uint32_t s_r_blocks_count_lo = 0;
    uint32_t s_free_blocks_count_lo = 0;
    uint32_t s_free_inodes_count = 0;
    uint32_t s_first_data_block = 0;
    uint32_t s_log_block_size = 0;
    uint32_t s_log_cluster_size = 0;
    uint32_t s_blocks_per_group = 0;
    uint32_t s_clusters_per_group = 0;
    uint32_t s_inodes_per_group = 0;
    uint16_t s_magic = 0;
    uint32_t s_rev_level = 0;
    uint16_t s_inode_size = 0;
    uint32_t s_feature_compat = 0;
    uint32_t s_feature_incompat = 0;
    uint32_t s_feature_ro_compat = 0;
    std::array<uint8_t, 16> s_uuid{};
    uint16_t s_reserved_gdt_blocks = 0;
    uint32_t s_journal_inum = 0;
    uint16_t s_desc_size = 0;
    uint32_t s_first_meta_bg = 0;
    uint32_t s_blocks_count_hi = 0;
    uint32_t s_r_blocks_count_hi = 0;
    uint32_t s_free_blocks_count_hi = 0;
    uint8_t s_checksum_type = 0;
    std::array<uint32_t, 2> s_backup_bgs{};
    uint32_t s_checksum_seed = 0;
    uint32_t s_checksum = 0;
    std::array<uint8_t, 1024> raw{};
};

// One block group descriptor; the high halves stay 0 in the 32-byte layout.
struct ext4_group_desc {
    uint32_t bg_block_bitmap_lo = 0;
    uint32_t bg_inode_bitmap_lo = 0;
    uint32_t bg_inode_table_lo = 0;
    uint16_t bg_free_blocks_count_lo = 0;
    uint16_t bg_free_inodes_count_lo = 0;
    uint16_t bg_used_dirs_count_lo = 0;
    uint16_t bg_flags = 0;
    uint16_t bg_itable_unused_lo = 0;
    uint16_t bg_checksum = 0;
    uint32_t bg_block_bitmap_hi = 0;
    uint32_t bg_inode_bitmap_hi = 0;
    uint32_t bg_inode_table_hi = 0;
    uint16_t bg_free_blocks_count_hi = 0;
    uint16_t bg_free_inodes_count_hi = 0;
    uint16_t bg_used_dirs_count_hi = 0;
    uint16_t bg_itable_unused_hi = 0;
};

// The first 128 bytes of an on-disk inode, the part the block lists use.
struct ext4_inode {
    uint32_t i_flags = 0;
    std::array<uint32_t, 15> i_block{};
};

// Reader of an ext2, ext3 or ext4 file system straight from its block device: the used-block
// bitmap from the group bitmaps, and a file's data blocks from its inode. Every length and
// position taken from the disk is checked against the block, group and device size before use,
// so a corrupt volume fails `init` instead of giving a wrong bitmap. Never writes to the device.
class ExtFileSystem : public LinuxFS {
public:
    // Bits of `bg_flags`.
    static constexpr uint32_t kBlockUninit = 0x0002;

    ExtFileSystem() = default;
    // Runs `destroy`.
    ~ExtFileSystem() override;

    // Logs the super block summary at debug level.
    void printDebug() override;
    // Opens the device with `flags` (read-only callers pass 0) and loads super block, group
    // descriptors and the used-block bitmap; the device stays open. Logs and returns false when
    // anything is missing or inconsistent.
    bool init(const std::string& path, int flags) override;
    uint64_t getBlockSize() const override;
    uint64_t getTotalBlockCount() const override;
    // Bit n (byte n / 8, bit n % 8) set when block n is in use; block 0 is the device's first.
    const std::vector<uint8_t>& getBlockBitmap() const override;
    // The data blocks of the file at `path` inside the file system, found through a mount of the
    // device (read-only on "/tmp" + device path when nobody has mounted it; that mount lasts until
    // the reader is destroyed). Empty on any failure.
    std::vector<uint64_t> getFileUsedDataBlockNumbers(const std::string& path) override;
    // The blocks listed by the bad-blocks inode.
    std::vector<uint64_t> getBadBlockNumbers() override;
    // The data blocks of one inode, in the order of its extent tree or block map; never the
    // tree's or the map's own blocks.
    std::vector<uint64_t> getInodeBlockNumbers(uint64_t inode_number) const;
    // Closes the device and removes a mount this reader made; true when the last step taken
    // succeeded, false when there was nothing to do.
    bool destroy();

    bool validate() const;
    bool is64BitFeatured() const;
    bool isMetaGroupFeatured() const;
    bool isBlockUsed(uint64_t block) const;
    bool isGroupFlagSet(uint64_t group_no, uint32_t flag) const;
    bool isGroupHasFlag(uint32_t group_no, uint32_t flag) const;
    bool isGroupHasSuperBlock(uint64_t group) const;
    bool isGroupHasDescriptor(uint64_t group_no) const;
    bool verifySuperBlockChecksum() const;
    bool verifyDescriptorChecksum(uint64_t group_no) const;
    uint64_t getTotalFreeBlockCount() const;
    uint64_t getReservedBlockCount() const;
    uint64_t getBlockCount(uint64_t group_no) const;
    uint32_t getInodeSize() const;
    uint32_t getGroupDescriptorSize() const;
    ext4_group_desc getGroupDescriptor(uint64_t group_no) const;
    uint64_t getBlockBitmapLocation(uint64_t group_no) const;
    uint64_t getInodeBitmapLocation(uint64_t group_no) const;
    uint64_t getInodeTableLocation(uint64_t group_no) const;
    uint32_t getFreeBlockCount(uint64_t group_no) const;
    uint32_t getFreeInodeCount(uint64_t group_no) const;
    uint32_t getUsedDirCount(uint64_t group_no) const;
    uint32_t getInodeTableUnused(uint64_t group_no) const;
    uint64_t getGroupLocation(uint64_t group_no) const;
    bool getDescriptorLocationOnGroup(uint64_t group_no, uint64_t& location, uint64_t& used_blocks,
                                      uint64_t& reserved_blocks) const;

private:
    // `size` bytes from the start of `block`, or `count` whole blocks; 0 or a negative errno.
    int readRaw(uint64_t block, size_t size, void* buf) const;
    int readBlock(uint64_t block, uint64_t count, void* buf) const;
    bool readSuperBlock();
    bool setGeometry();
    bool readGroupDescriptors();
    // Whether every journalled change has reached the group bitmaps and descriptors; logs why not.
    bool isJournalReplayed() const;
    uint64_t getGroupDescriptorLocation(uint64_t descriptor_block) const;
    bool readBlockBitmap();
    bool setBlockBitmap(uint64_t offset, uint64_t length, bool set);
    bool setUninitBlockBitmap();
    void normalizeBlockBitmap();

    uint64_t getBlockGroupNumber(uint64_t inode_number) const;
    uint64_t getInodeInTableOffset(uint64_t inode_number) const;
    int getInode(uint64_t inode_number, ext4_inode& inode) const;

    // The list being built and the tree blocks already read during one block-list walk.
    struct BlockWalk;
    bool isDataRangeValid(uint64_t start, uint64_t count) const;
    bool appendDataBlocks(BlockWalk& walk, uint64_t start, uint64_t count) const;
    bool claimTreeBlock(BlockWalk& walk, uint64_t block) const;
    int traceUsedBlocksForExtentInode(const ext4_inode& inode, BlockWalk& walk) const;
    int traceExtentNode(const uint8_t* node, size_t node_size, int expected_depth, BlockWalk& walk) const;
    int readExtentBlock(uint64_t block_number, int expected_depth, BlockWalk& walk) const;
    int traceUsedBlocksForNormalInode(const ext4_inode& inode, BlockWalk& walk) const;
    int readIndirectBlock(int depth, uint64_t block_address, BlockWalk& walk) const;
    // Reads one tree or indirect block whole; `done` gets the bytes read. 0, -EINVAL when the
    // block lies past the device, or another negative errno.
    int readMapBlock(uint64_t block, std::vector<uint8_t>& content, size_t& done) const;

    uint64_t m_cluster_block_ratio = 1;
    uint64_t m_group_count = 0;
    uint32_t m_descriptor_per_block = 0;
    uint32_t m_itable_block_per_group = 0;
    uint64_t m_descriptor_used_block_count = 0;
    uint32_t m_csum_seed = 0xFFFFFFFF;
    ext4_super_block m_super;
    std::vector<uint8_t> m_group_desc;
    std::vector<uint8_t> m_block_bitmap;
    uint64_t m_block_size = 1024;
};

} // namespace agentbackuputils
