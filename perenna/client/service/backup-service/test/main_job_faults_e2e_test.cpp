// The main job under faults, end to end: the real palisor-agent-service with its real PalisorProxy and snaptool
// children backs up the presented system disk into the loopback appliance program; a fault strikes the first backup;
// files change; the next backup must then store a version that restores every file of the disk as it is, compared file
// by file. One row per fault.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "palisor/testing/eventually.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/process_table.h"
#include "support/appliance_requests.h"
#include "support/service_daemon_host.h"
#include "utility/backup_data_manager.h"
#include "utility/json_text.h"

namespace {

using namespace std::chrono_literals;
using service_test::ApplianceProgram;
using service_test::askJson;
using service_test::kServiceLog;
using service_test::ServiceHost;

constexpr const char* kFinishRoute = "POST /agent-backup/v1/backup/finish";
// How long a write to the backed-up volume may take once nothing holds it frozen.
constexpr auto kWriteWait = 5s;
// How long a fault's backup has to reach the phase the fault strikes in, or to end after it.
constexpr auto kPhaseWait = 120s;

// What a row works with while the first backup runs.
struct FaultScene {
    ServiceHost& host;
    ApplianceProgram& appliance;
};

// A fault that strikes the first backup; it leaves the service running, ready for the next backup.
struct FaultCase {
    const char* name;
    void (*strike)(FaultScene&);
};

void PrintTo(const FaultCase& row, std::ostream* out)
{
    *out << row.name;
}

std::string serviceLog()
{
    return palisor::testing::readFile(kServiceLog);
}

// The first process below `root` that /proc names `name`; -1 when there is none.
pid_t descendantNamed(pid_t root, const std::string& name)
{
    for (const palisor::testing::ProcessEntry& child : palisor::testing::childrenOf(root)) {
        if (child.name == name && child.state != 'Z') {
            return child.pid;
        }
        if (const pid_t below = descendantNamed(child.pid, name); below > 0) {
            return below;
        }
    }
    return -1;
}

pid_t waitForDescendant(pid_t root, const std::string& name)
{
    pid_t found = -1;
    EXPECT_TRUE(palisor::testing::eventually([&] { return (found = descendantNamed(root, name)) > 0; }, kPhaseWait))
        << "no " << name << " below the daemon; the service's log:\n"
        << serviceLog();
    return found;
}

uint64_t finishesWith(ApplianceProgram& appliance, int clientStatus)
{
    return appliance.count(std::string("requests ") + kFinishRoute +
                           " \"client_status\":" + std::to_string(clientStatus));
}

uint64_t finishes(ApplianceProgram& appliance)
{
    return appliance.count(std::string("requests ") + kFinishRoute);
}

int serviceStatus()
{
    return askJson(parseJson(R"({"action": "get_status"})"))["status"].asInt();
}

// Asks for a backup with the upload's first progress report held at the appliance, and returns once that report
// arrived: the stream is open and blocks are on their way.
void backUpIntoTheDataPhase(ApplianceProgram& appliance)
{
    const std::string stalled = appliance.run("stall-progress", "stalled").back();
    const std::string progressRoute = stalled.substr(stalled.find(' ') + 1);
    EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
    EXPECT_TRUE(palisor::testing::eventually(
        [&] { return appliance.count("requests " + progressRoute + " \"transfer_size\"") > 0; }, kPhaseWait))
        << serviceLog();
}

// The backup in progress has ended, one way or another, and the service is idle.
void waitUntilIdleAfter(uint64_t finishesBefore, ApplianceProgram& appliance)
{
    EXPECT_TRUE(palisor::testing::eventually(
        [&] { return finishes(appliance) > finishesBefore && serviceStatus() == kStatusIdle; }, kPhaseWait))
        << "the struck backup ends; the service's log:\n"
        << serviceLog();
}

void killWorkerInTheDataPhase(FaultScene& scene)
{
    const uint64_t before = finishes(scene.appliance);
    backUpIntoTheDataPhase(scene.appliance);
    const pid_t worker = waitForDescendant(scene.host.pid, "PalisorProxy");
    ASSERT_GT(worker, 0);
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    scene.appliance.run("release-progress", "released");
    waitUntilIdleAfter(before, scene.appliance);
    EXPECT_EQ(finishesWith(scene.appliance, 2), 0u) << "a backup whose worker was killed is not complete";
    EXPECT_EQ(service_test::offeredBases(scene.appliance), std::vector<std::string>())
        << "no file of a backup reported failed is offered as a base";
}

void stopServiceInTheDataPhase(FaultScene& scene)
{
    backUpIntoTheDataPhase(scene.appliance);
    EXPECT_EQ(scene.host.stop(), 0);
    scene.appliance.run("release-progress", "released");
    EXPECT_EQ(finishes(scene.appliance), 0u) << "a stop is no finished backup";
    // Started again, it resumes the interrupted backup and finishes it.
    scene.host.start();
    waitUntilIdleAfter(0, scene.appliance);
}

// A child that writes a file on the backed-up volume and syncs it; true when it ended within the wait.
bool writeCompletes(const std::string& path)
{
    const pid_t writer = ::fork();
    if (writer == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const char text[] = "written while the tool is gone\n";
        const bool written = fd >= 0 && ::write(fd, text, sizeof(text) - 1) == sizeof(text) - 1 && ::fsync(fd) == 0;
        ::_exit(written ? 0 : 1);
    }
    int status = -1;
    const bool ended =
        palisor::testing::eventually([&] { return ::waitpid(writer, &status, WNOHANG) == writer; }, kWriteWait);
    if (!ended) {
        // The stand-in thaws in the end: wait for the writer then, so that it is not left behind.
        ::waitpid(writer, &status, 0);
    }
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void killSnapshotToolWhileFrozen(FaultScene& scene)
{
    const std::string marker = std::string(kServiceWorkingDir) + "/frozen";
    scene.host.driver.set("frozen_marker", marker);
    const uint64_t before = finishes(scene.appliance);
    EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
    ASSERT_TRUE(palisor::testing::eventually([&] { return std::filesystem::exists(marker); }, kPhaseWait))
        << "the volume is frozen; the service's log:\n"
        << serviceLog();
    const pid_t tool = descendantNamed(scene.host.pid, "snaptool");
    ASSERT_GT(tool, 0);
    scene.host.driver.set("frozen_marker", "");
    ASSERT_EQ(::kill(tool, SIGKILL), 0);
    EXPECT_TRUE(writeCompletes("/known/written-after-the-kill")) << "the volume is thawed; the service's log:\n"
                                                                 << serviceLog();
    waitUntilIdleAfter(before, scene.appliance);
}

// Some files change, one is added, one goes.
void changeFiles()
{
    for (int i = 0; i < 24; i += 5) {
        std::string content = palisor::testing::readFile("/known/file" + std::to_string(i));
        for (size_t at = 0; at < content.size(); at += 4096) {
            content[at] = static_cast<char>(content[at] + 1);
        }
        palisor::testing::writeFile("/known/file" + std::to_string(i), content);
    }
    palisor::testing::writeFile("/known/added", std::string(300 * 1024, 'a'));
    std::filesystem::remove("/known/file3");
    ::sync();
}

class MainJobFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(MainJobFaults, TheNextBackupRestoresEveryFile)
{
    service_test::backUpTheSystemDisk([](ServiceHost& host, ApplianceProgram& appliance, std::string& stored) {
        FaultScene scene{host, appliance};
        GetParam().strike(scene);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        changeFiles();
        const uint64_t complete = finishesWith(appliance, 2);
        EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
        EXPECT_TRUE(palisor::testing::eventually(
            [&] { return finishesWith(appliance, 2) > complete && serviceStatus() == kStatusIdle; }, kPhaseWait))
            << "the next backup completes; the service's log:\n"
            << serviceLog();
        stored = appliance.lastStoredVersion();
        EXPECT_EQ(host.stop(), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, MainJobFaults,
                         ::testing::Values(FaultCase{"WorkerKilledInTheDataPhase", killWorkerInTheDataPhase},
                                           FaultCase{"ServiceStopped", stopServiceInTheDataPhase},
                                           FaultCase{"SnapshotToolKilledWhileFrozen", killSnapshotToolWhileFrozen}),
                         [](const ::testing::TestParamInfo<FaultCase>& row) { return std::string(row.param.name); });

} // namespace
