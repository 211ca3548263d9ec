#include <agent-backup-utils/platform/linux/fs/btrfs.h>

#include <agent-backup-utils/platform/linux/fs/btrfs-node.h>

#include <agent-backup-utils/utils/log.h>

#include <string_view>

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "default_component";
constexpr int kStopWalk = 1;
// Directory entry type of a symbolic link.
constexpr uint8_t kFileTypeSymlink = 7;

} // namespace

std::vector<uint64_t> Btrfs::getFileUsedDataBlockNumbers(const std::string& path)
{
    std::vector<uint64_t> blocks;
    if (!_initialized) {
        return blocks;
    }
    uint64_t physical = 0;
    if (mapLogicalAddress(_sb.root, physical) != 0) {
        AB_LOG_ERR(kComponent, "failed to map logical %lu", _sb.root);
        return blocks;
    }
    btrfs_root_item tree{};
    if (findRootItem({BTRFS_ROOT_ITEM_KEY, BTRFS_FS_TREE_OBJECTID}, tree) != 0) {
        AB_LOG_ERR(kComponent, "failed to find fs tree item");
        return blocks;
    }
    if (path.empty() || path.front() != '/') {
        AB_LOG_ERR(kComponent, "path is not absolute path");
        return blocks;
    }
    FsCbData data;
    data.path = path.substr(1);
    data.parent_inum = BTRFS_FIRST_FREE_OBJECTID;
    const LeafCb callback = [&](const BtrfsNode& node) { return fsLeafCb(node, data, blocks); };
    if (readTree(tree, callback) != 0) {
        AB_LOG_ERR(kComponent, "failed to read root fs tree");
        return blocks;
    }
    // Each subvolume on the path is a tree of its own, entered at its root directory.
    while (data.rc == FsCbData::RC_SUBV) {
        if (findRootItem({BTRFS_ROOT_ITEM_KEY, data.parent_inum}, tree) != 0) {
            break;
        }
        data.parent_inum = BTRFS_FIRST_FREE_OBJECTID;
        data.rc = FsCbData::RC_NONE;
        if (readTree(tree, callback) != 0) {
            AB_LOG_ERR(kComponent, "failed to read subv tree");
            return blocks;
        }
    }
    if (data.rc == FsCbData::RC_SYMLINK) {
        AB_LOG_ERR(kComponent, "%s: symbolic link refused", path.c_str());
        return {};
    }
    return blocks;
}

int Btrfs::fsLeafCb(const BtrfsNode& node, FsCbData& data, std::vector<uint64_t>& blocks)
{
    const int count = static_cast<int>(node.size());
    for (int i = 0; i < count; ++i) {
        const btrfs_item* item = node.itemAt<btrfs_item>(i);
        if (!item) {
            return -1;
        }
        if (!data.path.empty()) {
            if (item->key.type != BTRFS_DIR_ITEM_KEY || item->key.object_id != data.parent_inum) {
                continue;
            }
            const auto* entry = node.itemDataAt<btrfs_dir_item>(i);
            if (!entry || sizeof(btrfs_dir_item) + entry->name_len > item->size) {
                return -1;
            }
            const std::string_view name(reinterpret_cast<const char*>(entry + 1), entry->name_len);
            const size_t slash = data.path.find('/');
            if (name != std::string_view(data.path).substr(0, slash)) {
                continue;
            }
            // Like the other readers, never follow a link: its target is another file.
            if (entry->type == kFileTypeSymlink) {
                data.rc = FsCbData::RC_SYMLINK;
                return kStopWalk;
            }
            const bool subvolume = entry->location.type == BTRFS_ROOT_ITEM_KEY;
            if (slash == std::string::npos) {
                data.path.clear();
                data.inum = entry->location.object_id;
                if (subvolume) {
                    // The path names a subvolume: a directory, and its id is no inode of this tree.
                    data.rc = FsCbData::RC_DONE;
                    return kStopWalk;
                }
                continue;
            }
            data.path.erase(0, slash + 1);
            data.parent_inum = entry->location.object_id;
            if (!data.path.empty() && subvolume) {
                // The rest of this tree holds nothing of the path.
                data.rc = FsCbData::RC_SUBV;
                return kStopWalk;
            }
            continue;
        }
        // Keys are in order: past the file's items nothing more can match.
        if (item->key.object_id > data.inum) {
            return kStopWalk;
        }
        if (item->key.type != BTRFS_EXTENT_DATA_KEY || item->key.object_id != data.inum) {
            continue;
        }
        if (appendFileExtentBlocks(node, i, blocks) != 0) {
            return -1;
        }
        data.rc = FsCbData::RC_DONE;
    }
    return 0;
}

int Btrfs::appendFileExtentBlocks(const BtrfsNode& node, int index, std::vector<uint64_t>& blocks) const
{
    const btrfs_item* item = node.itemAt<btrfs_item>(index);
    const auto* extent = node.itemDataAt<btrfs_file_extent_item>(index);
    if (!extent) {
        return -1;
    }
    // Inline data lives in the leaf; a hole has no blocks.
    if (extent->type == BTRFS_FILE_EXTENT_INLINE) {
        return 0;
    }
    if (item->size < sizeof(btrfs_file_extent_item)) {
        return -1;
    }
    if (extent->disk_bytenr == 0) {
        return 0;
    }
    // A compressed extent is stored whole in its on-disk size; the file's offset and length count
    // uncompressed bytes.
    uint64_t logical = extent->disk_bytenr;
    uint64_t length = extent->disk_num_bytes;
    if (extent->compression == 0) {
        const bool inside =
            extent->offset <= extent->disk_num_bytes && extent->num_bytes <= extent->disk_num_bytes - extent->offset;
        logical = inside ? extent->disk_bytenr + extent->offset : 0;
        length = inside ? extent->num_bytes : 0;
    }
    const address_mapping* mapping = length == 0 ? nullptr : findMapping(logical, length);
    if (!mapping) {
        AB_LOG_ERR(kComponent, "failed to map logical %lu", extent->disk_bytenr + extent->offset);
        return -1;
    }
    const uint64_t physical = mapping->stripes.front().offset + (logical - mapping->logical);
    const uint64_t sector = _sb.sectorsize;
    // Only blocks the extent fills whole: a shared block holds other data too.
    for (uint64_t block = (physical + sector - 1) / sector; block < (physical + length) / sector; ++block) {
        blocks.push_back(block);
    }
    return 0;
}

} // namespace agentbackuputils
