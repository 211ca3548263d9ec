/*
 * Checks the data block lists that the ext reader returns, by inode number and by path, mostly
 * against what debugfs reports for the same image. Images of several layouts are filled through
 * debugfs without mounting them. The crafted tests then overwrite i_block words and tree blocks by
 * hand to lead the walks through odd and broken trees, opening a new reader for each listing
 * because the image changes in between. The loop device tests cover lookups by path, which need a
 * mount, and check whether the reader makes its own or uses an existing one.
 */
#include <agent-backup-utils/platform/linux/fs/ext.h>

#include "support/captured_log.h"
#include "support/ext_tools.h"
#include "support/loop_volume_test.h"

#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <endian.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <vector>

using abu_test::mountInfoLine;
using abu_test::mountPathOf;
using agentbackuputils::ExtFileSystem;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Files of every shape the walks meet: small, reaching into the double-indirect level of a block
// map, fragmented over many holes (an extent tree with index blocks), empty and nested.
void writeFiles(const palisor::testing::TempDir& dir, const std::string& image)
{
    const std::string piece = dir / "piece.src";
    const std::string medium = dir / "medium.src";
    const std::string large = dir / "large.src";
    const std::string empty = dir / "empty.src";
    palisor::testing::writeFile(piece, std::string(1000, 'p'));
    // With 1 KiB blocks a block map reaches 12 direct and 256 single-indirect blocks, 268 KiB in
    // all, so 300 KiB needs the double-indirect level. With 4 KiB blocks this file and the large
    // one stay within the single-indirect level.
    palisor::testing::writeFile(medium, std::string(300 * 1024, 'm'));
    palisor::testing::writeFile(large, std::string(1500 * 1024, 'l'));
    palisor::testing::writeFile(empty, "");
    std::vector<std::string> commands = {"write " + piece + " small", "write " + medium + " medium",
                                         "write " + empty + " empty", "mkdir dir", "write " + medium + " dir/nested"};
    for (int i = 0; i < 200; ++i) {
        commands.push_back("write " + piece + " piece" + std::to_string(i));
    }
    // Deleting every second one-block piece leaves 100 small holes between the pieces that remain.
    for (int i = 0; i < 200; i += 2) {
        commands.push_back("rm piece" + std::to_string(i));
    }
    // Has to come after the removals, since the holes they leave are what breaks this file into
    // many extents.
    commands.push_back("write " + large + " fragmented");
    abu_test::debugfs(image, commands);
}

struct ImageConfig {
    const char* name;
    const char* program;
    std::vector<std::string> options;
    // How many extent leaf blocks the fragmented file needs (0: block-mapped).
    size_t fragmented_leaves;
};

// A tree block holds a 12-byte header and 12-byte entries: (4096 - 12) / 12 = 340 extents in 4
// KiB, but (1024 - 12) / 12 = 84 in 1 KiB. A file spread over about a hundred holes thus fits one
// leaf in the first case and needs two in the 1 KiB ext4 ones.
const std::vector<ImageConfig> kImageConfigs = {
    {"ext4_4k", "mkfs.ext4", {"-b", "4096"}, 1},
    {"ext4_1k", "mkfs.ext4", {"-b", "1024"}, 2},
    {"bigalloc_1k", "mkfs.ext4", {"-b", "1024", "-O", "bigalloc", "-C", "4096"}, 2},
    {"ext3_1k", "mkfs.ext3", {"-b", "1024"}, 0},
    {"ext2_4k", "mkfs.ext2", {"-b", "4096"}, 0},
};

size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // The search resumes one character after the last match, so overlapping matches count
    // separately: "aa" is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class ExtInodeBlocks : public ::testing::TestWithParam<ImageConfig> {};

TEST_P(ExtInodeBlocks, ListsMatchDebugfs)
{
    palisor::testing::TempDir dir;
    const std::string image = dir / "ext.img";
    abu_test::makeExtImage(image, 64 * kMiB, GetParam().program, GetParam().options);
    writeFiles(dir, image);
    const std::string stat = abu_test::debugfs(image, {"stat /fragmented"}, false);
    // Makes sure that the image has the intended shape. If the file had been laid out in a few
    // runs, the comparison below would pass without any index block being walked.
    ASSERT_EQ(countOf(stat, "(ETB0)"), GetParam().fragmented_leaves) << stat;

    ExtFileSystem fs;
    ASSERT_TRUE(fs.init(image, 0));
    for (const std::string path : {"/small", "/medium", "/fragmented", "/dir/nested"}) {
        const std::vector<uint64_t> blocks = fs.getInodeBlockNumbers(abu_test::debugfsInodeNumber(image, path));
        // Comparing vectors checks the order of the blocks as well as their numbers.
        EXPECT_EQ(blocks, abu_test::debugfsDataBlocks(image, path)) << path;
        // Two empty lists would compare equal, so a file with data must also give at least one
        // block.
        EXPECT_FALSE(blocks.empty()) << path;
    }
    EXPECT_TRUE(fs.getInodeBlockNumbers(abu_test::debugfsInodeNumber(image, "/empty")).empty());
    EXPECT_TRUE(fs.getBadBlockNumbers().empty());
}

INSTANTIATE_TEST_SUITE_P(Images, ExtInodeBlocks, ::testing::ValuesIn(kImageConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

// A 600 MiB volume of 4 KiB blocks (153600 blocks) with one file whose inode the tests rewrite
// through debugfs, and free blocks near the end that serve as hand-made tree blocks.
class ExtCraftedInode : public ::testing::Test {
protected:
    static constexpr uint64_t kBlock = 4096;
    // Both tree blocks lie below the block count of 153600 and far from the start of the volume,
    // where the small file is expected, so overwriting them leaves its data alone.
    static constexpr uint32_t kTreeBlock = 150000;
    static constexpr uint32_t kOtherTreeBlock = 150001;

    void SetUp() override
    {
        // The virtual functions are called from here and not from a constructor, so the overrides
        // of a derived fixture take effect.
        abu_test::makeExtImage(image, 600 * kMiB, program(), mkfsOptions());
        palisor::testing::writeFile(dir / "data.src", std::string(dataBytes(), 'd'));
        abu_test::debugfs(image, {"write " + (dir / "data.src") + " crafted"});
        inode = abu_test::debugfsInodeNumber(image, "/crafted");
    }

    virtual const char* program() const { return "mkfs.ext4"; }
    // Without metadata checksums debugfs reads the hand-made tree blocks too.
    virtual std::vector<std::string> mkfsOptions() const { return {"-b", "4096", "-O", "^metadata_csum"}; }
    // By default the file is empty and has no blocks of its own; the extent tests supply the whole
    // tree themselves.
    virtual size_t dataBytes() const { return 0; }

    // debugfs names the last three i_block words after their block-map use.
    static std::string blockField(size_t index)
    {
        // Index 12 gives block[IND], 13 block[DIND] and 14 block[TIND]. i_block has 15 words, so
        // 14 is the highest index allowed.
        static const char* const kIndirect[] = {"IND", "DIND", "TIND"};
        return "block[" + (index < 12 ? std::to_string(index) : std::string(kIndirect[index - 12])) + "]";
    }

    // Sets the first i_block words (extent header and entries, or block map) in order.
    void setInodeBlocks(const std::vector<uint32_t>& words)
    {
        std::vector<std::string> commands;
        // Words past the end of the vector keep what an earlier call left there. The entry count
        // in the header decides how many of them belong to the tree.
        for (size_t i = 0; i < words.size(); ++i) {
            commands.push_back("sif /crafted " + blockField(i) + " " + std::to_string(words[i]));
        }
        abu_test::debugfs(image, commands);
    }

    void writeBlock(uint64_t block, const std::vector<uint32_t>& words)
    {
        // The whole block is written with zeros after the given words, so nothing of an earlier
        // tree survives in it. At most 4096 / 4 = 1024 words fit.
        std::vector<uint32_t> raw(kBlock / 4, 0);
        for (size_t i = 0; i < words.size(); ++i) {
            raw[i] = htole32(words[i]);
        }
        const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(::pwrite(fd, raw.data(), kBlock, static_cast<off_t>(block * kBlock)), static_cast<ssize_t>(kBlock));
        ::close(fd);
    }

    // Opens a new reader for each call, so the list reflects the image as it is now. Damage
    // confined to one inode or its tree must not stop init from accepting the volume, hence the
    // check on its result.
    std::vector<uint64_t> listed()
    {
        abu_test::CapturedLog log;
        ExtFileSystem fs;
        EXPECT_TRUE(fs.init(image, 0));
        return fs.getInodeBlockNumbers(inode);
    }

    static std::vector<uint64_t> range(uint64_t first, uint64_t count)
    {
        // range(60000, 3) gives 60000, 60001 and 60002.
        std::vector<uint64_t> blocks(count);
        std::iota(blocks.begin(), blocks.end(), first);
        return blocks;
    }

    // Extent header words: magic and entry count, then capacity and depth.
    static uint32_t header(uint16_t entries) { return 0xF30A | static_cast<uint32_t>(entries) << 16; }
    // The capacity sits in the low half and the depth in the high half: maxAndDepth(340, 1) is
    // 65536 + 340 = 65876.
    static uint32_t maxAndDepth(uint16_t max, uint16_t depth) { return max | static_cast<uint32_t>(depth) << 16; }

    palisor::testing::TempDir dir;
    // Built from dir, so it must be declared after it: members are initialised in the order of
    // their declaration.
    std::string image = dir / "ext.img";
    uint64_t inode = 0;
};

TEST_F(ExtCraftedInode, ExtentLengthsAboveTheInitializedMaximumCountAsUninitialized)
{
    struct Case {
        uint32_t length;
        uint64_t listed;
    };
    // A length of up to 32768 is taken as it stands. Above that, 32768 is subtracted and the
    // extent counts as unwritten, but its blocks are still allocated and must be listed: 32769
    // gives 1 block and 40000 gives 7232.
    for (const Case c : {Case{1, 1}, Case{32768, 32768}, Case{32769, 1}, Case{40000, 40000 - 32768}}) {
        // After the two header words comes the generation, then one entry: first logical block,
        // length, start block. The upper bits of the start share a word with the length and stay 0
        // here.
        setInodeBlocks({header(1), maxAndDepth(4, 0), 0, 0, c.length, 50000});
        EXPECT_EQ(listed(), range(50000, c.listed)) << "ee_len " << c.length;
        EXPECT_EQ(listed(), abu_test::debugfsDataBlocks(image, "/crafted")) << "ee_len " << c.length;
    }
}

TEST_F(ExtCraftedInode, IndexEntriesAreWalkedInOrderAndCorruptNodesAreDropped)
{
    // Two index entries in the inode, each naming a leaf block of two extents.
    writeBlock(kTreeBlock, {header(2), maxAndDepth(340, 0), 0, 0, 3, 60000, 10, 2, 60010});
    writeBlock(kOtherTreeBlock, {header(1), maxAndDepth(340, 0), 0, 20, 4, 70000});
    // Depth 1 makes these index entries, each with a logical block, the number of the child block
    // and a word of upper bits. The 60 bytes of i_block hold the header and four entries, hence
    // the capacity of 4.
    setInodeBlocks({header(2), maxAndDepth(4, 1), 0, 0, kTreeBlock, 0, 20, kOtherTreeBlock, 0});
    std::vector<uint64_t> expected = range(60000, 3);
    for (uint64_t b : {60010, 60011, 70000, 70001, 70002, 70003}) {
        expected.push_back(b);
    }
    EXPECT_EQ(listed(), expected);
    EXPECT_EQ(listed(), abu_test::debugfsDataBlocks(image, "/crafted"));

    struct Case {
        const char* name;
        std::function<void()> corrupt;
        std::vector<uint64_t> expected;
    };
    // The cases run in this order on one image and build on each other. The first changes only the
    // leaf and needs the index entries written above, and several rely on kOtherTreeBlock still
    // being a valid leaf. Check these dependencies before moving a case.
    const std::vector<Case> cases = {
        {"leaf_claims_wrong_depth",
         [&] {
             // Below a root of depth 1 a child must have depth 0. This one claims 1, so its branch
             // is dropped, while the second branch still yields its four blocks.
             writeBlock(kTreeBlock, {header(1), maxAndDepth(340, 1), 0, 0, kTreeBlock, 0});
         },
         range(70000, 4)},
        {"index_points_to_itself",
         [&] {
             // With a root of depth 2 the claimed depth of 1 is right, so the block itself is
             // entered. Its only entry leads back to it, where depth 0 is due, and yields nothing.
             // The other child is a leaf at a place where depth 1 is due, so it is dropped as
             // well.
             writeBlock(kTreeBlock, {header(1), maxAndDepth(340, 1), 0, 0, kTreeBlock, 0});
             setInodeBlocks({header(2), maxAndDepth(4, 2), 0, 0, kTreeBlock, 0, 20, kOtherTreeBlock, 0});
         },
         {}},
        {"both_entries_name_one_leaf",
         [&] {
             writeBlock(kTreeBlock, {header(1), maxAndDepth(340, 0), 0, 0, 3, 60000});
             // The shared leaf must be listed once, not once for each entry that names it.
             setInodeBlocks({header(2), maxAndDepth(4, 1), 0, 0, kTreeBlock, 0, 20, kTreeBlock, 0});
         },
         range(60000, 3)},
        {"child_outside_file_system",
         [&] {
             // Block numbers run from 0 to 153599, so 153600 is the first one outside. Only this
             // child is lost.
             setInodeBlocks({header(2), maxAndDepth(4, 1), 0, 0, 153600, 0, 20, kOtherTreeBlock, 0});
         },
         range(70000, 4)},
        {"extent_past_the_last_block",
         [&] {
             // Five blocks from 153598 would end at 153602. The extent is dropped as a whole, not
             // cut down to the two blocks that exist, and the next one is still listed.
             setInodeBlocks({header(2), maxAndDepth(4, 0), 0, 0, 5, 153598, 5, 2, 100});
         },
         range(100, 2)},
        {"more_entries_than_the_inode_holds",
         [&] {
             // The header claims nine entries, but the inode has room for four. The walk must stop
             // at that room and list 100 to 103 instead of reading on past i_block.
             setInodeBlocks({header(9), maxAndDepth(4, 0), 0, 0, 1, 100, 1, 1, 101, 2, 1, 102, 3, 1, 103});
         },
         range(100, 4)},
        {"deeper_than_any_tree",
         [&] {
             // An ext4 extent tree has at most five levels below its root, so a depth of 6 is
             // refused at the root and gives an empty list.
             setInodeBlocks({header(1), maxAndDepth(4, 6), 0, 0, kTreeBlock, 0});
         },
         {}},
    };
    for (const Case& c : cases) {
        c.corrupt();
        EXPECT_EQ(listed(), c.expected) << c.name;
    }
}

class ExtCraftedBlockMap : public ExtCraftedInode {
protected:
    const char* program() const override { return "mkfs.ext2"; }
    std::vector<std::string> mkfsOptions() const override { return {"-b", "4096"}; }
    // Twelve direct blocks and one single-indirect block with two entries.
    size_t dataBytes() const override { return 14 * kBlock; }
};

TEST_F(ExtCraftedBlockMap, HolesInDirectEntriesAreSkipped)
{
    const std::vector<uint64_t> intact = listed();
    // 14 blocks of data only: the single-indirect block that names the last two is not part of the
    // list.
    ASSERT_EQ(intact.size(), 14u);
    EXPECT_EQ(intact, abu_test::debugfsDataBlocks(image, "/crafted"));

    std::vector<uint32_t> words(intact.begin(), intact.begin() + 12);
    // A zero entry in a block map marks a hole. Words 0 to 11 alone are rewritten, so the
    // single-indirect block stays in place and its two entries must still be listed.
    words[2] = 0;
    setInodeBlocks(words);
    std::vector<uint64_t> expected = intact;
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(listed(), expected) << "the walk goes on past a hole";
    EXPECT_EQ(listed(), abu_test::debugfsDataBlocks(image, "/crafted"));
}

TEST_F(ExtCraftedBlockMap, RepeatedIndirectBlocksAreWalkedOnce)
{
    const std::vector<uint64_t> intact = listed();
    ASSERT_EQ(intact.size(), 14u);
    // A double-indirect block whose every entry names one single-indirect block full of entries.
    writeBlock(kTreeBlock, std::vector<uint32_t>(kBlock / 4, kOtherTreeBlock));
    // All 1024 entries name the same data block 100. Data blocks are not merged, so one walk of
    // this block adds 100 to the list 1024 times.
    writeBlock(kOtherTreeBlock, std::vector<uint32_t>(kBlock / 4, 100));
    abu_test::debugfs(image, {"sif /crafted " + blockField(13) + " " + std::to_string(kTreeBlock)});

    const std::vector<uint64_t> blocks = listed();
    // 14 + 1024 = 1038 entries. Following the repeated indirect block each time would add 1024 *
    // 1024, over a million, instead.
    ASSERT_EQ(blocks.size(), 14 + kBlock / 4);
    EXPECT_TRUE(std::equal(intact.begin(), intact.end(), blocks.begin()));
    EXPECT_EQ(blocks.back(), 100u);

    abu_test::debugfs(image, {"sif /crafted " + blockField(13) + " 153600"});
    EXPECT_EQ(listed(), intact) << "an indirect block outside the file system gives nothing";
}

TEST(ExtFileBlocksTest, InlineDataEmptyAndInvalidInodesGiveEmptyLists)
{
    palisor::testing::TempDir dir;
    const std::string image = dir / "ext.img";
    abu_test::makeExtImage(image, 64 * kMiB, "mkfs.ext4", {"-b", "4096", "-O", "inline_data"});
    palisor::testing::writeFile(dir / "tiny.src", std::string(40, 't'));
    abu_test::debugfs(image, {"write " + (dir / "tiny.src") + " tiny"});
    // Confirms that the 40 bytes really live in the inode; otherwise the file would own a block
    // and the empty list expected below would be wrong.
    ASSERT_NE(abu_test::debugfs(image, {"stat /tiny"}, false).find("Size of inline data: 60"), std::string::npos);

    abu_test::CapturedLog log;
    ExtFileSystem fs;
    ASSERT_TRUE(fs.init(image, 0));
    EXPECT_TRUE(fs.getInodeBlockNumbers(abu_test::debugfsInodeNumber(image, "/tiny")).empty());
    // An empty list for a valid inode is not an error. This check has to come before the invalid
    // numbers, which do log this text.
    EXPECT_FALSE(log.contains("Failed to get inode_number"));
    // Inode numbers start at 1, so the count itself is the last valid number and count + 1 the
    // first invalid one.
    const uint64_t inode_count = std::stoull(abu_test::dumpe2fsHeader(image).at("Inode count"));
    for (const uint64_t invalid : std::vector<uint64_t>{0, inode_count + 1, 1ULL << 40}) {
        EXPECT_TRUE(fs.getInodeBlockNumbers(invalid).empty());
        EXPECT_TRUE(log.contains("Failed to get inode_number: '" + std::to_string(invalid) + "'")) << invalid;
    }
}

TEST(ExtFileBlocksTest, BadBlocksComeFromTheBadBlocksInode)
{
    palisor::testing::TempDir dir;
    const std::string image = dir / "ext.img";
    const std::vector<uint64_t> bad = {5000, 5001, 7000, 9999};
    {
        // The inner scope closes the stream and so flushes the list to disk before mkfs reads it.
        std::ofstream list(dir / "bad.txt");
        for (uint64_t block : bad) {
            list << block << '\n';
        }
    }
    abu_test::makeExtImage(image, 64 * kMiB, "mkfs.ext4", {"-b", "4096", "-l", dir / "bad.txt"});
    ExtFileSystem fs;
    ASSERT_TRUE(fs.init(image, 0));
    EXPECT_EQ(fs.getBadBlockNumbers(), bad);
    for (uint64_t block : bad) {
        // Bad blocks must also be marked as used in the block bitmap, besides being listed by
        // their inode.
        EXPECT_TRUE(fs.isBlockUsed(block)) << block;
    }
}

// A loop device over a populated ext4 volume. The tests work inside a mount namespace of their
// own, so that no other process can keep a copy of their mounts.
class ExtVolume : public abu_test::LoopVolumeTest {
protected:
    ExtVolume() : LoopVolumeTest("ext.img") {}

    void makeImage() override
    {
        abu_test::makeExtImage(image, 64 * kMiB, "mkfs.ext4", {"-b", "4096"});
        writeFiles(dir, image);
        // The first link points to a regular file of the volume, the second to the root directory,
        // so a path followed through it would leave the volume.
        abu_test::debugfs(image, {"symlink link small", "symlink escape /"});
        for (const std::string path : {"/small", "/fragmented", "/dir/nested"}) {
            // Taken by debugfs straight from the image, so the expected lists do not depend on any
            // mount.
            expected[path] = abu_test::debugfsDataBlocks(image, path);
        }
    }

    // Looking up a path that makeImage did not store gives an empty list, so a new test has to add
    // its file there first.
    std::map<std::string, std::vector<uint64_t>> expected;
};

TEST_F(ExtVolume, OwnReadOnlyMountServesEveryLookupAndGoesWithTheReader)
{
    withOwnMountFolder([&] {
        {
            ExtFileSystem fs;
            ASSERT_TRUE(fs.init(loop->path(), 0));
            // Opening the volume alone must not mount it; the first lookup by path does.
            EXPECT_TRUE(mountPathOf(loop->path()).empty());
            EXPECT_EQ(fs.getFileUsedDataBlockNumbers("/fragmented"), expected["/fragmented"]);
            ASSERT_EQ(mountPathOf(loop->path()), ownMountPoint());
            const std::string info = mountInfoLine(ownMountPoint());
            EXPECT_NE(info.find(" ro,nosuid,nodev,noexec"), std::string::npos) << info;
            // A journal is never replayed by the reader's mount: that would write to the device.
            EXPECT_NE(info.find("norecovery"), std::string::npos) << info;

            EXPECT_EQ(fs.getFileUsedDataBlockNumbers("/dir/nested"), expected["/dir/nested"]);
            EXPECT_TRUE(fs.getFileUsedDataBlockNumbers("/link").empty()) << "a link is never followed";
        }
        // The reader has gone out of scope, and its own mount must have gone with it.
        EXPECT_TRUE(mountPathOf(loop->path()).empty());
    });
}

TEST_F(ExtVolume, ExistingMountIsUsedAndKept)
{
    palisor::testing::runInPrivateMounts({}, [&] {
        const std::string elsewhere = dir / "elsewhere";
        ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
        // Mounted before the reader opens the device, so that its lookup finds a mount to use.
        abu_test::ScopedMount mount(loop->path(), elsewhere, "ext4", MS_RDONLY);
        {
            ExtFileSystem fs;
            ASSERT_TRUE(fs.init(loop->path(), 0));
            EXPECT_EQ(fs.getFileUsedDataBlockNumbers("/small"), expected["/small"]);
        }
        // The reader may remove only a mount it made itself, so this one must outlive it.
        EXPECT_EQ(mountPathOf(loop->path()), elsewhere);
    });
}

TEST_F(ExtVolume, PathsWithoutFileDataOnTheDeviceGiveEmptyLists)
{
    struct Case {
        const char* path;
        const char* message;
    };
    // Each path fails for its own reason: nothing there, no leading slash, a directory, and a
    // symbolic link in the middle that would lead to a file of the host.
    const Case cases[] = {
        {"/missing", "Failed to stat"},
        {"small", "path is not absolute path"},
        {"/dir", "is not a regular file"},
        {"/escape/etc/passwd", "symbolic link refused"},
    };
    withOwnMountFolder([&] {
        ExtFileSystem fs;
        ASSERT_TRUE(fs.init(loop->path(), 0));
        for (const Case& c : cases) {
            // A new capture for each case, so that a message from an earlier path cannot satisfy
            // the check.
            abu_test::CapturedLog log;
            EXPECT_TRUE(fs.getFileUsedDataBlockNumbers(c.path).empty()) << c.path;
            EXPECT_TRUE(log.contains(c.message)) << c.path << ": " << log.text();
        }
    });
}

TEST(ExtFileBlocksTest, ReaderWithoutDeviceMountsNothing)
{
    abu_test::CapturedLog log;
    ExtFileSystem fs;
    // Without init the device path is empty, as the quotes in the expected message show. The
    // lookup must end there and not resolve the path against some mounted file system.
    EXPECT_TRUE(fs.getFileUsedDataBlockNumbers("/swapfile").empty());
    EXPECT_TRUE(log.contains("Failed to get mount point of ''"));
}

} // namespace
