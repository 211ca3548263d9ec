#include <agent-backup-utils/platform/linux/fs/btrfs.h>

#include <agent-backup-utils/platform/linux/fs/crc32.h>

#include "support/btrfs_tools.h"
#include "support/captured_log.h"

#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

using agentbackuputils::Btrfs;
namespace bt = abu_test::btrfs;

namespace {

constexpr uint64_t kImageSize = 256 * bt::kMiB;
constexpr uint64_t kSector = 4096;

std::string patterned(size_t size, char seed)
{
    std::string bytes(size, '\0');
    uint32_t state = static_cast<uint8_t>(seed) + 1u;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// An image made from a directory tree; inode numbers follow the creation order of the tree.
class BtrfsFileBlocks : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string root;
        ASSERT_TRUE(makeOrderedTree(root)) << "the tree in " << sourceDir.path() << " has no ascending inode numbers";
        bt::makeImage(image, kImageSize, {}, root);
        tree = bt::dumpTree({"-t", "fs"}, image);
        chunks = bt::chunks(image);
        ASSERT_TRUE(fs.init(image, 0));
    }

    // The image keeps the source tree's inode numbers, and the lookup needs every inode to come after its
    // directory. A disk file system may reuse a lower free number for a child; tmpfs only counts upwards, so the
    // tree is built there.
    bool makeOrderedTree(std::string& root)
    {
        root = sourceDir / "root";
        for (const char* sub : {"", "/dir", "/dir/sub"}) {
            if (::mkdir((root + sub).c_str(), 0755) != 0) {
                return false;
            }
        }
        palisor::testing::writeFile(root + "/dir/large", patterned(3 * bt::kMiB + 1234, 'l'));
        palisor::testing::writeFile(root + "/dir/sub/deep", patterned(300000, 'd'));
        palisor::testing::writeFile(root + "/top", patterned(100000, 't'));
        palisor::testing::writeFile(root + "/inline", "tiny");
        const ino_t dirIno = inodeNumber(root + "/dir");
        const ino_t subIno = inodeNumber(root + "/dir/sub");
        return dirIno < subIno && subIno < inodeNumber(root + "/dir/sub/deep") &&
               dirIno < inodeNumber(root + "/dir/large");
    }

    static ino_t inodeNumber(const std::string& path)
    {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    std::vector<uint64_t> expectedBlocks(const std::string& name) const
    {
        return bt::fileBlocks(tree, chunks, bt::inodeOf(tree, name), kSector);
    }

    palisor::testing::TempDir dir;
    palisor::testing::TempDir sourceDir{"/dev/shm"};
    std::string image = dir / "btrfs.img";
    bt::Listing tree;
    std::vector<bt::Chunk> chunks;
    Btrfs fs;
};

TEST_F(BtrfsFileBlocks, FilesResolveToTheBlocksOfTheirExtents)
{
    // The lookup walks the tree once in key order, so each inode must come after its directory.
    ASSERT_LT(bt::inodeOf(tree, "dir"), bt::inodeOf(tree, "sub"));
    ASSERT_LT(bt::inodeOf(tree, "sub"), bt::inodeOf(tree, "deep"));
    ASSERT_LT(bt::inodeOf(tree, "dir"), bt::inodeOf(tree, "large"));

    const struct {
        const char* path;
        const char* name;
        size_t minimum_blocks;
    } cases[] = {
        {"/dir/large", "large", (3 * bt::kMiB + 1234) / kSector},
        {"/dir/sub/deep", "deep", 300000 / kSector},
        {"/top", "top", 100000 / kSector},
    };
    for (const auto& c : cases) {
        const std::vector<uint64_t> blocks = fs.getFileUsedDataBlockNumbers(c.path);
        EXPECT_EQ(blocks, expectedBlocks(c.name)) << c.path;
        EXPECT_GE(blocks.size(), c.minimum_blocks) << c.path;
    }
}

TEST_F(BtrfsFileBlocks, PathsWithoutDataBlocksGiveNothing)
{
    for (const char* path : {"", "dir/", "//dir/large", "/inline", "/missing", "/dir", "/dir/large/more"}) {
        EXPECT_TRUE(fs.getFileUsedDataBlockNumbers(path).empty()) << "'" << path << "'";
    }
}

TEST_F(BtrfsFileBlocks, FileBlocksAreUsedBlocks)
{
    const std::vector<uint8_t>& bitmap = fs.getBlockBitmap();
    for (const uint64_t block : fs.getFileUsedDataBlockNumbers("/dir/large")) {
        ASSERT_TRUE(abu_test::bitSet(bitmap, block)) << block;
    }
}

TEST(BtrfsFileBlocksUninitialised, GiveNothing)
{
    Btrfs fs;
    EXPECT_TRUE(fs.getFileUsedDataBlockNumbers("/dir/large").empty());
    EXPECT_EQ(fs.getBlockSize(), 0u);
    EXPECT_EQ(fs.getTotalBlockCount(), 0u);
}

// The first of prefix0, prefix1, ... whose btrfs name hash (the order of directory entries) fits.
std::string nameWithHash(const std::string& prefix, const std::function<bool(uint32_t)>& fits)
{
    for (int i = 0;; ++i) {
        const std::string name = prefix + std::to_string(i);
        if (fits(agentbackuputils::ext_crc32c_le(~1u, name.data(), name.size()))) {
            return name;
        }
    }
}

// Images built through a mount, for what mkfs.btrfs cannot make: holes, compression, subvolumes.
class BtrfsMountedFileBlocks : public ::testing::Test {
protected:
    void build(const std::vector<std::string>& mkfs_options, const std::string& mount_options,
               const std::function<void(const std::string&)>& populate)
    {
        if (!abu_test::isRoot()) {
            GTEST_SKIP() << "needs root to mount a loop device";
        }
        bt::makeImage(image, kImageSize, mkfs_options);
        {
            abu_test::LoopDevice loop(image);
            palisor::testing::runInPrivateMounts({}, [&] {
                const std::string mount_point = dir / "mnt";
                ASSERT_EQ(::mkdir(mount_point.c_str(), 0700), 0);
                abu_test::ScopedMount mount(loop.path(), mount_point, "btrfs", 0, mount_options);
                populate(mount_point);
            });
        }
        ASSERT_FALSE(HasFailure());
        chunks = bt::chunks(image);
        ASSERT_TRUE(fs.init(image, 0));
    }

    std::vector<uint64_t> expectedBlocks(const std::string& tree_id, const std::string& name) const
    {
        const bt::Listing tree = bt::dumpTree({"-t", tree_id}, image);
        return bt::fileBlocks(tree, chunks, bt::inodeOf(tree, name), kSector);
    }

    palisor::testing::TempDir dir;
    std::string image = dir / "btrfs.img";
    std::vector<bt::Chunk> chunks;
    Btrfs fs;
};

void writeAt(const std::string& path, uint64_t offset, const std::string& data)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

TEST_F(BtrfsMountedFileBlocks, HolesAreSkipped)
{
    build({"-O", "^no-holes"}, "", [](const std::string& mnt) {
        writeAt(mnt + "/sparse", 0, patterned(65536, 'a'));
        writeAt(mnt + "/sparse", 4 * bt::kMiB, patterned(65536, 'b'));
    });
    if (IsSkipped() || HasFailure()) {
        return;
    }
    const std::string listing = abu_test::runChecked({"btrfs", "inspect-internal", "dump-tree", "-t", "fs", image});
    ASSERT_NE(listing.find("disk byte 0 nr 0"), std::string::npos) << "no explicit hole extent";
    const std::vector<uint64_t> blocks = fs.getFileUsedDataBlockNumbers("/sparse");
    EXPECT_EQ(blocks, expectedBlocks("fs", "sparse"));
    EXPECT_EQ(blocks.size(), 2 * 65536 / kSector);
}

TEST_F(BtrfsMountedFileBlocks, CompressedExtentsGiveTheirStoredBlocks)
{
    build({}, "compress-force=zlib", [](const std::string& mnt) {
        writeAt(mnt + "/packed", 0, std::string(2 * bt::kMiB, 'z') + patterned(256 * 1024, 'p'));
    });
    if (IsSkipped() || HasFailure()) {
        return;
    }
    const std::vector<uint64_t> blocks = fs.getFileUsedDataBlockNumbers("/packed");
    EXPECT_EQ(blocks, expectedBlocks("fs", "packed"));
    EXPECT_FALSE(blocks.empty());
    // Stored compressed: fewer blocks than the file's length.
    EXPECT_LT(blocks.size(), (2 * bt::kMiB + 256 * 1024) / kSector);
}

// Subvolume ids and inode numbers share one range: the first subvolume is 256, the id of every
// tree's root directory, and the next ones collide with the first files' inodes.
TEST_F(BtrfsMountedFileBlocks, PathsThroughSubvolumesResolveInTheSubvolume)
{
    // A top-level file whose entry sorts far after the subvolume's, in a later leaf among the
    // fillers, with the same name as the file inside the subvolume.
    const std::string volume = nameWithHash("vol", [](uint32_t hash) { return hash < (1u << 30); });
    const std::string shadow = nameWithHash("inner", [](uint32_t hash) { return hash > (3u << 30); });
    build({}, "", [&](const std::string& mnt) {
        writeAt(mnt + "/first", 0, patterned(40960, 'f'));
        abu_test::runChecked({"btrfs", "subvolume", "create", mnt + "/" + volume});
        abu_test::runChecked({"btrfs", "subvolume", "create", mnt + "/second"});
        writeAt(mnt + "/" + volume + "/" + shadow, 0, patterned(81920, 'i'));
        writeAt(mnt + "/" + shadow, 0, patterned(122880, 's'));
        for (int i = 0; i < 1500; ++i) {
            writeAt(mnt + "/filler" + std::to_string(i), 0, "");
        }
    });
    if (IsSkipped() || HasFailure()) {
        return;
    }
    const std::vector<uint64_t> inner = fs.getFileUsedDataBlockNumbers("/" + volume + "/" + shadow);
    EXPECT_EQ(inner, expectedBlocks("256", shadow));
    EXPECT_EQ(inner.size(), 81920 / kSector);
    EXPECT_EQ(fs.getFileUsedDataBlockNumbers("/" + shadow), expectedBlocks("fs", shadow));

    // Subvolume 257 is also the inode number of "first": a path naming the subvolume is a
    // directory, never that file.
    ASSERT_EQ(bt::inodeOf(bt::dumpTree({"-t", "fs"}, image), "first"), 257u);
    EXPECT_TRUE(fs.getFileUsedDataBlockNumbers("/second").empty());
    EXPECT_TRUE(fs.getFileUsedDataBlockNumbers("/" + volume).empty());
}

} // namespace
