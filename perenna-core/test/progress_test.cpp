#include "orvik/progress.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "jobqueue.pb.h"
#include "orvik/exception/exception"
#include "palisor/testing/isolation.h"

namespace {

using orvik::ProgAct;
using orvik::Progress;
namespace fs = std::filesystem;

const std::string ShmDir = "/tmp/orvik_shm";

void inShmDir(const std::function<void()>& body)
{
    palisor::testing::runInPrivateMounts({ShmDir}, [&body] {
        ASSERT_EQ(::chown(ShmDir.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(ShmDir.c_str(), 0755), 0);
        body();
    });
}

struct Snapshot {
    bool valid;
    uint32_t stage;
    float percent;
    uint64_t attr1;
    uint64_t attr2;

    bool operator==(const Snapshot&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Snapshot& s)
{
    return out << "{" << s.valid << ", " << s.stage << ", " << s.percent << ", " << s.attr1 << ", " << s.attr2 << "}";
}

Snapshot snapshot(const Progress& progress)
{
    const auto [valid, stage, percent, attr] = progress.get();
    return {valid, stage, percent, attr.uint64_attr1(), attr.uint64_attr2()};
}

const Snapshot Invalid{false, 0, 0.0f, 0, 0};

// One byte over a pipe, so that two processes take turns. Each side closes the end it does not
// use, so that either one ending early wakes the other instead of leaving it waiting.
class Turn {
public:
    Turn() { EXPECT_EQ(::pipe(_fds), 0); }
    ~Turn()
    {
        closeReadEnd();
        closeWriteEnd();
    }
    void closeReadEnd() { closeEnd(0); }
    void closeWriteEnd() { closeEnd(1); }
    void pass() const { EXPECT_EQ(::write(_fds[1], "t", 1), 1); }
    bool await() const
    {
        char c = 0;
        return ::read(_fds[0], &c, 1) == 1;
    }

private:
    void closeEnd(int end)
    {
        if (_fds[end] >= 0) {
            ::close(_fds[end]);
            _fds[end] = -1;
        }
    }

    int _fds[2] = {-1, -1};
};

// A writer process and a reader process exchange the record through shared memory.
TEST(ProgressTest, AWriterProcessPublishesToAReaderProcess)
{
    inShmDir([] {
        Turn toReader;
        Turn toWriter;
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            toReader.closeReadEnd();
            toWriter.closeWriteEnd();
            int code = 1;
            try {
                std::optional<Progress> progress(std::in_place, "job-1", ProgAct::Write);
                toReader.pass();
                if (toWriter.await()) {
                    progress->update(3, 42.5f);
                    progress->updateUint64Attr2(7);
                    toReader.pass();
                }
                if (toWriter.await()) {
                    progress.reset();
                    toReader.pass();
                    code = 0;
                }
            } catch (...) {
            }
            ::_exit(code);
        }
        toReader.closeWriteEnd();
        toWriter.closeReadEnd();

        ASSERT_TRUE(toReader.await());
        const Progress reader("job-1", ProgAct::Read);
        EXPECT_EQ(snapshot(reader), (Snapshot{true, 0, 0.0f, 0, 0}));
        toWriter.pass();
        ASSERT_TRUE(toReader.await());
        EXPECT_EQ(snapshot(reader), (Snapshot{true, 3, 42.5f, 0, 7}));
        toWriter.pass();
        ASSERT_TRUE(toReader.await());
        EXPECT_EQ(snapshot(reader), Invalid) << "a departed writer clears the record";
        EXPECT_THROW(Progress("job-1", ProgAct::Read), orvik::exception::FileNotExist);

        int status = -1;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    });
}

TEST(ProgressTest, TheRecordLayoutIsFixed)
{
    inShmDir([] {
        const Progress writer("layout", ProgAct::Replace);
        writer.update(0x01020304, 42.5f);
        writer.updateUint64Attr1(0x1122334455667788);
        writer.updateUint64Attr2(9);

        std::ifstream in(ShmDir + "/layout", std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        const std::string expected("pRog"
                                   "\x04\x03\x02\x01"
                                   "\x00\x00\x2a\x42"
                                   "\x88\x77\x66\x55\x44\x33\x22\x11"
                                   "\x09\x00\x00\x00\x00\x00\x00\x00",
                                   Progress::PROG_SIZE);
        EXPECT_EQ(bytes, expected);
        struct stat st {};
        ASSERT_EQ(::stat((ShmDir + "/layout").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    });
}

TEST(ProgressTest, ANewWriterReplacesALiveRecord)
{
    for (const ProgAct act : {ProgAct::Write, ProgAct::Replace}) {
        SCOPED_TRACE(static_cast<int>(act));
        inShmDir([act] {
            auto first = std::make_unique<Progress>("job", ProgAct::Write);
            first->update(5, 50.0f);
            const Progress second("job", act);
            EXPECT_EQ(snapshot(Progress("job", ProgAct::Read)), (Snapshot{true, 0, 0.0f, 0, 0}));
            EXPECT_EQ(snapshot(*first), (Snapshot{true, 5, 50.0f, 0, 0})) << "the first keeps its old record";

            second.update(1, 10.0f);
            first.reset();
            EXPECT_EQ(snapshot(Progress("job", ProgAct::Read)), (Snapshot{true, 1, 10.0f, 0, 0}))
                << "the first writer's end leaves the newer record alone";
        });
    }
}

TEST(ProgressTest, ALeftoverWorkingFileStopsWriteButNotReplace)
{
    inShmDir([] {
        std::ofstream(ShmDir + "/job.preparing") << "crash";
        EXPECT_THROW(Progress("job", ProgAct::Write), orvik::exception::FileExist);
        const Progress replaced("job", ProgAct::Replace);
        EXPECT_EQ(snapshot(Progress("job", ProgAct::Read)), (Snapshot{true, 0, 0.0f, 0, 0}));
        EXPECT_THROW(Progress("missing", ProgAct::Read), orvik::exception::FileNotExist);
    });
}

TEST(ProgressTest, TheJobUpdaterTakesItsKeyFromTheEnvironment)
{
    inShmDir([] {
        ::unsetenv("ORVIK_JOB_PROG_KEY");
        EXPECT_THROW(orvik::JobProgressUpdater(ProgAct::Write), orvik::exception::NotFound);

        ASSERT_EQ(::setenv("ORVIK_JOB_PROG_KEY", "", 1), 0);
        try {
            orvik::JobProgressUpdater updater(ProgAct::Write);
            FAIL() << "an empty key must be refused";
        } catch (const orvik::exception::InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find("Invalid empty jobProgressKey"), std::string::npos) << e.what();
        }

        ASSERT_EQ(::setenv("ORVIK_JOB_PROG_KEY", "../escape", 1), 0);
        EXPECT_THROW(orvik::JobProgressUpdater(ProgAct::Write), orvik::exception::InvalidArgument);

        ASSERT_EQ(::setenv("ORVIK_JOB_PROG_KEY", "job-7", 1), 0);
        {
            const orvik::JobProgressUpdater updater(ProgAct::Write);
            updater.update(2, 99.5f);
            updater.updateUint64Attr1(11);
            EXPECT_EQ(snapshot(Progress("job-7", ProgAct::Read)), (Snapshot{true, 2, 99.5f, 11, 0}));
        }
        EXPECT_FALSE(fs::exists(ShmDir + "/job-7"));
    });
}

} // namespace
