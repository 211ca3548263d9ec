#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"

namespace {

using orvik::Path;
using orvik::ScopedAtomicFd;
using palisor::testing::readFile;

class ScopedAtomicFdTest : public ::testing::Test {
protected:
    bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

    palisor::testing::TempDir dir;
    const std::string target = dir / "target";
    const std::string working = target + ".open";
};

TEST_F(ScopedAtomicFdTest, PublishesOnCommitOnly)
{
    {
        ScopedAtomicFd writer(Path(target), O_WRONLY | O_CREAT | O_EXCL);
        EXPECT_EQ(writer.getPath().str(), working);
        writer.write("new content", 11);
        EXPECT_FALSE(exists(target)) << "nothing under the final name before the commit";
        writer.commit();
        EXPECT_EQ(readFile(target), "new content");
    }
    EXPECT_FALSE(exists(working));

    {
        ScopedAtomicFd writer(Path(target), O_WRONLY | O_CREAT | O_TRUNC);
        writer.write("v2", 2);
        EXPECT_EQ(readFile(target), "new content");
        writer.commit();
    }
    EXPECT_EQ(readFile(target), "v2");

    {
        ScopedAtomicFd writer(Path(target), O_WRONLY | O_CREAT | O_TRUNC);
        writer.write("never committed", 15);
    }
    EXPECT_EQ(readFile(target), "v2") << "a writer destroyed without commit publishes nothing";
    EXPECT_FALSE(exists(working));
}

TEST_F(ScopedAtomicFdTest, RefusedFlagsAndTargetsLeaveNoWorkingFile)
{
    std::ofstream(dir / "existing") << "old";
    struct Case {
        const char* name;
        std::string path;
        int flags;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"neither truncate nor exclusive", target, O_WRONLY | O_CREAT, "orvik::exception::InvalidArgument"},
        {"exclusive on an existing file", dir / "existing", O_WRONLY | O_CREAT | O_EXCL, "orvik::exception::FileExist"},
        {"truncate without create on a missing file", target, O_WRONLY | O_TRUNC, "orvik::exception::FileNotExist"},
        {"exclusive without create on a missing file", target, O_WRONLY | O_EXCL, "orvik::exception::FileNotExist"},
    };
    const std::vector<std::string> messages = {
        "rename without O_TRUNC flag[" + target + "][65]", "failed to open[" + (dir / "existing") + "], file exists",
        "failed to open[" + target + "], file not exists", "failed to open[" + target + "], file not exists"};
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        try {
            ScopedAtomicFd writer(Path(c.path), c.flags);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const orvik::exception::Exception& e) {
            EXPECT_EQ(e.getExceptionName(), c.expected) << c.name;
            EXPECT_NE(std::string(e.what()).find(messages[i]), std::string::npos) << c.name << ": " << e.what();
        }
        EXPECT_FALSE(exists(c.path + ".open")) << c.name;
    }
    EXPECT_EQ(readFile(dir / "existing"), "old");
}

TEST_F(ScopedAtomicFdTest, AnAbandonedWriteKeepsTheOldFileAndBlocksNothing)
{
    std::ofstream(target) << "old";
    try {
        ScopedAtomicFd writer(Path(target), O_WRONLY | O_CREAT | O_TRUNC);
        writer.write("half", 4);
        throw std::runtime_error("failure half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(readFile(target), "old");
    EXPECT_FALSE(exists(working));

    {
        ScopedAtomicFd writer(Path(target), O_WRONLY | O_CREAT | O_TRUNC);
        writer.write("whole", 5);
        writer.commit();
    }
    EXPECT_EQ(readFile(target), "whole");
}

// A writer used by a destructor while another exception unwinds still publishes its file.
struct WritesOnDestruction {
    std::string path;
    ~WritesOnDestruction()
    {
        ScopedAtomicFd writer(Path(path), O_WRONLY | O_CREAT | O_TRUNC);
        writer.write("from cleanup", 12);
        writer.commit();
    }
};

TEST_F(ScopedAtomicFdTest, WriterCreatedDuringUnwindingPublishes)
{
    try {
        WritesOnDestruction cleanup{target};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(readFile(target), "from cleanup");
}

TEST_F(ScopedAtomicFdTest, LeftoverOfADeadWriterIsReplacedButALiveWriterIsNot)
{
    std::ofstream(working) << "leftover of a crashed writer";
    {
        ScopedAtomicFd writer(Path(target), O_WRONLY | O_CREAT | O_TRUNC);
        writer.write("fresh", 5);

        // A second writer while the first is alive finds the working file locked.
        EXPECT_THROW(ScopedAtomicFd(Path(target), O_WRONLY | O_CREAT | O_TRUNC), orvik::exception::FileExist);
        writer.commit();
    }
    EXPECT_EQ(readFile(target), "fresh");
    EXPECT_FALSE(exists(working));
}

} // namespace
