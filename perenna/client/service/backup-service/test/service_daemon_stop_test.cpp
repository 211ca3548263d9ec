// SIGTERM while the real palisor-agent-service program backs up: it stops in order, and started again it resumes the
// interrupted backup. Neither a stop nor the teardown of a failed start-up waits for the kernel-module check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "palisor/testing/command.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "perenna-client/domain_ipc.h"
#include "records/backup_restore_event.h"
#include "records/json_text.h"
#include "records/snapshot_info.h"
#include "state/backup_data_manager.h"
#include "support/command_connection.h"
#include "support/service_daemon_host.h"
#include "support/simulated_passes.h"
#include "system-db/system_db.h"

namespace {

using namespace std::chrono_literals;
using service_test::ApplianceProgram;
using service_test::askJson;
using service_test::kServiceLog;
using service_test::kServicePaths;
using service_test::kSuspended;
using service_test::ServiceHost;

constexpr const char* kFinishRoute = "POST /agent-backup/v1/backup/finish";

// What the service keeps of its backups between runs.
struct StoredBackups {
    std::vector<BackupRestoreEvent> events;
    std::vector<SnapshotInfo> snapshots;
    // Whether the resume row of the running task is there.
    bool resumeKept = false;
};

// The running task's resume row is looked up; 0 names the one of the waiting event.
StoredBackups storedBackups(uint64_t runningTaskId)
{
    StoredBackups stored;
    EXPECT_EQ(SystemDB::initialize(std::string(kServiceWorkingDir) + "/data/system-db.sqlite"), 0);
    EXPECT_EQ(SystemDB::getBackupRestoreEventList(stored.events), 0);
    EXPECT_EQ(SystemDB::getSnapshotList("", stored.snapshots), 0);
    if (runningTaskId == 0 && !stored.events.empty()) {
        runningTaskId = stored.events.front().running_task_id;
    }
    EXPECT_EQ(SystemDB::hasResumeInfo(stored.resumeKept, runningTaskId), 0);
    SystemDB::deinitialize();
    return stored;
}

// The live snapshots' loop devices, as `losetup` finds them for their image files.
std::string attachedSnapshotImages(const std::string& driverDir)
{
    std::string attached;
    if (!std::filesystem::exists(driverDir + "/images")) {
        return attached;
    }
    for (const auto& image : std::filesystem::directory_iterator(driverDir + "/images")) {
        attached += palisor::testing::runCommand({"losetup", "-j", image.path().string()}).out;
    }
    return attached;
}

TEST(ServiceDaemon, ASigtermDuringABackupStopsItInOrderAndTheNextStartResumesIt)
{
    service_test::backUpTheSystemDisk([](ServiceHost& host, ApplianceProgram& appliance, std::string& stored) {
        // The upload's open of its image waits at the backup server: the pipeline runs, the stream is open.
        appliance.run("hold OpenFile", "holding");
        EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
        EXPECT_TRUE(palisor::testing::eventually([&] { return appliance.count("held OpenFile") > 0; }, 120s))
            << palisor::testing::readFile(kServiceLog);

        EXPECT_EQ(service_test::stopWhileHeld(host, appliance, "OpenFile"), 0);
        EXPECT_FALSE(std::filesystem::exists(kPidFile));
        EXPECT_FALSE(std::filesystem::exists(kCommandSocket));
        EXPECT_FALSE(std::filesystem::exists(service_test::kRunningMarker));
        EXPECT_EQ(host.children.running(appliance.pid()), std::vector<std::string>())
            << "no snaptool, no PalisorProxy outlives the daemon";
        const std::string stopLog = palisor::testing::readFile(kServiceLog);
        EXPECT_NE(stopLog.find(kSuspended), std::string::npos) << stopLog;
        EXPECT_EQ(appliance.count(std::string("requests ") + kFinishRoute), 0u) << "a stop is no finished backup";
        const StoredBackups stopped = storedBackups(0);
        ASSERT_EQ(stopped.events.size(), 1u) << "the event waits for the next start";
        const BackupRestoreEvent waiting = stopped.events.front();
        EXPECT_EQ(waiting.abort_reason, kStopReasonServiceStop);
        EXPECT_NE(waiting.running_task_id, 0u);
        EXPECT_TRUE(stopped.resumeKept);
        ASSERT_EQ(stopped.snapshots.size(), 1u);
        EXPECT_EQ(stopped.snapshots[0].id, static_cast<uint64_t>(waiting.snapshot_id));
        EXPECT_NE(stopped.snapshots[0].status, "complete");

        // Started again, it takes the waiting event at once and goes on with the stream it suspended.
        host.start();
        const std::vector<int> statuses = service_test::statusesUntilBackedUp();
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), 0x3003), statuses.end())
            << ::testing::PrintToString(statuses);
        EXPECT_EQ(statuses.back(), 0x2000) << ::testing::PrintToString(statuses)
                                           << "; the driver's calls: " << ::testing::PrintToString(host.driver.calls());
        const std::string resumed = palisor::testing::readFile(kServiceLog).substr(stopLog.size());
        EXPECT_NE(resumed.find("resume file path "), std::string::npos) << resumed;
        EXPECT_EQ(resumed.find("create new file path "), std::string::npos) << "no second file";
        EXPECT_EQ(appliance.count(std::string("requests ") + kFinishRoute + " \"client_status\":2"), 1u);
        stored = appliance.lastStoredVersion();
        EXPECT_EQ(host.stop(), 0);

        const StoredBackups finished = storedBackups(waiting.running_task_id);
        EXPECT_TRUE(finished.events.empty());
        EXPECT_FALSE(finished.resumeKept);
        ASSERT_EQ(finished.snapshots.size(), 1u) << "the snapshot of the interrupted run went on";
        EXPECT_EQ(finished.snapshots[0].id, stopped.snapshots[0].id);
        EXPECT_EQ(finished.snapshots[0].status, "complete");
        EXPECT_EQ(attachedSnapshotImages(std::string(kServiceWorkingDir) + "/driver"), "")
            << "the finished backup's snapshot is released";
    });
}

// The module check's first command does not return on its own; ended, it writes the time (seconds since the epoch)
// to the file named by the answer.
std::string hangTheModuleCheck(ServiceHost& host)
{
    const std::string ended = host.tools.path() + "/lsmod-ended";
    host.tools.act("lsmod", "trap 'date +%s.%N > " + ended + "; exit 143' TERM\nsleep 30 &\nwait\n");
    return ended;
}

bool moduleCheckStarted(const ServiceHost& host)
{
    const std::vector<std::string> calls = host.tools.calls();
    return std::find(calls.begin(), calls.end(), "lsmod") != calls.end();
}

TEST(ServiceDaemon, AStopEndsTheModuleCheckItWouldOtherwiseWaitFor)
{
    palisor::testing::runInPrivateMounts(kServicePaths, [] {
        ServiceHost host;
        const std::string ended = hangTheModuleCheck(host);
        host.start();
        ASSERT_TRUE(palisor::testing::eventually([&] { return moduleCheckStarted(host); }));

        const double signalled =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        ASSERT_EQ(::kill(host.pid, SIGTERM), 0);
        // A request wakes the accept loop at once, which then sees the signal and raises the stop flag.
        service_test::ask("{}");
        EXPECT_EQ(host.stop(), 0);
        ASSERT_TRUE(std::filesystem::exists(ended)) << "the hanging command was ended";
        // A running command looks at the stop flag every second.
        EXPECT_LT(std::stod(palisor::testing::readFile(ended)) - signalled, 1.5);
        EXPECT_EQ(host.children.running(-1), std::vector<std::string>());
    });
}

TEST(ServiceDaemon, AFailedStartUpEndsTheModuleCheckItWouldOtherwiseWaitFor)
{
    palisor::testing::runInPrivateMounts(kServicePaths, [] {
        ServiceHost host;
        const std::string ended = hangTheModuleCheck(host);
        // The CA bundle cannot be built: initialisation fails after the check started.
        std::filesystem::remove(std::string(kServiceWorkingDir) + "/gd-class2-root.crt");
        ASSERT_EQ(service_test::launchService(), 0);
        const bool exited = palisor::testing::eventually([&] { return host.children.exitedWith(255); }, 20s);
        EXPECT_TRUE(exited) << host.children.describe();
        if (!exited) {
            // The host's teardown ends it.
            host.pid = service_test::pidFromFile();
        }
        EXPECT_EQ(host.children.running(-1), std::vector<std::string>()) << "the hanging command was ended";
        EXPECT_TRUE(moduleCheckStarted(host)) << "the start-up failed before the check ran its first command";
        EXPECT_TRUE(std::filesystem::exists(ended)) << "the hanging command was not stopped by the teardown";
    });
}

// A local client that sent a whole command and reads nothing of its answer, as a tool stopped right after: the socket
// holds what it was sent; the rest waits in the service's one sender of answers.
class UnreadAnswer {
public:
    explicit UnreadAnswer(const std::string& command)
    {
        EXPECT_EQ(DomainIpc::IpcClient::send(_connection.fd(), command), 0);
    }

    // The bytes of the answer that have come and are not read.
    int waiting() const
    {
        int bytes = 0;
        ::ioctl(_connection.fd(), FIONREAD, &bytes);
        return bytes;
    }
    // Every byte that comes until the service closes the connection.
    size_t readToTheEnd() const
    {
        size_t got = 0;
        char piece[65536];
        for (ssize_t count; (count = ::recv(_connection.fd(), piece, sizeof piece, 0)) > 0;) {
            got += static_cast<size_t>(count);
        }
        return got;
    }

private:
    const service_test::CommandConnection _connection;
};

// The service answers one command at a time; a client that never reads an answer larger than the socket holds (the
// proxy settings, with an address as long as a request may carry) holds its sender. The stop drops that answer: the
// client sees the connection close after part of it, and the service ends within its bound.
TEST(ServiceDaemon, AStopDropsAnAnswerItsClientDoesNotRead)
{
    palisor::testing::runInPrivateMounts(kServicePaths, [] {
        ServiceHost host;
        host.start();
        constexpr size_t kAddress = 600 * 1000;
        Json::Value proxy;
        proxy["action"] = "set_proxy";
        proxy["url"] = std::string(kAddress, 'p');
        askJson(proxy);
        ASSERT_EQ(askJson(parseJson(R"({"action": "get_proxy"})"))["url"].asString().size(), kAddress);
        const UnreadAnswer answer(R"({"action": "get_proxy"})");
        ASSERT_TRUE(palisor::testing::eventually([&] { return answer.waiting() > 0; })) << "the answer is under way";
        EXPECT_EQ(host.stop(), 0);
        const size_t got = answer.readToTheEnd();
        EXPECT_GT(got, 0u);
        EXPECT_LT(got, kAddress) << "the connection closes before the whole answer";
        EXPECT_EQ(palisor::testing::countOf(palisor::testing::readFile(kServiceLog),
                                            "the stop dropped an answer that had not all gone"),
                  1u);
    });
}

} // namespace
