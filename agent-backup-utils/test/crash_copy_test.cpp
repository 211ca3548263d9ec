#include <agent-backup-utils/platform/linux/fs/ext.h>
#include <agent-backup-utils/platform/linux/fs/xfs.h>

#include "support/captured_log.h"
#include "support/ext_tools.h"
#include "support/loop_volume_test.h"
#include "support/xfs_loop_device_test.h"

#include <palisor/testing/block_image.h>
#include <palisor/testing/isolation.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using agentbackuputils::ExtFileSystem;
using agentbackuputils::LinuxFS;
using agentbackuputils::XfsFileSystem;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Writes `size` bytes to a new file and syncs it and its directory.
void writeSynced(const std::string& path, size_t size)
{
    const std::string content(size, 'c');
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    const bool written =
        fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(size) && ::fsync(fd) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    const std::string parent = std::filesystem::path(path).parent_path();
    const int dir_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool dir_synced = dir_fd >= 0 && ::fsync(dir_fd) == 0;
    if (dir_fd >= 0) {
        ::close(dir_fd);
    }
    if (!written || !dir_synced) {
        throw std::runtime_error("cannot write " + path);
    }
}

// The files every crash copy holds: a large one, a small one and one in a new directory.
void writeCrashFiles(const std::string& root)
{
    writeSynced(root + "/big", 8 * 1024 * 1024);
    writeSynced(root + "/small", 5000);
    std::filesystem::create_directory(root + "/dir");
    writeSynced(root + "/dir/inner", 20000);
}

const char* const kCrashFiles[] = {"/big", "/small", "/dir/inner"};

std::string sha256Of(const std::string& path)
{
    return abu_test::runChecked({"sha256sum", path}).substr(0, 64);
}

bool isBitSet(const std::vector<uint8_t>& bitmap, uint64_t block)
{
    return block / 8 < bitmap.size() && ((bitmap[block / 8] >> (block % 8)) & 1) != 0;
}

std::vector<bool> asBits(const std::vector<uint8_t>& bitmap, uint64_t blocks)
{
    std::vector<bool> bits(blocks);
    for (uint64_t b = 0; b < blocks; ++b) {
        bits[b] = isBitSet(bitmap, b);
    }
    return bits;
}

// The reader refuses the image, hands out neither a bitmap nor file blocks, and leaves it as it was.
void expectRefused(LinuxFS& fs, const std::string& image, const std::string& message)
{
    const std::string before = sha256Of(image);
    abu_test::CapturedLog log;
    EXPECT_FALSE(fs.init(image, O_RDONLY)) << image;
    EXPECT_TRUE(log.contains(message)) << log.text();
    EXPECT_TRUE(fs.getBlockBitmap().empty());
    EXPECT_TRUE(fs.getFileUsedDataBlockNumbers("/big").empty());
    EXPECT_EQ(sha256Of(image), before) << "the reader wrote to the image";
}

class ExtCrashCopy : public abu_test::LoopVolumeTest {
protected:
    ExtCrashCopy() : LoopVolumeTest("ext4.img") {}

    void makeImage() override { abu_test::makeExtImage(image, 64 * kMiB, "mkfs.ext4", {"-b", "4096"}); }

    // The image as a power cut leaves it once the files' transactions are committed to the journal
    // but before the allocation metadata is written back home. Any sync on the machine may write it
    // back before the copy is taken, so the copy gets the bitmaps and group descriptors of the image
    // as it was before the files.
    void copyWhileMounted(const std::string& copy)
    {
        const std::string before = dir / "before.img";
        std::filesystem::copy_file(image, before);
        const std::string mount_point = dir / "mnt";
        ASSERT_EQ(::mkdir(mount_point.c_str(), 0700), 0);
        abu_test::ScopedMount mount(loop->path(), mount_point, "ext4", 0, "commit=600");
        writeCrashFiles(mount_point);
        std::filesystem::copy_file(image, copy);
        copyAllocationMetadata(before, copy);
    }

    // Copies the block ranges dumpe2fs names "Group descriptors at", "Block bitmap at" and
    // "Inode bitmap at" (a number or first-last).
    static void copyAllocationMetadata(const std::string& from, const std::string& to)
    {
        const uint64_t block_size = std::stoull(abu_test::dumpe2fsHeader(from).at("Block size"));
        std::istringstream lines(abu_test::runChecked({"dumpe2fs", from}));
        std::ifstream source(from, std::ios::binary);
        std::fstream target(to, std::ios::in | std::ios::out | std::ios::binary);
        std::string line;
        std::string block(block_size, '\0');
        while (std::getline(lines, line)) {
            for (const std::string marker : {"Group descriptors at ", "Block bitmap at ", "Inode bitmap at "}) {
                const size_t at = line.find(marker);
                uint64_t first = 0;
                uint64_t last = 0;
                const int fields = at == std::string::npos
                                       ? 0
                                       : std::sscanf(line.c_str() + at + marker.size(), "%lu-%lu", &first, &last);
                for (uint64_t b = first; fields > 0 && b <= (fields == 2 ? last : first); ++b) {
                    const auto offset = static_cast<std::streamoff>(b * block_size);
                    ASSERT_TRUE(source.seekg(offset).read(block.data(), static_cast<std::streamsize>(block.size())));
                    ASSERT_TRUE(target.seekp(offset).write(block.data(), static_cast<std::streamsize>(block.size())));
                }
            }
        }
        ASSERT_TRUE(target.flush());
    }
};

TEST_F(ExtCrashCopy, UnreplayedJournalIsRefusedAndReplayedCopyHasEveryBlockUsed)
{
    palisor::testing::runInPrivateMounts({}, [&] {
        const std::string copy = dir / "copy.img";
        copyWhileMounted(copy);
        ASSERT_NE(abu_test::dumpe2fsHeader(copy).at("Filesystem features").find("needs_recovery"), std::string::npos);
        const std::vector<bool> stale_bitmap = abu_test::dumpe2fsUsedBlocks(copy);
        // Without the flag the journal's own super block still shows transactions to replay.
        const std::string unflagged = dir / "unflagged.img";
        std::filesystem::copy_file(copy, unflagged);
        abu_test::debugfs(unflagged, {"feature -needs_recovery"});

        const struct {
            std::string image;
            const char* message;
        } cases[] = {
            {copy, "journal needs recovery"},
            {unflagged, "journal holds transactions not yet replayed"},
        };
        for (const auto& c : cases) {
            ExtFileSystem fs;
            expectRefused(fs, c.image, c.message);
        }

        // e2fsck exits with 1 when it replayed and fixed something.
        ASSERT_LE(abu_test::runCommand({"e2fsck", "-fy", copy}).status, 1);
        ExtFileSystem fs;
        ASSERT_TRUE(fs.init(copy, O_RDONLY));
        EXPECT_EQ(asBits(fs.getBlockBitmap(), fs.getTotalBlockCount()), abu_test::dumpe2fsUsedBlocks(copy));
        bool stale_missed_a_block = false;
        for (const char* path : kCrashFiles) {
            const std::vector<uint64_t> blocks = abu_test::debugfsDataBlocks(copy, path);
            ASSERT_FALSE(blocks.empty()) << path;
            for (uint64_t block : blocks) {
                EXPECT_TRUE(fs.isBlockUsed(block)) << path << " block " << block;
                stale_missed_a_block = stale_missed_a_block || !stale_bitmap[block];
            }
        }
        EXPECT_TRUE(stale_missed_a_block) << "the copy's bitmaps already had every block: nothing needed replaying";
    });
}

class XfsCrashCopy : public abu_test::XfsLoopDeviceTest {
protected:
    // A copy of the image while it is mounted with the crash files synced, frozen for the copy or not.
    std::string copyWhileMounted(bool frozen)
    {
        EXPECT_EQ(::mkdir(mount_point.c_str(), 0700), 0);
        const std::string copy = dir / "copy.img";
        abu_test::ScopedMount mount(loop->path(), mount_point, "xfs", 0);
        writeCrashFiles(mount_point);
        if (frozen) {
            palisor::testing::freezeAndCopy(loop->path(), copy);
        } else {
            std::filesystem::copy_file(image, copy);
        }
        return copy;
    }

    std::string mount_point = dir / "mnt";
};

uint64_t xfsDbNumber(const std::string& image, const std::string& command, const std::string& before)
{
    const std::string out = abu_test::runChecked({"xfs_db", "-r", "-c", "sb 0", "-c", command, image});
    return std::stoull(out.substr(out.find(before) + before.size()));
}

// Makes the newest superblock buffer item of the log name disk address 1 instead: the transaction
// then logs the sector after the superblock (a free-space header).
void pointLastSuperBlockItemElsewhere(const std::string& image)
{
    const uint64_t log_block = xfsDbNumber(image, "print logstart", "= ");
    const uint64_t log_size = xfsDbNumber(image, "print logblocks", "= ") * xfsDbNumber(image, "print blocksize", "= ");
    const uint64_t offset = xfsDbNumber(image, "convert fsb " + std::to_string(log_block) + " byte", "(");
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    std::string log(log_size, '\0');
    file.seekg(static_cast<std::streamoff>(offset));
    ASSERT_TRUE(file.read(log.data(), static_cast<std::streamsize>(log.size())));
    // Buffer item format in host order after an operation header of the transaction client:
    // type 0x123c, region count, flags, length, then the 8-byte disk address 0.
    const std::string zero_address(8, '\0');
    size_t found = std::string::npos;
    for (size_t at = log.find("\x3c\x12", 12); at != std::string::npos; at = log.find("\x3c\x12", at + 1)) {
        if (at + 16 <= log.size() && log[at - 4] == '\x69' && log.compare(at + 8, 8, zero_address) == 0) {
            found = at;
        }
    }
    ASSERT_NE(found, std::string::npos) << "no superblock item in the log";
    file.seekp(static_cast<std::streamoff>(offset + found + 8));
    file.put('\x01');
    ASSERT_TRUE(file.flush());
}

// A freeze leaves the log covered: after its tail only transactions that log the superblock. Nothing
// waits for a replay there, so the copy is read; a covered log that logs another block is not.
TEST_F(XfsCrashCopy, FrozenCopyIsReadAndAnyOtherLoggedBlockRefusesIt)
{
    palisor::testing::runInPrivateMounts({}, [&] {
        const std::string copy = copyWhileMounted(true);
        EXPECT_NE(abu_test::runChecked({"xfs_logprint", "-t", copy}).find("state: <DIRTY>"), std::string::npos)
            << "without an unmount record the log tool counts the log as dirty";
        {
            XfsFileSystem fs;
            ASSERT_TRUE(fs.init(copy, O_RDONLY));
            EXPECT_EQ(asBits(fs.getBlockBitmap(), fs.getTotalBlockCount()), abu_test::xfsDbUsedBlocks(copy));
        }
        pointLastSuperBlockItemElsewhere(copy);
        XfsFileSystem fs;
        expectRefused(fs, copy, "XFS log is dirty");
    });
}

TEST_F(XfsCrashCopy, DirtyLogIsRefusedAndReplayedCopyHasEveryBlockUsed)
{
    palisor::testing::runInPrivateMounts({}, [&] {
        const std::string copy = copyWhileMounted(false);
        // The log tool's verdict on both images, and the reader's.
        EXPECT_NE(abu_test::runChecked({"xfs_logprint", "-t", copy}).find("state: <DIRTY>"), std::string::npos);
        EXPECT_NE(abu_test::runChecked({"xfs_logprint", "-t", image}).find("state: <CLEAN>"), std::string::npos);
        {
            XfsFileSystem fs;
            expectRefused(fs, copy, "XFS log is dirty");
        }
        {
            XfsFileSystem fs;
            EXPECT_TRUE(fs.init(image, O_RDONLY)) << "the volume unmounted cleanly";
        }

        // Replay the copy by mounting it, and ask the file system where the files lie.
        std::vector<uint64_t> file_blocks;
        {
            abu_test::LoopDevice copy_loop(copy);
            abu_test::ScopedMount mount(copy_loop.path(), mount_point, "xfs", 0, "nouuid");
            for (const char* path : kCrashFiles) {
                const std::vector<uint64_t> blocks = abu_test::xfsBmapBlocks(mount_point + path, 4096);
                ASSERT_FALSE(blocks.empty()) << path;
                file_blocks.insert(file_blocks.end(), blocks.begin(), blocks.end());
            }
        }
        XfsFileSystem fs;
        ASSERT_TRUE(fs.init(copy, O_RDONLY));
        EXPECT_EQ(asBits(fs.getBlockBitmap(), fs.getTotalBlockCount()), abu_test::xfsDbUsedBlocks(copy));
        for (uint64_t block : file_blocks) {
            EXPECT_TRUE(isBitSet(fs.getBlockBitmap(), block)) << "block " << block;
        }
    });
}

} // namespace
