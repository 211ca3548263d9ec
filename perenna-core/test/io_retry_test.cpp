#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/logger.h"
#include "orvik/os/fs_util.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/utility"
#include "palisor/testing/file_io.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"

namespace {

using orvik::Path;
using orvik::ScopedFd;

// What the I/O fault hook does to the descriptor under test: `failingAttempts` attempts each move
// `partialBytes` bytes and then fail with `failure`.
struct FaultPlan {
    std::atomic<int> fd{-1};
    std::atomic<int> failingAttempts{0};
    std::atomic<int> failure{EIO};
    size_t partialBytes = 0;
    std::atomic<int> calls{0};
    bool movedThisAttempt = false;
};

FaultPlan plan;

int injectFault(orvik::os::IoCall call, int fd, size_t& request)
{
    if (fd != plan.fd || call == orvik::os::IoCall::Close) {
        return 0;
    }
    ++plan.calls;
    if (plan.failingAttempts <= 0) {
        return 0;
    }
    if (plan.partialBytes > 0 && !plan.movedThisAttempt) {
        plan.movedThisAttempt = true;
        request = plan.partialBytes;
        return 0;
    }
    plan.movedThisAttempt = false;
    --plan.failingAttempts;
    return plan.failure;
}

class IoRetryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        palisor::testing::writeFile(dir / "data", "0123456789ABCDEFGHIJ");
        previousHook = orvik::os::setIoFaultHook(&injectFault);
        // Retry lines go to standard error whatever an earlier test did with the default logger.
        Logger::Initialize(Logger::STDERR_LOGGER, "", "", "", 0, Logger::ThreadSafe, Logger::DEFAULT_FLAG);
    }

    void TearDown() override
    {
        orvik::os::setIoFaultHook(previousHook);
        plan.fd = -1;
        Logger::Destroy(Logger::DEFAULT_FLAG);
    }

    void planFaults(const ScopedFd& fd, int attempts, int failure, size_t partialBytes)
    {
        plan.fd = fd.get();
        plan.failingAttempts = attempts;
        plan.failure = failure;
        plan.partialBytes = partialBytes;
        plan.calls = 0;
        plan.movedThisAttempt = false;
    }

    std::string fileText() const { return palisor::testing::readFile(dir / "data"); }

    static std::vector<int> retryNumbers(const std::string& log)
    {
        std::vector<int> numbers;
        const std::regex line(
            R"(\[ERROR\]\[io_retry\.cpp:\d+\]\(\d+,\d+\) IOError retry \[(\d+)\], path \[[^\]]+/data\])");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
            numbers.push_back(std::stoi((*it)[1]));
        }
        return numbers;
    }

    palisor::testing::TempDir dir;
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    orvik::os::IoFaultHook previousHook = nullptr;
};

TEST_F(IoRetryTest, WriteRecoversAndPutsTheDataWhereTheFirstAttemptBegan)
{
    const ScopedFd fd(Path(dir / "data"), O_RDWR);
    fd.lseek(5, SEEK_SET);
    planFaults(fd, 3, EIO, 3); // each failed attempt has already written 3 bytes
    ::testing::internal::CaptureStderr();
    fd.write("hello", 5);
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(fileText(), "01234helloABCDEFGHIJ");
    EXPECT_EQ(fd.lseek(0, SEEK_CUR), 10u);
    EXPECT_EQ(retryNumbers(log), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(sleeps.requested(), (std::vector<uint32_t>(3, 1000000)));
}

TEST_F(IoRetryTest, ReadRecoversFromTheSameOffset)
{
    const ScopedFd fd(Path(dir / "data"), O_RDONLY);
    fd.lseek(4, SEEK_SET);
    planFaults(fd, 2, EIO, 2);
    char buffer[6];
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(fd.read(buffer, sizeof buffer), 6u);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(buffer, 6), "456789");
    EXPECT_EQ(fd.lseek(0, SEEK_CUR), 10u);
    EXPECT_EQ(sleeps.requested().size(), 2u);
}

TEST_F(IoRetryTest, GivesUpAfterTenRetries)
{
    const ScopedFd fd(Path(dir / "data"), O_RDWR);
    planFaults(fd, 1000, EIO, 0);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(fd.write("x", 1), orvik::exception::IOError);
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(plan.calls.load(), 11);
    EXPECT_EQ(retryNumbers(log), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(sleeps.requested(), (std::vector<uint32_t>(10, 1000000)));
    EXPECT_EQ(fileText(), "0123456789ABCDEFGHIJ");
}

TEST_F(IoRetryTest, OnlyIoErrorsAreRetried)
{
    struct Case {
        int failure;
        const char* name;
    };
    for (const Case& c : {Case{ENOSPC, "orvik::exception::NoSpace"}, Case{ENOENT, "orvik::exception::FileNotExist"},
                          Case{EACCES, "orvik::exception::NoPerm"}}) {
        const ScopedFd fd(Path(dir / "data"), O_RDWR);
        planFaults(fd, 1, c.failure, 0);
        try {
            fd.write("x", 1);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const orvik::exception::Exception& e) {
            EXPECT_EQ(e.getExceptionName(), c.name);
        }
        EXPECT_EQ(plan.calls.load(), 1) << c.name;
    }
    EXPECT_TRUE(sleeps.requested().empty());
}

TEST_F(IoRetryTest, PwriteIsTriedOnceAndLogged)
{
    const ScopedFd fd(Path(dir / "data"), O_RDWR);
    planFaults(fd, 1, EIO, 0);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(fd.pwrite("x", 1, 0), orvik::exception::IOError);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("failed to pwrite [" + (dir / "data") + "]"), std::string::npos) << log;
    EXPECT_EQ(plan.calls.load(), 1);
    EXPECT_TRUE(sleeps.requested().empty());
}

TEST_F(IoRetryTest, DecoratorRunsAnyStep)
{
    int attempts = 0;
    ::testing::internal::CaptureStderr();
    orvik::IORetryDecorator(
        [&] {
            if (++attempts < 4) {
                throw orvik::exception::IOError("simulated");
            }
        },
        Path("/some/file"));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(attempts, 4);
    EXPECT_THROW(orvik::IORetryDecorator({}, Path("/x")), std::bad_function_call);
}

} // namespace
