/*
 * Checks how processes that share a root directory agree on one running worker, through a lock
 * file and a JSON status file. getStatus reads the status on its own and sleeps and retries while
 * the text does not parse; lockAndGet takes the lock, reads the status without such retries, drops
 * a record whose process is not alive and returns the lock along with the result. The set and
 * clear calls replace the whole document. Recorded sleeps let long waits pass at once, and forked
 * children stand in for other processes where the lock is tested.
 */
#include "zelmdedup-agent/worker/worker_locker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>
#include <sys/wait.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/process/process_util.h"
#include "orvik/utility"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "support/worker_status_file.h"

namespace {

using DedupAgent::Worker::WorkerLock::getStatus;
using DedupAgent::Worker::WorkerLock::Info;
namespace WorkerLock = DedupAgent::Worker::WorkerLock;
using palisor::testing::expectError;
using palisor::testing::messageOf;
using palisor::testing::TempDir;
using Sleeps = palisor::testing::SleepRecorder<&orvik::setSleepHook>;

TEST(WorkerStatus, RunningWorkerIsReadByMemberName)
{
    const TempDir root;
    agent_test::publishStatusText(root.path(), agent_test::RunningWorkerStatus);

    const auto [info, error] = getStatus(root.path());
    EXPECT_EQ(info.pid, 4242);
    EXPECT_EQ(info.cmd, "PalisorProxy");
    EXPECT_EQ(info.ctrlSocket.str(), "/tmp/zelmdedup-engine/vyre_bkp_worker-control.sock");
    EXPECT_TRUE(error.isNull());
}

TEST(WorkerStatus, ErrorRecordMeansNoWorker)
{
    // Both a full exception record and an empty string count as an error entry. Either one means
    // no worker, and it comes back unchanged, so the empty string must not turn into null.
    const Json::Value failures[] = {orvik::exception::NoSpace("worker could not start").toJson(), Json::Value("")};
    for (const Json::Value& record : failures) {
        const TempDir root;
        Json::Value document;
        document["error"] = record;
        agent_test::publishStatusText(root.path(), orvik::fmt::to_string(document));

        const auto [info, error] = getStatus(root.path());
        EXPECT_EQ(info.pid, -1);
        EXPECT_TRUE(info.cmd.empty());
        EXPECT_TRUE(info.ctrlSocket.empty());
        EXPECT_EQ(error, record);
    }
}

TEST(WorkerStatus, MissingOrEmptyFileIsNotReady)
{
    // Recording the sleeps shows that neither case is retried: a missing and an empty file throw
    // at once, unlike text that does not parse.
    const Sleeps sleeps;
    const TempDir root;
    const std::string path = agent_test::statusFileOf(root.path());
    EXPECT_NE(
        messageOf<orvik::exception::FileNotExist>([&] { getStatus(root.path()); }).find("failed to stat[" + path + "]"),
        std::string::npos);

    agent_test::publishStatusText(root.path(), "");
    expectError<orvik::exception::FileNotExist>([&] { getStatus(root.path()); }, "file is not ready[" + path + "]");
    EXPECT_TRUE(sleeps.requested().empty());
}

// Nothing the worker writes is a link, a directory or a megabyte; such a name is refused before a
// byte of it is read.
TEST(WorkerStatus, RefusesWhatIsNoStatusFile)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& root, const std::string& path)> make;
        const char* messagePart;
    };
    const Case cases[] = {
        {"link to a status file",
         [](const std::string& root, const std::string& path) {
             // The target holds a valid status, so the refusal can only come from the name being a
             // link.
             palisor::testing::writeFile(root + "/elsewhere", agent_test::RunningWorkerStatus);
             ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), path.c_str()), 0);
         },
         "status file is not a regular file["},
        {"directory", [](const std::string&, const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); },
         "status file is not a regular file["},
        {"oversized file",
         [](const std::string&, const std::string& path) {
             palisor::testing::writeFile(path, agent_test::RunningWorkerStatus);
             // Grows the valid document with zero bytes to 1048577, one byte more than 1 MiB.
             ASSERT_EQ(::truncate(path.c_str(), (1 << 20) + 1), 0);
         },
         "status file too large["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Sleeps sleeps;
        const TempDir root;
        c.make(root.path(), agent_test::statusFileOf(root.path()));
        const std::string message = messageOf<orvik::exception::InvalidArgument>([&] { getStatus(root.path()); });
        EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
        EXPECT_TRUE(sleeps.requested().empty());
    }
}

TEST(WorkerStatus, DocumentThatNeverParsesIsReadAsEmptyAfterThirtyAttempts)
{
    const Sleeps sleeps;
    const TempDir root;
    // The text breaks off after a key, so no attempt can parse it. Thirty waits of 500000
    // microseconds make 15 s, after which the caller gets an empty status with a null error
    // instead of an exception.
    agent_test::publishStatusText(root.path(), R"({"pid":42,"cmd":)");

    const auto [info, error] = getStatus(root.path());
    EXPECT_EQ(info.pid, -1);
    EXPECT_TRUE(info.cmd.empty());
    EXPECT_TRUE(info.ctrlSocket.empty());
    EXPECT_TRUE(error.isNull());
    EXPECT_EQ(sleeps.requested(), std::vector<uint32_t>(30, 500000));
}

TEST(WorkerStatus, DocumentRepairedBetweenAttemptsIsRead)
{
    const TempDir root;
    agent_test::publishStatusText(root.path(), "not json");
    // The good document appears with the second sleep: the first two reads fail, the third
    // succeeds, and two sleeps are recorded. This helper records them itself, so no Sleeps object
    // is needed.
    const agent_test::StatusPublishedOnSleep repaired(root.path(), agent_test::RunningWorkerStatus, 2);

    EXPECT_EQ(getStatus(root.path()).first.pid, 4242);
    EXPECT_EQ(repaired.requested(), std::vector<uint32_t>(2, 500000));
}

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Whether another process could take the lock at this moment.
bool lockIsFreeForAnotherProcess(const std::string& lockPath)
{
    // The child must open the file itself: an flock lock belongs to the open file description,
    // which a descriptor inherited over fork shares with the parent. It opens without O_CREAT, so
    // a missing lock file counts as not free, and its trial lock ends when it exits.
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
        ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(WorkerLock, FreshRootGivesNoWorkerAndHoldsTheLockUntilReleased)
{
    const TempDir root;
    const std::string lockPath = root / "stream_worker.lock";
    {
        // The lock lives in the first binding, so it is held until the end of this block; the
        // check after the block relies on that.
        auto [lock, info, error] = WorkerLock::lockAndGet(root.path());
        EXPECT_EQ(info.pid, -1);
        EXPECT_TRUE(info.cmd.empty());
        EXPECT_TRUE(info.ctrlSocket.empty());
        EXPECT_TRUE(error.isNull());
        EXPECT_EQ(modeOf(lockPath), 0644u);
        EXPECT_FALSE(lockIsFreeForAnotherProcess(lockPath));
    }
    EXPECT_TRUE(lockIsFreeForAnotherProcess(lockPath));
}

// Each child adds to a counter file by read, modify and write under the lock: none is lost.
TEST(WorkerLock, ForkedChildrenTakeTheLockOneAtATime)
{
    const TempDir root;
    const std::string counter = root / "counter";
    palisor::testing::writeFile(counter, "0");
    constexpr int Children = 4;
    constexpr int Rounds = 50;
    std::vector<pid_t> children;
    for (int c = 0; c < Children; ++c) {
        const pid_t child = ::fork();
        if (child == 0) {
            for (int round = 0; round < Rounds; ++round) {
                // held has to live to the end of the round, because the lock must cover both the
                // read and the write. The yield between them gives other children a chance to run;
                // without the lock two of them could read the same value and one addition would be
                // lost.
                auto held = WorkerLock::lockAndGet(root.path());
                const int value = std::stoi(palisor::testing::readFile(counter));
                ::sched_yield();
                palisor::testing::writeFile(counter, std::to_string(value + 1));
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(palisor::testing::readFile(counter), std::to_string(Children * Rounds));
}

// Another process that holds the root's lock until `letGo` closes or the alarm ends it.
class OtherHolder {
public:
    explicit OtherHolder(const std::string& lockPath)
    {
        int ready[2];
        // Two pipes serve as signals: over the first the child reports whether it has the lock,
        // over the second the parent tells it to leave. The constructor waits for the report, so
        // the lock is already held when the test goes on.
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(_letGo), 0);
        _pid = ::fork();
        if (_pid == 0) {
            ::alarm(20);
            const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            const char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            ::close(_letGo[1]);
            ::write(ready[1], &held, 1);
            // Waits for the end of file that comes once every write end is closed. The child has
            // closed its own copy above; if it kept it, the read would go on until the alarm.
            char byte;
            ::read(_letGo[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(_letGo[0]);
        // Starts as 'n' so that a child that dies without reporting fails the check. The parent
        // has closed its own write end, so the read then ends instead of blocking.
        char held = 'n';
        EXPECT_EQ(::read(ready[0], &held, 1), 1);
        EXPECT_EQ(held, 'y');
        ::close(ready[0]);
    }
    // Closing the pipe lets the child go, and waiting for it means that the lock is released by
    // the time the destructor returns.
    ~OtherHolder()
    {
        ::close(_letGo[1]);
        ::waitpid(_pid, nullptr, 0);
    }
    OtherHolder(const OtherHolder&) = delete;
    OtherHolder& operator=(const OtherHolder&) = delete;

    pid_t pid() const { return _pid; }

private:
    int _letGo[2] = {-1, -1};
    pid_t _pid = -1;
};

// A start that meets the lock held waits for it 30 s: another process that holds it longer fails it with a message
// that names that process (a worker stuck in its own exit holds it so); a holder in this process, another stream's
// start-up, is waited for until it lets go; and what runs between two looks ends the wait when it throws, as the stop
// does. The sleeps are recorded, so 30 s pass at once.
TEST(WorkerLock, AHeldLockIsWaitedForWithinItsBound)
{
    const TempDir root;
    const std::string lockPath = root / "stream_worker.lock";
    const auto waitedMilliseconds = [](const Sleeps& sleeps) {
        uint64_t total = 0;
        for (const uint32_t microseconds : sleeps.requested()) {
            total += microseconds / 1000;
        }
        return total;
    };
    {
        SCOPED_TRACE("another process holds it past the bound");
        const OtherHolder holder(lockPath);
        const Sleeps sleeps;
        const std::string message =
            messageOf<orvik::exception::Timeout>([&] { WorkerLock::lockAndGet(root.path(), [] {}); });
        EXPECT_NE(message.find("the repository's lock, held by pid [" + std::to_string(holder.pid()) +
                               "], has not been let go within 30 s: it may be stopped or stuck in the kernel"),
                  std::string::npos)
            << message;
        EXPECT_GE(waitedMilliseconds(sleeps), 30000u);
        EXPECT_LT(waitedMilliseconds(sleeps), 31000u);
    }
    {
        SCOPED_TRACE("this process holds it and lets go after 40 s");
        auto own = std::make_unique<orvik::ScopedFlock>(orvik::Path(lockPath), LOCK_EX, false);
        const Sleeps sleeps;
        int looks = 0;
        auto [lock, info, error] = WorkerLock::lockAndGet(root.path(), [&] {
            // 400 looks must amount to at least 40 s of sleep, so this wait goes past the 30 s at
            // which a foreign holder fails the call.
            if (++looks == 400) {
                own.reset();
            }
        });
        EXPECT_NE(lock, nullptr);
        EXPECT_FALSE(lockIsFreeForAnotherProcess(lockPath));
        EXPECT_GE(waitedMilliseconds(sleeps), 40000u);
    }
    {
        SCOPED_TRACE("the stop comes during the wait");
        const OtherHolder holder(lockPath);
        const Sleeps sleeps;
        int looks = 0;
        const std::string message = messageOf<orvik::exception::Cancel>([&] {
            WorkerLock::lockAndGet(root.path(), [&] {
                if (++looks == 3) {
                    ORVIK_THROW(orvik::exception::Cancel, "stopped");
                }
            });
        });
        EXPECT_NE(message.find("stopped"), std::string::npos) << message;
        // Each look comes before its sleep: two looks and two sleeps pass, then the third look
        // throws and no further sleep is asked for.
        EXPECT_EQ(sleeps.requested().size(), 2u);
    }
}

TEST(WorkerStatus, WrittenFormsAreWholeDocumentsWithMode0660)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> write;
        const char* document;
    };
    // The last case passes a null exception pointer, which is written as an empty error string
    // rather than leaving the entry out.
    const Case cases[] = {
        {"running",
         [](const std::string& root) {
             WorkerLock::setStatus(root, Info{4242, "PalisorProxy", orvik::Path("/tmp/zelmdedup-engine/c.sock")});
         },
         R"({"pid":4242,"cmd":"PalisorProxy","ctrl_socket":"/tmp/zelmdedup-engine/c.sock"})"},
        {"cleared", [](const std::string& root) { WorkerLock::clearStatus(root); },
         R"({"pid":-1,"cmd":"","ctrl_socket":""})"},
        {"no exception", [](const std::string& root) { WorkerLock::setStatusError(root, nullptr); }, R"({"error":""})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir root;
        // An older document of another form is replaced, not merged.
        WorkerLock::setStatusError(root.path(), std::make_exception_ptr(orvik::exception::NoSpace("old")));
        c.write(root.path());
        const std::string path = agent_test::statusFileOf(root.path());
        // Both sides are parsed first, so spacing and the order of members do not matter.
        EXPECT_EQ(orvik::fmt::to_json(palisor::testing::readFile(path)), orvik::fmt::to_json(c.document));
        EXPECT_EQ(modeOf(path), 0660u);
    }
}

TEST(WorkerStatus, RecordedFailureIsReadBackAsNoWorkerWithItsRecord)
{
    const TempDir root;
    const orvik::exception::NoSpace failure("worker could not start");
    WorkerLock::setStatusError(root.path(), std::make_exception_ptr(failure));
    auto [info, error] = getStatus(root.path());
    EXPECT_EQ(info.pid, -1);
    EXPECT_EQ(error, failure.toJson());

    // A foreign exception is recorded as a plain one without a message.
    WorkerLock::setStatusError(root.path(), std::make_exception_ptr(std::runtime_error("secret detail")));
    std::tie(info, error) = getStatus(root.path());
    EXPECT_EQ(error, orvik::exception::Exception("").toJson());

    auto [lock, lockedInfo, lockedError] = WorkerLock::lockAndGet(root.path());
    EXPECT_EQ(lockedInfo.pid, -1);
    EXPECT_EQ(lockedError, error);
}

TEST(WorkerStatus, OnlyAProcessRunningTheRecordedProgramIsAlive)
{
    const std::string self = orvik::process::getProcCmd(::getpid());
    // The child is waited for right after it exits; until then it would stay a zombie and its pid
    // would still be in use.
    const pid_t gone = ::fork();
    if (gone == 0) {
        ::_exit(0);
    }
    ::waitpid(gone, nullptr, 0);
    struct Case {
        const char* name;
        Info recorded;
        bool alive;
    };
    // Alive needs both a living pid and the program name recorded with it. The second case keeps
    // this process's pid but names another program, as happens when a pid is handed out again.
    const Case cases[] = {
        {"this process", Info{::getpid(), self, orvik::Path("/c.sock")}, true},
        {"pid reused by another program", Info{::getpid(), "PalisorProxy", orvik::Path("/c.sock")}, false},
        {"process gone", Info{gone, self, orvik::Path("/c.sock")}, false},
        {"no worker", Info{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.recorded.isAlive(), c.alive);
        const TempDir root;
        if (c.recorded.pid > 0) {
            WorkerLock::setStatus(root.path(), c.recorded);
        }
        auto [lock, info, error] = WorkerLock::lockAndGet(root.path());
        // For a record whose process is gone or runs something else, lockAndGet gives back an
        // empty status and no error.
        EXPECT_EQ(info.pid, c.alive ? ::getpid() : -1);
        EXPECT_EQ(info.cmd, c.alive ? self : "");
        EXPECT_TRUE(error.isNull());
    }
}

// Without a positive pid a document names no worker: every stream of the root would otherwise
// fail on it for good.
TEST(WorkerStatus, DocumentWithoutAPositivePidMeansNoWorkerAtOnce)
{
    // Text cut short, a missing pid, a zero pid, a pid given as a string and a document that is no
    // object are treated alike. getStatus would retry the first of them thirty times; lockAndGet
    // settles it without a sleep.
    const char* documents[] = {
        R"({"pid":42,"cmd":)",
        R"({"cmd":"PalisorProxy","ctrl_socket":"/c.sock"})",
        R"({"pid":0,"cmd":"PalisorProxy","ctrl_socket":"/c.sock"})",
        R"({"pid":"42","cmd":"PalisorProxy","ctrl_socket":"/c.sock"})",
        R"([42])",
    };
    for (const char* document : documents) {
        SCOPED_TRACE(document);
        const Sleeps sleeps;
        const TempDir root;
        agent_test::publishStatusText(root.path(), document);
        auto [lock, info, error] = WorkerLock::lockAndGet(root.path());
        EXPECT_EQ(info.pid, -1);
        EXPECT_TRUE(info.cmd.empty());
        EXPECT_TRUE(error.isNull());
        EXPECT_TRUE(sleeps.requested().empty());
    }
}

TEST(WorkerStatus, RemovingAMissingStatusFileIsFine)
{
    const TempDir root;
    EXPECT_NO_THROW(WorkerLock::removeStatus(root.path()));
    // Clearing writes a document first, so the removal after it has something to delete. A cleared
    // document would still read as pid -1; the exception shows that the file itself is gone.
    WorkerLock::clearStatus(root.path());
    WorkerLock::removeStatus(root.path());
    EXPECT_THROW(getStatus(root.path()), orvik::exception::FileNotExist);
}

} // namespace
