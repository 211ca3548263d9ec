/*
 * Runs CompositionFile against real files in a temporary directory, checking results both through
 * the class and on disk. A composition is one logical byte range cut into sub files of Sub bytes,
 * c0, c1 and so on, and a single read, write, shrink or hole may span several of them. Tests
 * usually write a composition through the fixture, then open it again with other flags, a start
 * offset and a committed root to fall back on. Which sub file an offset on a boundary belongs to
 * depends on the open flags and on where the file already stands.
 */
#include "zelmdedup-engine/repository/composition_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "orvik/dir_util.h"
#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using namespace DedupEngine;
using palisor::testing::expectError;
namespace engine_error = orvik::exception::DedupEngine;

// O_EXCL makes creation fail if the sub file exists, so these flags suit only sub files that are
// not there yet.
constexpr int Append = O_WRONLY | O_CREAT | O_EXCL;
// Sub is 16777216 bytes, so composition offset Sub + 60 is offset 60 within c1.
constexpr uint64_t Sub = COMP_SUB_FILE_SIZE;

std::vector<char> pattern(size_t length, char seed)
{
    std::vector<char> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        // The step of 7 gives neighbouring bytes different values, 3, 10, 17 for seed 3, and the
        // cast keeps the low eight bits, so the values repeat every 256 bytes.
        bytes[i] = static_cast<char>(seed + i * 7);
    }
    return bytes;
}

class CompositionFileTest : public ::testing::Test {
protected:
    // A composition of `length` bytes written from offset 0 in one go.
    std::vector<char> writeComposition(const orvik::Path& root, uint64_t length)
    {
        auto bytes = pattern(length, 3);
        CompositionFile file(root, 2, 5000, Append, 0, orvik::Path());
        file.setCurOffset(0, Append);
        // One call fills as many sub files as the length needs: 2 * Sub + 10 bytes give a full c0,
        // a full c1 and 10 bytes in c2.
        file.write(bytes.data(), bytes.size(), Append);
        return bytes;
    }

    // Members are initialised in declaration order, so _dir has to stay above the two roots that
    // are created inside it.
    palisor::testing::TempDir _dir;
    const orvik::Path _root{orvik::mkdirRecursive(orvik::Path(_dir.path()), orvik::Path("write"))};
    const orvik::Path _committed{orvik::mkdirRecursive(orvik::Path(_dir.path()), orvik::Path("committed"))};
};

TEST_F(CompositionFileTest, WritesAndReadsAcrossTheSubFileBoundary)
{
    const auto bytes = writeComposition(_root, Sub + 60);
    EXPECT_EQ(getCompositionPath(_root, 2, 5000, 0).getFileSize(), Sub);
    EXPECT_EQ(getCompositionPath(_root, 2, 5000, 1).getFileSize(), 60u);
    struct stat st {};
    ASSERT_EQ(::stat(getCompositionPath(_root, 2, 5000, 1).c_str(), &st), 0);
    // The mask drops the file type bits of st_mode; what remains must be read and write for the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Flags of 0 mean O_RDONLY. Starting 40 bytes before the end of c0, the 100-byte read takes 40
    // bytes from c0 and 60 from c1 and stops exactly at the end of the composition.
    CompositionFile reader(_root, 2, 5000, 0, Sub - 40, orvik::Path());
    reader.setCurOffset(Sub - 40, 0);
    std::vector<char> got(100);
    reader.read(got.data(), got.size());
    EXPECT_EQ(got, std::vector<char>(bytes.end() - 100, bytes.end()));
    EXPECT_EQ(reader.getCurOffset(), Sub + 60);
    EXPECT_TRUE(reader.isEOF());

    // A reader already in c1 takes the boundary offset as the start of c1; one in c0 as its end.
    reader.setCurOffset(Sub, 0);
    EXPECT_EQ(reader.getPath(), getCompositionPath(_root, 2, 5000, 1));
    reader.read(got.data(), 10);
    EXPECT_EQ(std::vector<char>(got.begin(), got.begin() + 10),
              std::vector<char>(bytes.begin() + Sub, bytes.begin() + Sub + 10));
    // Offset 0 moves the reader back into c0, so the next seek to Sub stays at the end of c0 and
    // the read has to step into c1 before it gets its first byte.
    reader.setCurOffset(0, 0);
    reader.setCurOffset(Sub, 0);
    EXPECT_EQ(reader.getPath(), getCompositionPath(_root, 2, 5000, 0));
    reader.read(got.data(), 10);
    EXPECT_EQ(std::vector<char>(got.begin(), got.begin() + 10),
              std::vector<char>(bytes.begin() + Sub, bytes.begin() + Sub + 10));
}

TEST_F(CompositionFileTest, WriterAtTheBoundaryCreatesTheNextSubFile)
{
    writeComposition(_root, Sub);
    // Append carries O_CREAT, so offset Sub is taken as the start of c1 and c1 is created,
    // although c0 is exactly full and nothing has been written yet.
    CompositionFile file(_root, 2, 5000, Append, Sub, orvik::Path());
    file.setCurOffset(Sub, Append);
    EXPECT_EQ(file.getPath(), getCompositionPath(_root, 2, 5000, 1));
    EXPECT_EQ(file.getCurOffset(), Sub);
    // Only c1 counts as modified, because c0 was complete before this object was made.
    EXPECT_EQ(file.getModifiedID(), std::set<uint64_t>{1});

    // Without O_CREAT the same offset means the end of c0, even though an empty c1 exists by now.
    CompositionFile rewriter(_root, 2, 5000, O_WRONLY, Sub, orvik::Path());
    rewriter.setCurOffset(Sub, O_WRONLY);
    EXPECT_EQ(rewriter.getPath(), getCompositionPath(_root, 2, 5000, 0));
    const char byte = 'x';
    // There is no room left in c0, so the byte goes to offset 0 of c1.
    rewriter.write(&byte, 1, O_WRONLY);
    EXPECT_EQ(getCompositionPath(_root, 2, 5000, 1).getFileSize(), 1u);
    // c1 holds one byte, so Sub + 2 lies past its end. The message gives the offset within the sub
    // file, 2, not the composition offset.
    expectError<engine_error::DedupException>([&] { rewriter.setCurOffset(Sub + 2, O_WRONLY); },
                                              "try to seek beyond file size[" +
                                                  getCompositionPath(_root, 2, 5000, 1).str() + "][2]");
}

TEST_F(CompositionFileTest, CopyOnWriteFromTheCommittedRoot)
{
    const auto bytes = writeComposition(_committed, 100);
    // The write root is still empty here, so the bytes can only come from the committed root;
    // reading must not copy them over.
    CompositionFile reader(_root, 2, 5000, 0, 0, _committed);
    std::vector<char> got(100);
    reader.setCurOffset(0, 0);
    reader.read(got.data(), got.size());
    EXPECT_EQ(got, bytes);
    EXPECT_FALSE(getCompositionPath(_root, 2, 5000, 0).exists());

    // Opening for writing is enough to bring c0 into the write root, before any seek or write.
    CompositionFile writer(_root, 2, 5000, O_WRONLY, 100, _committed);
    EXPECT_TRUE(getCompositionPath(_root, 2, 5000, 0).exists());
    writer.setCurOffset(100, O_WRONLY);
    // The 4 bytes follow the 100 copied ones, giving 104 in the write root while the committed sub
    // file keeps its 100.
    writer.write("tail", 4, Append);
    EXPECT_EQ(getCompositionPath(_root, 2, 5000, 0).getFileSize(), 104u);
    EXPECT_EQ(getCompositionPath(_committed, 2, 5000, 0).getFileSize(), 100u);

    // Creating from offset 0 is refused when the committed root already has c0, and the message
    // names that root rather than the write root.
    expectError<engine_error::DedupException>([&] { CompositionFile(_root, 2, 5000, Append, 0, _committed); },
                                              "create duplicate composition file[" + _committed.str() +
                                                  "][2][5000][0]");
}

TEST_F(CompositionFileTest, ShrinkCutsTheTailAndLaterSubFiles)
{
    writeComposition(_root, 2 * Sub + 10);
    CompositionFile file(_root, 2, 5000, O_WRONLY, 2 * Sub + 10, orvik::Path());
    // The new length Sub ends exactly with c0, so c0 stays whole and c1 and c2 are deleted instead
    // of being cut to zero bytes.
    file.shrink(2 * Sub + 10, Sub, O_WRONLY);
    EXPECT_EQ(getCompositionPath(_root, 2, 5000, 0).getFileSize(), Sub);
    EXPECT_FALSE(getCompositionPath(_root, 2, 5000, 1).exists());
    EXPECT_FALSE(getCompositionPath(_root, 2, 5000, 2).exists());
    EXPECT_EQ(file.getCurOffset(), Sub);
    // Shrinking from 10 to 20 would grow the composition, which is an invalid argument.
    expectError<orvik::exception::InvalidArgument>([&] { file.shrink(10, 20, O_WRONLY); },
                                                   "Invalid shrink size[10][20][1]");
}

TEST_F(CompositionFileTest, PunchHoleReleasesStorageAcrossSubFilesAndKeepsSizes)
{
    writeComposition(_root, Sub + 1024 * 1024);
    const auto blocksOf = [&](uint64_t id) {
        struct stat st {};
        // ASSERT_EQ returns void from its function, so a lambda that returns a value has to use
        // EXPECT_EQ.
        EXPECT_EQ(::stat(getCompositionPath(_root, 2, 5000, id).c_str(), &st), 0);
        return st.st_blocks;
    };
    const auto before0 = blocksOf(0);
    const auto before1 = blocksOf(1);
    CompositionFile file(_root, 2, 5000, O_RDWR, 0, orvik::Path());
    // The hole starts 512 KiB before the boundary and is 1 MiB long, so it covers the last 512 KiB
    // of c0 and the first 512 KiB of c1.
    file.punchHole(Sub - 512 * 1024, 1024 * 1024);
    // st_blocks counts allocated storage while the file size counts logical bytes; a hole lowers
    // the first and must leave the second alone, or later offsets would shift.
    EXPECT_LT(blocksOf(0), before0);
    EXPECT_LT(blocksOf(1), before1);
    EXPECT_EQ(getCompositionPath(_root, 2, 5000, 0).getFileSize(), Sub);
    EXPECT_EQ(getCompositionPath(_root, 2, 5000, 1).getFileSize(), 1024u * 1024);

    CompositionFile reader(_root, 2, 5000, 0, Sub - 512 * 1024, orvik::Path());
    reader.setCurOffset(Sub - 512 * 1024, 0);
    std::vector<char> got(1024 * 1024);
    // This range is exactly the punched one, so every byte reads as zero across both sub files.
    reader.read(got.data(), got.size());
    EXPECT_EQ(got, std::vector<char>(got.size(), 0));
}

TEST_F(CompositionFileTest, MisuseIsRefused)
{
    writeComposition(_root, 100);
    CompositionFile reader(_root, 2, 5000, 0, 0, orvik::Path());
    // An object constructed for reading cannot be switched to writing through _open.
    expectError<engine_error::DedupException>([&] { reader._open(1, O_WRONLY); },
                                              "Bug: wrong open flage[1] in readonly mode");
    CompositionFile writer(_root, 2, 5000, O_WRONLY, 0, orvik::Path());
    expectError<orvik::exception::InvalidArgument>([&] { writer._open(3, O_WRONLY | O_CREAT); }, "Invalid usage");
    char byte = 0;
    const std::string message =
        palisor::testing::messageOf<orvik::exception::InvalidArgument>([&] { writer.read(&byte, 0); });
    EXPECT_NE(message.find("Invalid buffer["), std::string::npos) << message;
    CompositionFile atStart(_root, 2, 5000, 0, 0, orvik::Path());
    // Offset 10 is inside the 100 bytes, so checkEOF throws and reports both numbers.
    atStart.setCurOffset(10, 0);
    expectError<engine_error::DedupException>([&] { atStart.checkEOF(); },
                                              "Current file offset[10], fileEnd[100] is not EOF. file[" +
                                                  getCompositionPath(_root, 2, 5000, 0).str() + "]");
    // With no such composition on disk, the constructor itself throws; no read is needed to find
    // out.
    expectError<orvik::exception::FileNotExist>([&] { CompositionFile(_root, 3, 1, 0, 0, orvik::Path()); }, "");
}

} // namespace
