// XFS reader: used blocks of a volume and the data blocks of a file.
#pragma once

#include <agent-backup-utils/platform/linux/fs/linux-fs.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace agentbackuputils {

struct xfs_dinode;
struct XfsExtent;

// XFS reader: the used-block bitmap from the free-space B+trees and free lists of every
// allocation group, and a file's data blocks from its inode's block map. Reads the raw device;
// every length and position taken from disk is checked before use.
class XfsFileSystem : public LinuxFS {
public:
    XfsFileSystem();
    // Closes the device and unmounts a mount this reader made.
    ~XfsFileSystem() override;

    void printDebug() override;
    bool init(const std::string& bdev, int flags) override;
    uint64_t getBlockSize() const override;
    uint64_t getTotalBlockCount() const override;
    const std::vector<uint8_t>& getBlockBitmap() const override;
    // Asks the kernel for the inode number on a mount of the device, mounting it read-only on
    // "/tmp" + device path when nobody has; that mount lasts until the reader is destroyed.
    std::vector<uint64_t> getFileUsedDataBlockNumbers(const std::string& path) override;
    std::vector<uint64_t> getBadBlockNumbers() override;

private:
    // 0, or a negative errno; logs nothing.
    int readRaw(uint64_t location, int size, void* buf);

    // What the internal log says about the metadata on disk.
    enum class LogState { Clean, Dirty, External, Unreadable };
    // Clean when the last record before the log head (found by the cycle stamps, as at mount) is
    // an unmount record, or when the log is covered; anything unexpected counts as dirty.
    LogState readLogState();
    // A covered log, as an idle or frozen file system leaves it: from the tail that the last record
    // names up to the head, transactions that log the superblock sector alone. Everything older is
    // written in place, and the free-space trees are not in the superblock.
    LogState coveredLogState(uint64_t log_offset, uint64_t basic_blocks, uint64_t head, const uint8_t* last_header,
                             const std::vector<bool>& headers);
    // The cycle stamp of every basic block of the log, in order, and which blocks start a record
    // header; false when a read fails.
    bool readLogCycles(uint64_t log_offset, uint64_t basic_blocks, std::vector<uint32_t>& cycles,
                       std::vector<bool>& headers);
    int parsePrimarySuperBlock();
    bool isGeometrySane(uint64_t block_size, uint64_t total_block, uint32_t ag_count, uint64_t ag_block,
                        uint16_t sector_size, uint16_t inode_size, uint8_t agblocklog, uint8_t inodepblog) const;

    int getUnusedInfo(const int& ag_index, uint32_t& tree_root, uint32_t& agfl_size, uint32_t& agfl_first,
                      uint32_t& agfl_last);
    int getLeftMostTreeLeaf(const int& ag_index, const uint32_t& tree_root, uint32_t& leftest_leaf);
    int getUnusedListsFromBtree(const int& ag_index, const uint32_t& leftest_leaf);
    int getUnusedListsFromAgfl(const int& ag_index, const uint32_t& agfl_first, const uint32_t& agfl_last);
    int setUnusedBitmap(const uint64_t& startblock, const uint64_t& blockcount);
    uint64_t agBlockOffset(uint64_t ag_index, uint64_t ag_block) const;
    // Reads the header of a free-space tree block and checks its magic; sets the header length.
    int readTreeHeader(const int& ag_index, uint32_t block, uint8_t* header);

    int getPathInode(std::string path, uint64_t& inode_num);
    int getInodeUsedBlock(uint64_t current_inode, std::vector<uint64_t>& used_block);
    int parseFileExtent(const xfs_dinode& inode, uint64_t offset, std::vector<uint64_t>& used_block);
    int parseFileTree(const xfs_dinode& inode, int inode_core_size, uint64_t offset, std::vector<uint64_t>& used_block);
    int getInodeFirstPtrOffset(const xfs_dinode& inode, uint64_t offset, int inode_core_size, uint64_t& fsblock_offset);
    int getLeftMostExtentBlockOffset(uint64_t& fsblock_offset);
    int getAllExtents(uint64_t fsblock_offset, std::vector<XfsExtent>& extents);
    int appendExtentBlocks(const std::vector<XfsExtent>& extents, std::vector<uint64_t>& used_block) const;
    // Reads the header of a block-map tree block and checks its magic; logs `read_failure` when
    // the block cannot be read.
    int readBmbtHeader(uint64_t fsblock_offset, uint32_t& header_length, uint16_t& level, uint16_t& numrecs,
                       uint64_t& rightsib, const char* read_failure);

    uint64_t fsblockToBlockNumber(uint64_t fsblock_num) const;
    uint64_t fsblockToOffset(uint64_t fsblock_num) const;
    uint64_t inodeToOffset(uint64_t inode_num) const;
    // Whether `count` blocks from the AG-encoded block lie inside one allocation group and the device.
    bool isFsblockRangeValid(uint64_t fsblock_num, uint64_t count) const;
    bool isInodeNumberValid(uint64_t inode_num) const;

    uint64_t m_block_size;
    std::vector<uint8_t> m_block_bitmap;
    std::array<uint8_t, 16> m_uuid;
    uint32_t m_ag_count;
    uint64_t m_ag_block;
    uint16_t m_sector_size;
    uint64_t m_total_block;
    uint64_t m_free_block;
    uint64_t m_logstart;
    uint16_t m_qflags;
    uint32_t m_tree_header_length;
    uint64_t m_root_inode;
    uint16_t m_inode_size;
    uint8_t m_agblocklog;
    uint8_t m_inodepblog;
    bool m_version2_ftype;
    // Size of the internal log in blocks (sb_logblocks).
    uint32_t m_log_blocks;
};

} // namespace agentbackuputils
