/*
 * Checks how a tree node is read from a device and how its entries and item records are
 * bounds-checked. NodeImage builds a node in memory and writes it behind zero padding to a
 * temporary file; BtrfsNode then reads it at kNodeOffset, and the tests ask for entries or record
 * data by index. A null pointer means the entry does not fit or belongs to the other kind of node.
 * A successful read has to come before the accessors.
 */
#include <agent-backup-utils/platform/linux/fs/btrfs-node.h>
#include <agent-backup-utils/platform/linux/fs/unique-fd.h>

#include <fcntl.h>

#include "support/captured_log.h"

#include <palisor/testing/file_io.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using agentbackuputils::btrfs_chunk;
using agentbackuputils::btrfs_file_extent_item;
using agentbackuputils::btrfs_header;
using agentbackuputils::btrfs_item;
using agentbackuputils::btrfs_key_ptr;
using agentbackuputils::btrfs_root_item;
using agentbackuputils::BtrfsNode;

namespace {

constexpr uint32_t kNodeSize = 16384;
constexpr uint64_t kNodeOffset = 3 * kNodeSize;

using File = agentbackuputils::UniqueFd;

// A device file holding one node, built in memory, at kNodeOffset.
class NodeImage {
public:
    // Bytes that are not set stay zero. nritems is stored as given, so a header can claim more
    // entries than the node holds.
    NodeImage(uint8_t level, uint32_t nritems) : _bytes(kNodeSize, 0)
    {
        btrfs_header header{};
        header.level = level;
        header.nritems = nritems;
        std::memcpy(_bytes.data(), &header, sizeof(header));
    }

    // Entries are packed right after the header, so the slot of index i starts at 101 + i * 25.
    // The offset counts from the end of the header, not from the start of the node. Neither value
    // is checked here: the slot itself must fit, while the offset and size may deliberately point
    // outside.
    void setItem(int index, uint8_t type, uint32_t offset, uint32_t size)
    {
        btrfs_item item{};
        item.key.object_id = 256 + index;
        item.key.type = type;
        item.offset = offset;
        item.size = size;
        std::memcpy(_bytes.data() + sizeof(btrfs_header) + index * sizeof(item), &item, sizeof(item));
    }

    File write(const std::string& path) const
    {
        // The 49152 zero bytes in front put the node at a nonzero offset, and the file ends
        // exactly where the node ends, at 65536.
        std::string device(kNodeOffset, '\0');
        device.append(reinterpret_cast<const char*>(_bytes.data()), _bytes.size());
        palisor::testing::writeFile(path, device);
        return File(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }

private:
    std::vector<uint8_t> _bytes;
};

TEST(BtrfsNode, EntriesAreFoundOnlyWhereTheyFitInTheirKindOfNode)
{
    palisor::testing::TempDir dir;
    // After the 101-byte header, 16283 bytes remain. At 25 bytes an item, 651 fit, so index 650 is
    // the last; index 651 would end at byte 16401. At 33 bytes a pointer, 493 fit, so index 492 is
    // the last.
    const struct {
        const char* name;
        uint8_t level;
        int index;
        bool item_found;
        bool key_ptr_found;
    } cases[] = {
        {"leaf first item", 0, 0, true, false},
        {"leaf last whole item", 0, (kNodeSize - 101) / 25 - 1, true, false},
        {"leaf item past the end", 0, (kNodeSize - 101) / 25, false, false},
        {"leaf negative index", 0, -1, false, false},
        {"inner first pointer", 1, 0, false, true},
        {"inner last whole pointer", 1, (kNodeSize - 101) / 33 - 1, false, true},
        {"inner pointer past the end", 1, (kNodeSize - 101) / 33, false, false},
    };
    for (const auto& c : cases) {
        // The header may claim more items than fit: the accessors still stay inside the node.
        const File file = NodeImage(c.level, 100000).write(dir / "device");
        BtrfsNode node(kNodeSize);
        ASSERT_EQ(node.read(file.get(), kNodeOffset), 0);
        EXPECT_EQ(node.isLeaf(), c.level == 0) << c.name;
        EXPECT_EQ(node.size(), 100000u) << c.name;
        EXPECT_EQ(node.itemAt<btrfs_item>(c.index) != nullptr, c.item_found) << c.name;
        EXPECT_EQ(node.itemAt<btrfs_key_ptr>(c.index) != nullptr, c.key_ptr_found) << c.name;
    }
}

TEST(BtrfsNode, ItemRecordsAreFoundOnlyWhenTheyLieWhollyInsideTheNode)
{
    palisor::testing::TempDir dir;
    constexpr uint32_t kDataEnd = kNodeSize - sizeof(btrfs_header);
    NodeImage image(0, 6);
    image.setItem(0, 132, kDataEnd - sizeof(btrfs_root_item), sizeof(btrfs_root_item));
    // Starts at 16183 and would end at 16422, beyond the 16283 data bytes.
    image.setItem(1, 132, kDataEnd - 100, 239);   // an old, short root record running off the node
    image.setItem(2, 132, kDataEnd, 0);           // starts at the end of the node
    image.setItem(3, 108, kDataEnd - 30, 21 + 9); // inline file extent: no disk fields
    // One byte too short for a chunk, although it lies well inside the node.
    image.setItem(4, 228, 5000, sizeof(btrfs_chunk) - 1);
    image.setItem(5, 132, 4000, 239); // an old root record, whole
    const File file = image.write(dir / "device");
    BtrfsNode node(kNodeSize);
    ASSERT_EQ(node.read(file.get(), kNodeOffset), 0);

    const auto* root = node.itemDataAt<btrfs_root_item>(0);
    ASSERT_NE(root, nullptr);
    // Data offsets start after the header, so header size plus item offset gives kNodeSize minus
    // the record size.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(root) - node.data(), kNodeSize - sizeof(btrfs_root_item));
    EXPECT_EQ(node.itemDataAt<btrfs_root_item>(1), nullptr);
    EXPECT_EQ(node.itemDataAt<btrfs_root_item>(2), nullptr);
    // The 30-byte record ends exactly at the end of the node and is accepted, though it lacks the
    // disk fields.
    EXPECT_NE(node.itemDataAt<btrfs_file_extent_item>(3), nullptr);
    EXPECT_EQ(node.itemDataAt<btrfs_chunk>(4), nullptr);
    EXPECT_NE(node.itemDataAt<btrfs_root_item>(5), nullptr);
    EXPECT_EQ(node.itemDataAt<btrfs_root_item>(6), nullptr);
}

TEST(BtrfsNode, InnerNodesHaveNoItemRecords)
{
    palisor::testing::TempDir dir;
    NodeImage image(1, 1);
    // Offset and size would fit in a leaf, which leaves the level as the reason for the refusal.
    image.setItem(0, 132, 0, sizeof(btrfs_root_item));
    const File file = image.write(dir / "device");
    BtrfsNode node(kNodeSize);
    ASSERT_EQ(node.read(file.get(), kNodeOffset), 0);
    EXPECT_EQ(node.itemDataAt<btrfs_root_item>(0), nullptr);
}

TEST(BtrfsNode, ReadingPastTheDeviceFailsAndReadingAgainReplacesTheNode)
{
    palisor::testing::TempDir dir;
    abu_test::CapturedLog log;
    const File file = NodeImage(0, 7).write(dir / "device");
    BtrfsNode node(kNodeSize);
    // One byte further on, the last byte of the node would lie past the end of the file, and a
    // short read counts as a failure.
    EXPECT_EQ(node.read(file.get(), kNodeOffset + 1), -1);
    EXPECT_TRUE(log.contains("failed to read buffer (" + std::to_string(kNodeOffset + 1) + ", 16384)")) << log.text();
    ASSERT_EQ(node.read(file.get(), kNodeOffset), 0);
    EXPECT_EQ(node.size(), 7u);
    // Offset 0 holds only padding, so a size of 0 shows that nothing of the earlier 7 remains.
    ASSERT_EQ(node.read(file.get(), 0), 0);
    EXPECT_EQ(node.size(), 0u);
}

} // namespace
