/*
 * Exercises the file helpers: name and number checks, rounding, parity, unlink, rename, copy and
 * the replace-by-rename writer. The safe variants refuse a missing source or an existing
 * destination, while the force variants replace the destination. Most of the tests are about
 * renameWrite(), which hands a callback a descriptor to a temporary file and puts that file in
 * place only when the callback has returned. They check that readers, failed writers and refused
 * renames never expose a partial file or leave a temporary one behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/utility"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "support/stored_file.h"
#include "util/util.h"
#include "zelmdedup-engine/util/file_util.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace ex = orvik::exception;

namespace {

using palisor::testing::readFile;

// The mode is set by chmod after writing, so the process umask cannot narrow it; a mode of 0777
// really is 0777 in the tests that rely on it.
void writeText(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    palisor::testing::writeFile(path, text);
    ::chmod(path.c_str(), mode);
}

std::vector<std::string> namesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
}

std::function<void(orvik::ScopedFd&)> writes(const std::string& text)
{
    // The text is captured by value, since the returned function runs after the argument may be
    // gone.
    return [text](orvik::ScopedFd& fd) { fd.write(text.data(), text.size()); };
}

// O_TRUNC makes renameWrite() start from an empty file; without it the callback gets a copy of the
// current content.
constexpr int kReplaceFlags = O_WRONLY | O_CREAT | O_TRUNC;

} // namespace

TEST(FileUtilTest, NumbersAndNames)
{
    EXPECT_FALSE(isNumber(""));
    EXPECT_FALSE(isNumber("12a"));
    // Only digits count, so a sign is refused, while leading zeros are accepted.
    EXPECT_FALSE(isNumber("-1"));
    EXPECT_TRUE(isNumber("0"));
    EXPECT_TRUE(isNumber("0042"));

    EXPECT_FALSE(startswith("abc", "abcd"));
    EXPECT_TRUE(startswith("abc", "ab"));
    EXPECT_TRUE(endswith("abc", "bc"));
    EXPECT_FALSE(endswith("bc", "abc"));
    // An empty prefix or suffix is an error and not a match, so callers have to rule it out
    // themselves.
    EXPECT_THROW(startswith("abc", ""), ex::InvalidArgument);
    EXPECT_THROW(endswith("abc", ""), ex::InvalidArgument);
}

TEST(FileUtilTest, RoundingsAndShifts)
{
    // The last value is 4095 * 1048576, the largest whole mebibyte in 32 bits. One byte more would
    // round up to 2^32, which does not fit, so it has to throw.
    const std::pair<uint32_t, uint32_t> mebibytes[] = {
        {0, 0}, {1, 1048576}, {1048576, 1048576}, {1048577, 2097152}, {4293918720u, 4293918720u}};
    for (const auto& [bytes, rounded] : mebibytes) {
        EXPECT_EQ(ceilToMB(bytes), rounded) << bytes;
    }
    EXPECT_THROW(ceilToMB(4293918721u), ex::InvalidArgument) << "would wrap to 0";

    // The shift is the exponent of a power of two, 4096 = 2^12 giving 12. The exception is 1,
    // which gives 1 just as 2 does, so 1 << shift does not lead back to it.
    const std::pair<uint64_t, uint32_t> shifts[] = {{1, 1}, {2, 1}, {4096, 12}, {uint64_t{1} << 63, 63}};
    for (const auto& [value, shift] : shifts) {
        EXPECT_EQ(getBitShift(value), shift) << value;
    }
    for (const uint64_t bad : {uint64_t{0}, uint64_t{6}, uint64_t{4097}}) {
        expectError<ex::InvalidArgument>([&] { getBitShift(bad); }, "Invalid value[" + std::to_string(bad) + "]");
    }
}

TEST(FileUtilTest, ParityTouchesExactlyItsLengthAndUndoesItself)
{
    // Thirteen bytes is no multiple of 4 or 8, so code that works in whole words has to deal with
    // a tail. The parity buffer is 3 bytes longer to reveal a write past the end.
    std::vector<char> chunk(13);
    for (size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<char>(0x11 * (i + 1));
    }
    std::vector<char> parity(16, static_cast<char>(0x0F));
    const std::vector<char> original = parity;

    calculateParity(chunk.data(), chunk.size(), parity.data());
    for (size_t i = 0; i < parity.size(); ++i) {
        // Each byte is XORed with its chunk byte, the first being 0x0F ^ 0x11 = 0x1E. Bytes 13 to
        // 15 must keep their value.
        const char expected = i < 13 ? static_cast<char>(original[i] ^ chunk[i]) : original[i];
        EXPECT_EQ(parity[i], expected) << "byte " << i;
    }
    // XOR with the same data twice cancels out, which is what lets a chunk be taken out of the
    // parity again.
    calculateParity(chunk.data(), chunk.size(), parity.data());
    EXPECT_EQ(parity, original);
}

TEST(FileUtilTest, UnlinkAndRename)
{
    palisor::testing::TempDir dir;
    const std::string missing = dir / "missing";
    EXPECT_NO_THROW(forceUnlink(missing));
    try {
        safeUnlink(missing);
        FAIL() << "missing file unlinked";
    } catch (const ex::FileNotExist& e) {
        EXPECT_NE(std::string(e.what()).find("unlink path[" + missing + "]"), std::string::npos) << e.what();
    }

    writeText(dir / "a", "A");
    writeText(dir / "b", "B");
    EXPECT_THROW(safeRename(dir / "a", dir / "b"), ex::FileExist);
    EXPECT_EQ(readFile(dir / "a"), "A");
    EXPECT_EQ(readFile(dir / "b"), "B");
    ::symlink("nowhere", (dir / "dangling").c_str());
    // The link's target is missing, so a check that follows links would see nothing there and the
    // rename would replace the link. The name itself has to be tested.
    EXPECT_THROW(safeRename(dir / "a", dir / "dangling"), ex::FileExist) << "a dangling link is an existing name";

    safeRename(dir / "a", dir / "c");
    EXPECT_EQ(readFile(dir / "c"), "A");
    forceRename(dir / "c", dir / "b");
    EXPECT_EQ(readFile(dir / "b"), "A");
    // The rename two lines up already moved "c" away, so even the force variant has no source and
    // must throw.
    EXPECT_THROW(forceRename(dir / "c", dir / "b"), ex::FileNotExist);
    safeUnlink(dir / "b");
    EXPECT_FALSE(std::filesystem::exists(dir / "b"));
}

TEST(FileUtilTest, CopiesKeepContentAndNeverWidenTheMode)
{
    palisor::testing::TempDir dir;
    const std::string content(100000, 'k');
    writeText(dir / "key", content, 0600);
    safeCopy(dir / "key", dir / "key.copy");
    EXPECT_EQ(readFile(dir / "key.copy"), content);
    // The copy of a file that only its owner can read must not become readable by others.
    EXPECT_EQ(modeOf(dir / "key.copy"), 0600u);
    EXPECT_THROW(safeCopy(dir / "key", dir / "key.copy"), ex::FileExist);
    EXPECT_THROW(safeCopy(dir / "missing", dir / "other"), ex::FileNotExist);

    writeText(dir / "script", "short", 0777);
    // The old content is longer than the new one: without truncation the target would hold "short"
    // followed by 495 old bytes.
    writeText(dir / "target", std::string(500, 'x'));
    forceCopy(dir / "script", dir / "target");
    EXPECT_EQ(readFile(dir / "target"), "short") << "old content must be truncated";
    forceCopy(dir / "script", dir / "new");
    // A newly created copy drops bits beyond 0644, so 0777 loses its execute bits and the write
    // access for group and others.
    EXPECT_EQ(modeOf(dir / "new"), 0644u);
}

TEST(FileUtilTest, CopyFdFromCurrentPositions)
{
    palisor::testing::TempDir dir;
    writeText(dir / "src", "0123456789");
    const orvik::ScopedFd src(dir / "src", O_RDONLY);
    const orvik::ScopedFd dst(dir / "dst", O_WRONLY | O_CREAT | O_EXCL);
    // The copy starts at the current offset, not at 0. A length of 3 takes "234"; a length of 0
    // means up to the end, which takes the remaining 5 bytes and then, at the end, returns 0.
    src.lseek(2, SEEK_SET);
    EXPECT_EQ(copyFd(src, dst, 3), 3u);
    EXPECT_EQ(copyFd(src, dst, 0), 5u);
    EXPECT_EQ(copyFd(src, dst, 0), 0u);
    EXPECT_EQ(readFile(dir / "dst"), "23456789");
}

TEST(FileUtilTest, RenameWriteCreatesAndReplaces)
{
    palisor::testing::TempDir dir;
    const std::string path = dir / "repo_info";
    renameWrite(path, kReplaceFlags, writes("first version"));
    EXPECT_EQ(readFile(path), "first version");
    EXPECT_EQ(modeOf(path), 0644u);

    renameWrite(path, kReplaceFlags, writes("v2"), 0600);
    EXPECT_EQ(readFile(path), "v2");
    // The mode comes from the argument, not from the file being replaced, so a caller that omits
    // it falls back to 0644 even over a stricter file.
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"repo_info"}) << "temporary file left behind";
}

TEST(FileUtilTest, RenameWriteOpenFlagChecks)
{
    palisor::testing::TempDir dir;
    const std::string path = dir / "pubkey";
    // The open flags apply to the target name although the writing goes to a temporary file: no
    // O_CREAT means that the target must exist, and O_EXCL means that it must not. The messages
    // name the target as well.
    try {
        renameWrite(path, O_WRONLY, writes("x"));
        FAIL() << "missing file opened without O_CREAT";
    } catch (const ex::FileNotExist& e) {
        EXPECT_NE(std::string(e.what()).find("failed to open[" + path + "], file not exists"), std::string::npos);
    }
    renameWrite(path, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, writes("key"));
    expectError<ex::FileExist>([&] { renameWrite(path, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, writes("other key")); },
                               "failed to open[" + path + "], file exists");
    EXPECT_EQ(readFile(path), "key");
}

TEST(FileUtilTest, RenameWriteWithoutTruncateEditsACopy)
{
    palisor::testing::TempDir dir;
    const std::string path = dir / "state";
    writeText(path, "header:old-body");
    // Without O_TRUNC the descriptor starts at offset 0 of a copy. Reading 7 bytes moves it past
    // "header:", so the 3 bytes written replace "old" and the rest, "-body", stays.
    renameWrite(path, O_RDWR, [](orvik::ScopedFd& fd) {
        char head[7] = {};
        ASSERT_EQ(fd.read(head, sizeof(head)), sizeof(head));
        EXPECT_EQ(std::string(head, sizeof(head)), "header:");
        fd.write("new", 3);
    });
    EXPECT_EQ(readFile(path), "header:new-body");

    // With no file to copy from, O_CREAT makes the callback start with an empty one.
    const std::string fresh = dir / "fresh";
    renameWrite(fresh, O_RDWR | O_CREAT, writes("started empty"));
    EXPECT_EQ(readFile(fresh), "started empty");
}

TEST(FileUtilTest, FailedWriterLeavesTheOldFileAndNoLeftover)
{
    palisor::testing::TempDir dir;
    const std::string path = dir / "commit_bucket_id";
    writeText(path, "committed");
    // The writer fails after 4 bytes have gone to the temporary file. Its own exception must reach
    // the caller unchanged, and neither those bytes nor the temporary name may remain.
    EXPECT_THROW(renameWrite(path, kReplaceFlags,
                             [](orvik::ScopedFd& fd) {
                                 fd.write("half", 4);
                                 throw std::runtime_error("writer failed");
                             }),
                 std::runtime_error);
    EXPECT_EQ(readFile(path), "committed");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"commit_bucket_id"});
}

TEST(FileUtilTest, ReadersSeeTheOldOrTheNewFileNeverAMix)
{
    palisor::testing::TempDir dir;
    const std::string path = dir / "info";
    // The versions differ in both length and letter, so a truncated file, a partial one and a
    // blend of the two all compare unequal to both.
    const std::string versions[] = {std::string(64 * 1024, 'a'), std::string(96 * 1024, 'b')};
    // The first version is in place before the reader starts, so the reader never looks for a file
    // that does not exist yet.
    renameWrite(path, kReplaceFlags, writes(versions[0]));

    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::thread reader([&] {
        while (!done) {
            const std::string seen = readFile(path);
            if (seen != versions[0] && seen != versions[1]) {
                ++mixed;
            }
        }
    });
    for (int i = 0; i < 60; ++i) {
        renameWrite(path, kReplaceFlags, writes(versions[i % 2]));
    }
    // The flag must be set before join(), as the reader loops until it sees it. It is atomic
    // because both threads use it.
    done = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
}

TEST(FileUtilTest, RenameRefusedForPermissionIsRetriedFiveTimes)
{
    palisor::testing::TempDir dir;
    // A sticky, world-writable directory: an unprivileged user may create files in it but not
    // rename over a file that root owns.
    const std::string shared = dir / "shared";
    // The unprivileged user must be able to pass through the temporary directory to reach the
    // shared one.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    // The umask can filter the mode given to mkdir, so the sticky and write bits are set by a
    // separate chmod.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string target = shared + "/owned_by_root";
    writeText(target, "root's");

    palisor::testing::runAsUnprivileged([&] {
        // The recorder takes the place of real sleeping, so the test does not wait, and it keeps
        // the requested pauses for the check below.
        palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
        EXPECT_THROW(renameWrite(target, kReplaceFlags, writes("mine")), ex::NoPerm);
        // Five pauses of equal length are requested before NoPerm reaches the caller, so a
        // permanent refusal is reported only after the retries are used up.
        EXPECT_EQ(sleeps.requested(), std::vector<uint32_t>(5, 1000000));
        EXPECT_EQ(readFile(target), "root's");
        // The temporary file has to be removed after the last failed rename too; the user owns it,
        // so the sticky bit does not prevent that.
        EXPECT_EQ(namesIn(shared), std::vector<std::string>{"owned_by_root"});
    });
}
