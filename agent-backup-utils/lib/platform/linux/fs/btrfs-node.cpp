/*
 * Holds one btrfs tree block in memory and hands out typed pointers into it after bounds checks.
 * `read` must succeed before the size, level or items are asked for, since those go through the
 * header pointer that it sets. The pointers refer to the node's own buffer, so another `read` or
 * the node's destruction ends their life. Positions outside the block come back as null, which
 * callers have to test.
 */
#include <agent-backup-utils/platform/linux/fs/btrfs-node.h>

#include "device-read.h"

#include <agent-backup-utils/utils/log.h>

#include <cstddef>
#include <type_traits>

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "default_component";

// Bytes of a record that every item of its kind holds: inline file extents end before the disk
// fields, and root records of old file systems end after `level`.
template <typename T> constexpr uint64_t minimumRecordSize()
{
    if constexpr (std::is_same_v<T, btrfs_file_extent_item>) {
        return offsetof(btrfs_file_extent_item, disk_bytenr);
    } else if constexpr (std::is_same_v<T, btrfs_root_item>) {
        return offsetof(btrfs_root_item, generation_v2);
    } else {
        return sizeof(T);
    }
}

} // namespace

BtrfsNode::BtrfsNode(uint32_t nodesize) : _nodesize(nodesize), _header(nullptr) {}

BtrfsNode::~BtrfsNode() = default;

int BtrfsNode::read(int fd, uint64_t bytenr)
{
    // Cleared first so that a failed read does not leave the header pointing into the buffer that
    // the next line frees.
    _header = nullptr;
    _buffer = std::make_unique<uint8_t[]>(_nodesize);
    if (_nodesize < sizeof(btrfs_header)) {
        AB_LOG_ERR(kComponent, "failed to read buffer (%lu, %u)", bytenr, _nodesize);
        return -1;
    }
    size_t done = 0;
    if (readFully(fd, bytenr, _buffer.get(), _nodesize, done) != 0) {
        AB_LOG_ERR(kComponent, "failed to read buffer (%lu, %u)", bytenr, _nodesize);
        return -1;
    }
    _header = reinterpret_cast<const btrfs_header*>(_buffer.get());
    return 0;
}

uint32_t BtrfsNode::size() const
{
    return _header->nritems;
}

bool BtrfsNode::isLeaf() const
{
    return _header->level == 0;
}

const btrfs_header* BtrfsNode::getHeader() const
{
    return _header;
}

const uint8_t* BtrfsNode::data() const
{
    return _buffer.get();
}

uint32_t BtrfsNode::nodesize() const
{
    return _nodesize;
}

template <typename T> const T* BtrfsNode::itemAt(int index) const
{
    static_assert(std::is_same_v<T, btrfs_item> || std::is_same_v<T, btrfs_key_ptr>);
    // Leaves hold items and inner nodes hold key pointers, so asking for the wrong kind gives
    // null. The index is checked against the block's size, not against `nritems`; staying below
    // `size()` is up to the caller.
    if (isLeaf() != std::is_same_v<T, btrfs_item> || index < 0) {
        return nullptr;
    }
    const uint64_t position = sizeof(btrfs_header) + static_cast<uint64_t>(index) * sizeof(T);
    if (position + sizeof(T) > _nodesize) {
        return nullptr;
    }
    return reinterpret_cast<const T*>(_buffer.get() + position);
}

template <typename T> const T* BtrfsNode::itemDataAt(int index) const
{
    const btrfs_item* item = itemAt<btrfs_item>(index);
    if (!item) {
        return nullptr;
    }
    // Data offsets count from the end of the header. The sums are 64 bits wide, as two large
    // 32-bit values from disk could wrap and pass the check below.
    const uint64_t position = sizeof(btrfs_header) + uint64_t{item->offset};
    // A record can be accepted while shorter than `T`, so fields past the minimum may be read only
    // after a check of `item->size`.
    if (item->size < minimumRecordSize<T>() || position + item->size > _nodesize) {
        return nullptr;
    }
    return reinterpret_cast<const T*>(_buffer.get() + position);
}

// The template bodies are in this source file, so other files can link only the types instantiated
// here.
template const btrfs_item* BtrfsNode::itemAt<btrfs_item>(int) const;
template const btrfs_key_ptr* BtrfsNode::itemAt<btrfs_key_ptr>(int) const;

template const btrfs_root_item* BtrfsNode::itemDataAt<btrfs_root_item>(int) const;
template const btrfs_root_ref* BtrfsNode::itemDataAt<btrfs_root_ref>(int) const;
template const btrfs_extent_item* BtrfsNode::itemDataAt<btrfs_extent_item>(int) const;
template const btrfs_block_group_item* BtrfsNode::itemDataAt<btrfs_block_group_item>(int) const;
template const btrfs_chunk* BtrfsNode::itemDataAt<btrfs_chunk>(int) const;
template const btrfs_dev_item* BtrfsNode::itemDataAt<btrfs_dev_item>(int) const;
template const btrfs_dir_item* BtrfsNode::itemDataAt<btrfs_dir_item>(int) const;
template const btrfs_inode_item* BtrfsNode::itemDataAt<btrfs_inode_item>(int) const;
template const btrfs_file_extent_item* BtrfsNode::itemDataAt<btrfs_file_extent_item>(int) const;

} // namespace agentbackuputils
