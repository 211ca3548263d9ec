#include "zelmdedup-agent/worker/worker_locker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "orvik/utility"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "support/worker_status_file.h"

namespace {

using DedupAgent::Worker::WorkerLock::getStatus;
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
             palisor::testing::writeFile(root + "/elsewhere", agent_test::RunningWorkerStatus);
             ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), path.c_str()), 0);
         },
         "status file is not a regular file["},
        {"directory", [](const std::string&, const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); },
         "status file is not a regular file["},
        {"oversized file",
         [](const std::string&, const std::string& path) {
             palisor::testing::writeFile(path, agent_test::RunningWorkerStatus);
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
    agent_test::publishStatusText(root.path(), R"({"pid":42,"cmd":)");

    const auto [info, error] = getStatus(root.path());
    EXPECT_EQ(info.pid, 0);
    EXPECT_TRUE(info.cmd.empty());
    EXPECT_TRUE(info.ctrlSocket.empty());
    EXPECT_TRUE(error.isNull());
    EXPECT_EQ(sleeps.requested(), std::vector<uint32_t>(30, 500000));
}

TEST(WorkerStatus, DocumentRepairedBetweenAttemptsIsRead)
{
    const TempDir root;
    agent_test::publishStatusText(root.path(), "not json");
    const agent_test::StatusPublishedOnSleep repaired(root.path(), agent_test::RunningWorkerStatus, 2);

    EXPECT_EQ(getStatus(root.path()).first.pid, 4242);
    EXPECT_EQ(repaired.requested(), std::vector<uint32_t>(2, 500000));
}

} // namespace
