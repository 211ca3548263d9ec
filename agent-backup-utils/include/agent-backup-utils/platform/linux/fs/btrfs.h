// Btrfs reader: used blocks of a volume and the data blocks of a file.
#pragma once

#include <agent-backup-utils/platform/linux/fs/btrfs-struct.h>
#include <agent-backup-utils/platform/linux/fs/linux-fs.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace agentbackuputils {

class BtrfsNode;

// One chunk: the logical bytes [logical, logical + chunk.length) and where its copies lie.
struct address_mapping {
    uint64_t logical = 0;
    btrfs_chunk chunk{};
    std::vector<btrfs_stripe> stripes;
};

// Btrfs reader for single-device volumes whose chunks are single or DUP: the used-block bitmap
// (one bit per sector) from the extent tree, the log trees, the super block copies and the
// reserved start of the device, and a file's data blocks from the file-system trees. Any other
// volume, and any record that does not check out, makes init fail so the caller reads every block.
class Btrfs : public LinuxFS {
public:
    struct FsCbData {
        enum ReturnCode { RC_NONE = 0, RC_SUBV = 1, RC_DONE = 2, RC_SYMLINK = 3 };
        std::string path;
        uint64_t parent_inum = 0;
        uint64_t inum = 0;
        ReturnCode rc = RC_NONE;
    };
    // Called for leaves during a walk: negative fails the walk, 0 goes on, positive ends it.
    using LeafCb = std::function<int(const BtrfsNode&)>;
    // Item type, object id.
    using KeyPair = std::pair<uint8_t, uint64_t>;

    Btrfs();
    ~Btrfs() override;

    bool init(const std::string& path, int flags) override;
    // Reads the device given to init again: the super block, the chunk map and the bitmap; 0 or -1.
    int open();
    // Opens `bdev` and reads it as init does; 0 or -1. Nothing of a device that fails is kept.
    int open(const std::string& bdev);
    // 0 until init succeeded.
    uint64_t getBlockSize() const override;
    uint64_t getTotalBlockCount() const override;
    const std::vector<uint8_t>& getBlockBitmap() const override;
    // Resolves `path` from the root directory of the top-level tree, through subvolumes.
    std::vector<uint64_t> getFileUsedDataBlockNumbers(const std::string& path) override;
    std::vector<uint64_t> getBadBlockNumbers() override;
    // Paths are resolved on the device itself: nothing is mounted.
    int mount(const std::string& path) const override;
    int umount() const override;

    // Device byte offset of the first copy of a logical address; 0, or -1 when no chunk holds it.
    int mapLogicalAddress(uint64_t logical, uint64_t& physical) const;

    void dumpSuper() const;
    void dumpMappings() const;
    // Writes the bitmap bytes as they are; 0 or -1.
    int dumpToFile(const std::string& file_path) const;

private:
    struct KeyRange;
    struct FileCloser {
        void operator()(FILE* fp) const;
    };

    int readSuper();
    int checkSuper(const uint8_t* raw) const;
    int readSysChunkArray();
    int readRootTree();
    int readLogTrees();

    // The chunk that holds all of [logical, logical + length); null when none does.
    const address_mapping* findMapping(uint64_t logical, uint64_t length) const;
    int addMapping(uint64_t logical, const btrfs_chunk& chunk, uint64_t record_size);
    // Marks every copy of the logical range in the bitmap; -1 when no chunk holds it.
    int markLogicalRange(uint64_t logical, uint64_t length);
    void markDeviceRange(uint64_t offset, uint64_t length);

    // Reads the node at a logical address and checks that it is the expected tree block.
    int readNode(uint64_t logical, uint8_t level, BtrfsNode& node) const;
    int verifyNode(const BtrfsNode& node, uint64_t logical, uint8_t level) const;
    bool checksumMatches(const uint8_t* block, uint32_t length) const;

    int readTree(const btrfs_root_item& root_item, LeafCb cb);
    // Visits every node of the tree, inner ones before their children.
    int walkTree(uint64_t logical, uint8_t level, const LeafCb& visit);
    int readTreeNode(const BtrfsNode& node, const KeyRange& range, const LeafCb& visit);
    // Keys strictly ascending and inside the range the parent gave the node.
    int checkNodeKeys(const BtrfsNode& node, const KeyRange& range) const;
    int findTreeRootItem(const BtrfsNode& node, KeyPair pair, btrfs_root_item& root_item);
    int findTreeRootItemOnLeaf(const BtrfsNode& node, KeyPair pair, btrfs_root_item& root_item);
    // The root record of a tree, looked up in the root tree (whose root the caller has mapped).
    int findRootItem(KeyPair pair, btrfs_root_item& root_item);

    int chunkLeafCb(const BtrfsNode& node);
    int extentLeafCb(const BtrfsNode& node);
    int logTreeNodeCb(const BtrfsNode& node);
    int fsLeafCb(const BtrfsNode& node, FsCbData& data, std::vector<uint64_t>& blocks);
    int appendFileExtentBlocks(const BtrfsNode& node, int index, std::vector<uint64_t>& blocks) const;

    btrfs_super_block _sb;
    std::list<address_mapping> _mappings;
    std::vector<uint8_t> _bitmap;
    bool _initialized = false;
};

} // namespace agentbackuputils
