// One btrfs tree node read from a device, with bounded access to its items.
#pragma once

#include <agent-backup-utils/platform/linux/fs/btrfs-struct.h>

#include <cstdint>
#include <memory>

namespace agentbackuputils {

// One btrfs tree node read from the device, with typed access to its items. The accessors are
// valid after a successful read and never hand out memory outside the node.
class BtrfsNode {
public:
    explicit BtrfsNode(uint32_t nodesize);
    virtual ~BtrfsNode();
    BtrfsNode(const BtrfsNode&) = delete;
    BtrfsNode& operator=(const BtrfsNode&) = delete;

    // Reads the node at device byte offset `bytenr` of `fd`; 0 or -1. Verifies nothing.
    int read(int fd, uint64_t bytenr);

    uint32_t size() const;
    bool isLeaf() const;
    const btrfs_header* getHeader() const;
    const uint8_t* data() const;
    uint32_t nodesize() const;

    // Entry `index` of the node: btrfs_item in a leaf, btrfs_key_ptr in an inner node; null for
    // the other kind of node or when the entry does not lie wholly inside the node.
    template <typename T> const T* itemAt(int index) const;

    // The record of leaf item `index`; null unless the item's whole record lies inside the node
    // and is long enough for the part of T that is always present.
    template <typename T> const T* itemDataAt(int index) const;

private:
    std::unique_ptr<uint8_t[]> _buffer;
    uint32_t _nodesize;
    const btrfs_header* _header;
};

} // namespace agentbackuputils
