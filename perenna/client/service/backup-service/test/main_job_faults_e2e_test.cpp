// The main job under faults, end to end: the real palisor-agent-service with its real PalisorProxy and snaptool
// children backs up the presented system disk into the loopback appliance program; a fault strikes the first backup
// (or the host's data folder fills, or another local user holds the fixed names in /tmp); files change; the next
// backup must then store a version that restores every file of the disk as it is, compared file by file. One row per
// fault. For the data folder rows it sits on a small tmpfs of the test's private namespace, so that the test can fill
// it and give the room back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "event-handlers/poll_pace.h"
#include "orvik/scoped_resource/scoped_shm.h"
#include "orvik/utility"
#include "palisor/testing/command.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loop_device.h"
#include "palisor/testing/loopback_management_rest.h"
#include "palisor/testing/process_table.h"
#include "perenna-client/domain_ipc.h"
#include "records/json_text.h"
#include "state/backup_data_manager.h"
#include "support/appliance_requests.h"
#include "support/cli_status.h"
#include "support/command_connection.h"
#include "support/service_daemon_host.h"
#include "support/service_log.h"
#include "support/simulated_passes.h"
#include "support/timed_requests.h"
#include "zelmdedup-agent/worker/socket_dir.h"

namespace {

using namespace std::chrono_literals;
using service_test::ApplianceProgram;
using service_test::askJson;
using service_test::ServiceHost;
using service_test::serviceLog;

const std::string kDataDir = std::string(kServiceWorkingDir) + "/data";
const std::string kFiller = kDataDir + "/filler";
constexpr const char* kFinishRoute = "POST /agent-backup/v1/backup/finish";
constexpr const char* kPollRoute = "POST /agent-notify/v1/sub";
constexpr const char* kPlanSynchronised = "UpdateTaskHandler setUpdateTaskEventGuardFinished true";
constexpr const char* kTasksSynchronised = "UpdateRunningTaskHandler setUpdateRunningTaskEventGuardFinished true";
constexpr const char* kEventPulls = "requests POST /agent-backup/v2/event";
constexpr const char* kPlanReads = "requests GET /agent-backup/v1/device/7/backup-plan";
// The error of a sign-in that the command-line client shows as "Connection error. Check your Internet connection.".
constexpr int kConnectionErrorCode = 5;
// How long a write to the backed-up volume may take once nothing holds it frozen.
constexpr auto kWriteWait = 5s;
// How long a fault's backup has to reach the phase the fault strikes in, or to end after it.
constexpr auto kPhaseWait = 120s;

size_t logged(const std::string& line)
{
    return palisor::testing::countOf(serviceLog(), line);
}

// SIGTERM, as an administrator stops the service: the daemon ends within its bound, and what the stop gave up is no
// failure, so the log holds no error from the signal on. Returns that part of the log.
std::string stopTheService(ServiceHost& host)
{
    const size_t logBefore = serviceLog().size();
    EXPECT_EQ(host.stop(), 0);
    const std::string stopLog = service_test::serviceLogSince(logBefore);
    EXPECT_EQ(stopLog.find("[ERROR]"), std::string::npos) << "the stop logs no error; the log from SIGTERM on:\n"
                                                          << stopLog;
    return stopLog;
}

// Stops the daemon once the plan and the running tasks have been synchronised (with `stop`), runs `whileStopped` and
// starts it again; returns once both have been synchronised again.
void restartService(
    ServiceHost& host, const std::function<void()>& whileStopped,
    const std::function<void(ServiceHost&)>& stop = [](ServiceHost& stopped) { stopTheService(stopped); })
{
    EXPECT_TRUE(palisor::testing::eventually([] { return logged(kTasksSynchronised) > 0; }, 60s));
    const size_t plans = logged(kPlanSynchronised);
    const size_t tasks = logged(kTasksSynchronised);
    stop(host);
    whileStopped();
    host.start();
    EXPECT_TRUE(palisor::testing::eventually(
        [&] { return logged(kTasksSynchronised) > tasks && logged(kPlanSynchronised) > plans; }, 60s))
        << serviceLog();
}

// The service's data folder on a tmpfs of its own: the daemon is stopped, its data copied over and started again.
class SmallDataFolder {
public:
    // The stop only prepares the host: a row's own failures (a plan withheld, the folder full) may be logged at it.
    explicit SmallDataFolder(ServiceHost& host)
    {
        restartService(
            host,
            [&] {
                const std::string copy = "/tmp/data-copy";
                palisor::testing::runChecked({"cp", "-a", kDataDir, copy});
                _mount = std::make_unique<palisor::testing::ScopedMount>("tmpfs", kDataDir, "tmpfs", 0,
                                                                         "size=96m,mode=0755");
                palisor::testing::runChecked({"cp", "-a", copy + "/.", kDataDir});
                std::filesystem::remove_all(copy);
            },
            [](ServiceHost& stopped) { EXPECT_EQ(stopped.stop(), 0); });
    }

    // Writes a file until the folder has no room left.
    static void fill()
    {
        FILE* file = std::fopen(kFiller.c_str(), "w");
        ASSERT_NE(file, nullptr);
        const std::string block(64 * 1024, 'x');
        while (std::fwrite(block.data(), 1, block.size(), file) == block.size() && std::fflush(file) == 0) {
        }
        for (char byte = 'x'; std::fwrite(&byte, 1, 1, file) == 1 && std::fflush(file) == 0;) {
        }
        std::fclose(file);
    }

    static void giveRoomBack() { std::filesystem::remove(kFiller); }
    // As much room as the end of a failed backup gives back on a full file system, more than a store needs.
    static void giveSomeRoomBack()
    {
        std::filesystem::resize_file(kFiller, std::filesystem::file_size(kFiller) - 2 * 1024 * 1024);
    }

private:
    std::unique_ptr<palisor::testing::ScopedMount> _mount;
};

// What a row works with while the first backup runs; a small data folder stays until the service has stopped.
struct FaultScene {
    ServiceHost& host;
    ApplianceProgram& appliance;
    std::unique_ptr<SmallDataFolder> dataFolder;
};

// A fault that strikes the first backup; it leaves the service running, ready for the next backup.
struct FaultCase {
    const char* name;
    void (*strike)(FaultScene&);
    std::vector<std::string> applianceOptions;
};

void PrintTo(const FaultCase& row, std::ostream* out)
{
    *out << row.name;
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

Json::Value status()
{
    return askJson(parseJson(R"({"action": "get_status"})"));
}

int serviceStatus()
{
    return status()["status"].asInt();
}

int statusErrorCode()
{
    const Json::Value code = status()["content"]["error"]["code"];
    return code.isIntegral() ? code.asInt() : 0;
}

void expectBackupCompletes(ApplianceProgram& appliance, uint64_t before)
{
    EXPECT_TRUE(palisor::testing::eventually([&] { return finishesWith(appliance, 2) > before; }, kPhaseWait))
        << serviceLog();
}

// Asks for a backup with the backup server holding its stream's `rpc` calls, and returns once one waits there.
void backUpUntilTheServerHolds(ApplianceProgram& appliance, const std::string& rpc)
{
    appliance.run("hold " + rpc, "holding");
    EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
    EXPECT_TRUE(palisor::testing::eventually([&] { return appliance.count("held " + rpc) > 0; }, kPhaseWait))
        << serviceLog();
}

// The backup server holds the upload's dedup queries: the stream and its image are open and blocks are on their way,
// and none is stored until "release DedupQuery".
void backUpIntoTheDataPhase(ApplianceProgram& appliance)
{
    backUpUntilTheServerHolds(appliance, "DedupQuery");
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
    scene.appliance.run("release DedupQuery", "released");
    waitUntilIdleAfter(before, scene.appliance);
    EXPECT_EQ(finishesWith(scene.appliance, 2), 0u) << "a backup whose worker was killed is not complete";
    EXPECT_EQ(service_test::offeredBases(scene.appliance), std::vector<std::string>())
        << "no file of a backup reported failed is offered as a base";
}

// SIGTERM while the network holds what the running backup waits for (`stop`, which returns the log from the signal on):
// the daemon ends within its bound all the same and leaves no pid file, having logged the backup's stop once. Then the
// network comes back (`comeBack`, the appliance's command that gives back what it held, if any), and started again, the
// service runs the interrupted backup to its end; its update check at the start finds every route it asks for, and the
// upgrading flag it set for the check cleared again.
void stopWhileTheNetworkHolds(
    FaultScene& scene, const std::string& comeBack, const std::function<void()>& whileStopped = [] {},
    const std::function<std::string(ServiceHost&)>& stop = stopTheService)
{
    const uint64_t before = finishes(scene.appliance);
    const uint64_t complete = finishesWith(scene.appliance, 2);
    EXPECT_LE(palisor::testing::countOf(stop(scene.host), "backup stop by service abort"), 1u)
        << "the backup logs the stop once, not at each look while it waits";
    EXPECT_FALSE(std::filesystem::exists(kPidFile));
    EXPECT_EQ(scene.host.children.running(scene.appliance.pid()), std::vector<std::string>())
        << "no snaptool, no PalisorProxy outlives the daemon";
    EXPECT_EQ(finishes(scene.appliance), before) << "a stop is no finished backup";
    if (!comeBack.empty()) {
        scene.appliance.run(comeBack, "");
    }
    whileStopped();
    scene.host.start();
    waitUntilIdleAfter(before, scene.appliance);
    EXPECT_EQ(finishesWith(scene.appliance, 2), complete + 1) << serviceLog();
    EXPECT_EQ(scene.appliance.run("unrouted", "end"), std::vector<std::string>{"end"});
    EXPECT_EQ(scene.appliance.run("upgrading", "upgrading"), std::vector<std::string>{"upgrading false"});
}

// The backup server takes the data and never answers, as over a link whose path died.
void stopServiceInTheDataPhase(FaultScene& scene)
{
    backUpIntoTheDataPhase(scene.appliance);
    stopWhileTheNetworkHolds(scene, "release DedupQuery");
}

// The resume content the service logs with its last finish report.
Json::Value lastVersionFileInfo()
{
    const std::string log = serviceLog();
    const std::string mark = "current version file info '";
    const size_t at = log.rfind(mark);
    if (at == std::string::npos) {
        return Json::Value();
    }
    const size_t from = at + mark.size();
    return parseJson(log.substr(from, log.find("'\n", from) - from));
}

// The one finish report's sizes are those the last stream counted: a backup whose interrupted attempt stored nothing
// reports one whole pass over its volume.
void expectTheFinishToCountTheLastStream(ApplianceProgram& appliance)
{
    const Json::Value content = lastVersionFileInfo();
    ASSERT_TRUE(content["stream_transfer"].isIntegral()) << serviceLog();
    EXPECT_GT(content["stream_transfer"].asUInt64(), 0u) << jsonToString(content);
    const std::vector<std::pair<std::string, std::string>> sizes = {
        {"transfer_size", "stream_transfer"},
        {"dedup_size", "stream_dedup"},
        {"network_transferred_size", "stream_network_transferred"}};
    for (const auto& [reported, streamed] : sizes) {
        const std::string size = "\"" + reported + "\":" + std::to_string(content[streamed].asUInt64()) + ",";
        EXPECT_EQ(appliance.count(std::string("requests ") + kFinishRoute + " " + size), 1u)
            << size << " in the finish; the version's file info: " << jsonToString(content);
    }
}

// The backup server never answers the opening of the backup's first image file, as one whose storage hangs.
void stopServiceWhileTheImagesOpenIsHeld(FaultScene& scene)
{
    backUpUntilTheServerHolds(scene.appliance, "OpenFile");
    stopWhileTheNetworkHolds(scene, "release OpenFile");
    expectTheFinishToCountTheLastStream(scene.appliance);
}

// The same stop while the backup's snapshot outlives it, as when the stop comes before the whole volume was handed to
// the worker (here its transition to incremental tracking fails until the service has stopped). Started again, the
// service resumes the stream from the same snapshot at the server's end of its file, the volume's start since the
// server stored nothing: the backup's sizes are those of that one pass over the volume, which a backup without the
// stop would have made, the stopped attempt's counts not added to them. The server holds its stream's `held` calls;
// `resumeTask` is the start of its logged answer.
void resumeFromTheKeptSnapshot(FaultScene& scene, const std::string& held, const std::string& resumeTask)
{
    scene.host.driver.set("doneSnapshot", "-1");
    backUpUntilTheServerHolds(scene.appliance, held);
    stopWhileTheNetworkHolds(scene, "release " + held, [&] { scene.host.driver.set("doneSnapshot", "0"); });
    ASSERT_NE(serviceLog().find("get resume task: " + resumeTask), std::string::npos)
        << "the server's resume task; the service's log:\n"
        << serviceLog();
    expectTheFinishToCountTheLastStream(scene.appliance);
}

void stopServiceWithItsSnapshotKept(FaultScene& scene)
{
    resumeFromTheKeptSnapshot(scene, "DedupQuery", R"({"closed":false,"has_value":true,"offset":0,)");
}

// The same with a backup server that forgets a file that was never closed: its resume task names no file. The service
// then sends the image again from its start, in a new file on nothing the server forgot.
void stopServiceWithItsSnapshotKeptWhileTheServerForgetsTheOpenFile(FaultScene& scene)
{
    scene.appliance.run("unfinished forget", "unfinished forget");
    resumeFromTheKeptSnapshot(scene, "DedupQuery", R"({"has_value":false})");
}

// The same with the image's open held, by a server that then forgets the file it never opened.
void stopServiceWithItsSnapshotKeptWhileTheImagesOpenIsHeld(FaultScene& scene)
{
    scene.appliance.run("unfinished forget", "unfinished forget");
    resumeFromTheKeptSnapshot(scene, "OpenFile", R"({"has_value":false})");
}

// The backup server holds the stream's set-up, as one whose storage hangs before the stream is open: the stop ends the
// wait for it.
void stopServiceWhileTheStreamsSetUpIsHeld(FaultScene& scene)
{
    backUpUntilTheServerHolds(scene.appliance, "CreateStream");
    stopWhileTheNetworkHolds(scene, "release CreateStream");
}

// What the backup server's data channel takes per second over a slow link: the data of a checkpoint take it seconds.
constexpr uint64_t kSlowLink = 256 * 1024;

// Asks for a backup with the backup server's data channel taking `bytesPerSecond`, and returns once the backup has
// begun its first checkpoint: the size the service's log had before, nullopt when no checkpoint began.
std::optional<size_t> backUpUntilTheCheckpointOverALink(FaultScene& scene, uint64_t bytesPerSecond)
{
    scene.appliance.run("link " + std::to_string(bytesPerSecond), "link");
    const size_t logBefore = serviceLog().size();
    EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
    if (!palisor::testing::eventually(
            [&] {
                return service_test::serviceLogSince(logBefore).find("checkpoint for image '") != std::string::npos;
            },
            kPhaseWait)) {
        ADD_FAILURE() << "no checkpoint begins; the service's log:\n" << serviceLog();
        return std::nullopt;
    }
    return logBefore;
}

// The backup server's data channel takes the data slowly, as over a slow link: the stop comes once the image's data
// were handed to the worker and its checkpoint begun, while the worker still sends them; the worker refuses the
// stream's close meanwhile.
void stopServiceAtTheCheckpointOnASlowLink(FaultScene& scene)
{
    const std::optional<size_t> logBefore = backUpUntilTheCheckpointOverALink(scene, kSlowLink);
    ASSERT_TRUE(logBefore);
    stopWhileTheNetworkHolds(scene, "link 0");
    EXPECT_NE(service_test::serviceLogSince(*logBefore).find("is doing checkpoint"), std::string::npos)
        << "the worker was still sending the checkpoint's data at the stop; the service's log:\n"
        << service_test::serviceLogSince(*logBefore);
}

// Once the backup server's data channel has taken this much of the full's data, the link stalls.
constexpr uint64_t kStallAfter = 1024 * 1024;

// The link stalls in the data phase: the data channel takes nothing more, as when the link's path died, and the stop
// comes while it stalls, the snapshot kept as when the stop comes before the whole volume was handed to the worker.
// Started again with the link back, the service resumes the stream from the same snapshot.
void stopServiceWithItsSnapshotKeptWhileTheLinkStalls(FaultScene& scene)
{
    scene.host.driver.set("doneSnapshot", "-1");
    scene.appliance.run("stall-after " + std::to_string(kStallAfter), "stalling");
    EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
    ASSERT_TRUE(palisor::testing::eventually([&] { return scene.appliance.count("stalled") > 0; }, kPhaseWait))
        << "the data wait at the stalled link; the service's log:\n"
        << serviceLog();
    stopWhileTheNetworkHolds(scene, "link 0", [&] { scene.host.driver.set("doneSnapshot", "0"); });
    expectTheFinishToCountTheLastStream(scene.appliance);
}

// The backup server never answers the close of the full's stream once it took the finish, as one whose storage hangs
// at the stream's end: the stop ends the service within its bound all the same, ending the worker there with one
// WARNING and logging no error. The backup is complete: started again, the service reports it no second time.
void stopServiceWhileTheStreamsCloseIsHeld(FaultScene& scene)
{
    ApplianceProgram& appliance = scene.appliance;
    backUpUntilTheServerHolds(appliance, "CloseStream");
    ASSERT_EQ(finishesWith(appliance, 2), 1u) << "the stream closes after the finish; the service's log:\n"
                                              << serviceLog();
    const size_t logBefore = serviceLog().size();
    restartService(scene.host, [&] {
        const std::string stopLog = service_test::serviceLogSince(logBefore);
        EXPECT_EQ(palisor::testing::countOf(stopLog, "within 8 s of the stop, ending it"), 1u)
            << "the worker ended at the stop's bound is one line; the stop's log:\n"
            << stopLog;
        EXPECT_FALSE(std::filesystem::exists(kPidFile));
        EXPECT_EQ(scene.host.children.running(appliance.pid()), std::vector<std::string>())
            << "no PalisorProxy outlives the daemon";
        appliance.run("release CloseStream", "released");
    });
    EXPECT_TRUE(palisor::testing::eventually([] { return serviceStatus() == kStatusIdle; }, kPhaseWait))
        << serviceLog();
    EXPECT_EQ(finishes(appliance), 1u) << "the appliance takes the finish once; the service's log:\n" << serviceLog();
}

// How long a frozen worker takes to hold the backup: whatever it waits on, the backup asks the worker again within a
// second (the progress of a checkpoint, room for the data) or two (the progress of the data).
constexpr auto kWorkerMet = 3s;

// The worker freezes, as one stuck in the kernel on a failing disk does, and the backup has asked it something it
// cannot answer by the time the service is stopped. The daemon ends within its bound all the same, ending the worker
// with one WARNING and logging no error; then `comeBack` gives back what the appliance held.
void freezeTheWorkerAndStop(FaultScene& scene, const std::string& comeBack)
{
    const pid_t worker = waitForDescendant(scene.host.pid, "PalisorProxy");
    ASSERT_GT(worker, 0);
    ASSERT_EQ(::kill(worker, SIGSTOP), 0);
    // The one real wait: nothing outside the daemon shows that the backup waits on the frozen worker.
    std::this_thread::sleep_for(kWorkerMet);
    const size_t stopLogBefore = serviceLog().size();
    stopWhileTheNetworkHolds(scene, comeBack, [&] {
        const std::string stopLog = service_test::serviceLogSince(stopLogBefore);
        EXPECT_EQ(palisor::testing::countOf(stopLog, "within 8 s of the stop"), 1u) << stopLog;
    });
}

// The worker freezes, as one stuck in the kernel on a failing disk does, while the backup waits for the backup server's
// `held` calls; then the service is stopped. It ends within its bound all the same, the worker ended with it; started
// again, the service runs the backup without the wait that follows a crash.
void stopServiceWithTheWorkerFrozen(FaultScene& scene, const std::string& held)
{
    backUpUntilTheServerHolds(scene.appliance, held);
    freezeTheWorkerAndStop(scene, "release " + held);
}

// A sign-out while the backup sends its data: the backup stops for it, and the sign-out, a command the service serves
// on its main thread, waits for the stream's end, which the backup server holds. A stop then ends the service within
// its bound all the same, ending the worker with one WARNING. Started again, it is signed in again.
void stopServiceDuringASignOutsClose(FaultScene& scene)
{
    ApplianceProgram& appliance = scene.appliance;
    backUpIntoTheDataPhase(appliance);
    appliance.run("hold CloseStream", "holding");
    std::thread signOut([] { askJson(parseJson(R"({"action": "logout"})")); });
    appliance.run("release DedupQuery", "released");
    EXPECT_TRUE(palisor::testing::eventually([&] { return appliance.count("held CloseStream") > 0; }, kPhaseWait))
        << serviceLog();
    const std::string stopLog = stopTheService(scene.host);
    signOut.join();
    EXPECT_EQ(palisor::testing::countOf(stopLog, "the worker has not ended within 8 s of the stop, ending it"), 1u)
        << stopLog;
    EXPECT_FALSE(std::filesystem::exists(kPidFile));
    EXPECT_EQ(scene.host.children.running(appliance.pid()), std::vector<std::string>())
        << "no PalisorProxy outlives the daemon";
    appliance.run("release CloseStream", "released");
    scene.host.start();
    service_test::registerWith(appliance);
}

// The worker freezes once the backup's data are all stored, while the appliance holds the backup's finish report;
// then the service is stopped. The stream's close that the stop then brings goes unanswered: the service ends the
// worker at the close's bound with one WARNING and logs no error. Started again, it reports the finish it had not
// seen answered.
void stopServiceWithTheWorkerFrozenBeforeTheClose(FaultScene& scene)
{
    ApplianceProgram& appliance = scene.appliance;
    appliance.run("hold " + std::string(kFinishRoute), "holding");
    EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
    ASSERT_TRUE(palisor::testing::eventually([&] { return finishes(appliance) > 0; }, kPhaseWait)) << serviceLog();
    const pid_t worker = waitForDescendant(scene.host.pid, "PalisorProxy");
    ASSERT_GT(worker, 0);
    ASSERT_EQ(::kill(worker, SIGSTOP), 0);
    const std::string stopLog = stopTheService(scene.host);
    EXPECT_EQ(palisor::testing::countOf(stopLog, "the worker has not answered within 8 s of the stop, ending it"), 1u)
        << stopLog;
    EXPECT_FALSE(std::filesystem::exists(kPidFile));
    EXPECT_EQ(scene.host.children.running(appliance.pid()), std::vector<std::string>())
        << "no PalisorProxy outlives the daemon";
    appliance.run("release " + std::string(kFinishRoute), "released");
    const size_t logBefore = serviceLog().size();
    scene.host.start();
    EXPECT_TRUE(palisor::testing::eventually(
        [&] { return service_test::serviceLogSince(logBefore).find("Remove event: ") != std::string::npos; }, 60s))
        << serviceLog();
    appliance.run("settle 1000", "settled");
}

// A backup stopped with its snapshot kept is resumed at the next start, while the backup server holds its stream's
// `rpc` calls as one that hangs (the keep-alive, the resumed stream's set-up): the stop that comes while the resumed
// backup waits there is no failure, logs no error for what it cut, and the backup runs at the start after it, without
// a crash's wait.
void resumeWhileTheServerHolds(FaultScene& scene, const std::string& rpc)
{
    scene.host.driver.set("doneSnapshot", "-1");
    backUpIntoTheDataPhase(scene.appliance);
    stopTheService(scene.host);
    scene.appliance.run("release DedupQuery", "released");
    scene.host.driver.set("doneSnapshot", "0");
    scene.appliance.run("hold " + rpc, "holding");
    scene.host.start();
    ASSERT_TRUE(palisor::testing::eventually([&] { return scene.appliance.count("held " + rpc) > 0; }, kPhaseWait))
        << "the resumed backup's " << rpc << " waits at the server; the service's log:\n"
        << serviceLog();
}

void stopServiceWhileTheResumedBackupsCallIsHeld(FaultScene& scene, const std::string& rpc)
{
    resumeWhileTheServerHolds(scene, rpc);
    stopWhileTheNetworkHolds(scene, "release " + rpc);
}

// A sign-out while the resumed backup waits for the server's answer to its keep-alive, which the server holds: the
// sign-out, a command the service serves on its main thread, waits for every background thread to end, the backup's
// among them. SIGTERM then cuts the held call at once all the same: the daemon ends within its bound, leaves no pid
// file and logs no error. Started again, it is signed in again.
void stopServiceDuringASignOutWhileTheResumedBackupsKeepAliveIsHeld(FaultScene& scene)
{
    resumeWhileTheServerHolds(scene, "KeepAlive");
    const uint64_t finishesBefore = finishes(scene.appliance);
    const size_t logBefore = serviceLog().size();
    std::thread signOut([] { askJson(parseJson(R"({"action": "logout"})")); });
    // The backup's thread is the last the sign-out waits for.
    EXPECT_TRUE(palisor::testing::eventually(
        [&] {
            return service_test::serviceLogSince(logBefore).find("ScheduleTaskBackupTrigger: stop") !=
                   std::string::npos;
        },
        kPhaseWait))
        << serviceLog();
    const std::string stopLog = stopTheService(scene.host);
    signOut.join();
    EXPECT_FALSE(std::filesystem::exists(kPidFile));
    EXPECT_EQ(scene.host.children.running(scene.appliance.pid()), std::vector<std::string>())
        << "no PalisorProxy outlives the daemon";
    EXPECT_EQ(stopLog.find("BackupRestoreWorker: start to run"), std::string::npos)
        << "the sign-out starts no background thread again after the stop:\n"
        << stopLog;
    scene.appliance.run("release KeepAlive", "released");
    scene.host.start();
    service_test::registerWith(scene.appliance);
    // The appliance still lists the signed-out backup as running: it ends before the next one is asked for.
    waitUntilIdleAfter(finishesBefore, scene.appliance);
}

// The backup's connection test is under way when the appliance's network goes, and still is when the stop comes: the
// service says it waits for the test, as it does every 30 s until the test ends. The stop ends the test, which it
// logs as no failure.
void stopServiceDuringAConnectionTest(FaultScene& scene)
{
    const std::string route = std::string("GET ") + palisor::testing::LoopbackManagementRest::ConnectionTestPath;
    const uint64_t tests = scene.appliance.count("requests " + route);
    scene.appliance.run("hold " + route, "holding");
    const size_t logBefore = serviceLog().size();
    EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
    ASSERT_TRUE(
        palisor::testing::eventually([&] { return scene.appliance.count("requests " + route) > tests; }, kPhaseWait))
        << serviceLog();
    ASSERT_TRUE(palisor::testing::eventually(
        [&] {
            return service_test::serviceLogSince(logBefore).find("waiting for test connection to complete") !=
                   std::string::npos;
        },
        kPhaseWait))
        << "the appliance holds the test; the service's log:\n"
        << service_test::serviceLogSince(logBefore);
    stopWhileTheNetworkHolds(scene, "release " + route);
}

// A sign-in again, which the service serves on its main thread, that the appliance's network holds: SIGTERM ends it
// unanswered, with the error `-m` shows as a connection error, and the daemon within its bound; the request it ended
// is logged as no failure (the command's own failure still is). Started again, the service is connected as before.
void stopServiceDuringAHeldSignIn(FaultScene& scene)
{
    const std::string route = std::string("POST ") + palisor::testing::LoopbackManagementRest::ConnectKeyPath;
    const uint64_t signIns = scene.appliance.count("requests " + route);
    scene.appliance.run("hold " + route, "holding");
    Json::Value answer;
    std::thread signIn(
        [&] { answer = askJson(service_test::signInAt(service_test::signInAddressOf(scene.appliance))); });
    EXPECT_TRUE(
        palisor::testing::eventually([&] { return scene.appliance.count("requests " + route) > signIns; }, kPhaseWait))
        << serviceLog();
    const std::string stopLog = stopTheService(scene.host);
    signIn.join();
    scene.appliance.run("release " + route, "released");
    EXPECT_FALSE(answer.isMember("dp_ip")) << "the sign-in ended unanswered: " << jsonToString(answer);
    EXPECT_EQ(answer["error"]["code"], kConnectionErrorCode) << jsonToString(answer);
    for (const char* failure : {"failed to send request", "ConnectionError"}) {
        EXPECT_EQ(stopLog.find(failure), std::string::npos) << stopLog;
    }
    scene.host.start();
}

// Started again with the appliance holding its polls, the service is stopped while it holds the first, once the
// re-synchronisation it asked for is done: `held` long or less after the poll went out, then at once, or more than 10 s
// after it, which the service would otherwise take for a quiet poll's end. The poll the stop ended is no failure: the
// log from the stop on holds no error, and neither the device name nor a connection test is sent because of it.
// Started again, the appliance answers the polls.
void stopServiceDuringTheFirstHeldPoll(FaultScene& scene, std::chrono::seconds held)
{
    ApplianceProgram& appliance = scene.appliance;
    const std::string device = std::string(palisor::testing::LoopbackManagementRest::DevicePath) + "/" +
                               std::to_string(palisor::testing::LoopbackManagementRest::DeviceAccount{}.deviceId);
    const std::string testRoute = std::string("GET ") + palisor::testing::LoopbackManagementRest::ConnectionTestPath;
    const auto sentSoFar = [&] {
        return std::vector<uint64_t>{appliance.count("requests PATCH " + device),
                                     appliance.count("requests " + testRoute)};
    };
    appliance.run(std::string("hold ") + kPollRoute, "holding");
    uint64_t polls = 0;
    std::chrono::steady_clock::time_point startedAt;
    restartService(scene.host, [&] {
        polls = appliance.count(std::string("requests ") + kPollRoute);
        startedAt = std::chrono::steady_clock::now();
    });
    // The re-synchronisation goes with the first poll's connection.
    ASSERT_EQ(appliance.count(std::string("requests ") + kPollRoute), polls + 1) << serviceLog();
    const std::chrono::steady_clock::time_point synchronisedAt = std::chrono::steady_clock::now();
    if (held > PollPace::kHeldLongEnough) {
        // The one real wait: the daemon measures the poll on its own monotonic clock.
        std::this_thread::sleep_for(held - (std::chrono::steady_clock::now() - synchronisedAt));
    } else {
        ASSERT_LT(std::chrono::steady_clock::now() - startedAt, held) << "the stop comes within the wait";
    }
    const std::vector<uint64_t> sent = sentSoFar();
    const std::string stopLog = stopTheService(scene.host);
    EXPECT_EQ(stopLog.find("send [PATCH](" + device + ")"), std::string::npos) << stopLog;
    EXPECT_EQ(stopLog.find("trigger test connection"), std::string::npos) << stopLog;
    EXPECT_EQ(sentSoFar(), sent) << "neither the device name nor a connection test reached the appliance";
    EXPECT_NE(stopLog.find("Stop LongPollHandler"), std::string::npos) << stopLog;

    appliance.run(std::string("release ") + kPollRoute, "released");
    const uint64_t answered = logged("Long poll triggered");
    scene.host.start();
    EXPECT_TRUE(palisor::testing::eventually([&] { return logged("Long poll triggered") > answered + 1; }, 60s))
        << serviceLog();
}

void stopServiceSoonAfterTheFirstPollWent(FaultScene& scene)
{
    stopServiceDuringTheFirstHeldPoll(scene, PollPace::kHeldLongEnough);
}

void stopServiceLongAfterTheFirstPollWent(FaultScene& scene)
{
    stopServiceDuringTheFirstHeldPoll(scene, PollPace::kHeldLongEnough + 2s);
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

// SIGKILL while the backup server holds the stream's `held` calls: started again, the service waits before it resumes
// and says until when; a backup now takes the waiting backup up at once.
void killServiceWhileTheServerHolds(FaultScene& scene, const std::string& held)
{
    ServiceHost& host = scene.host;
    backUpUntilTheServerHolds(scene.appliance, held);
    ASSERT_EQ(::kill(host.pid, SIGKILL), 0);
    ASSERT_TRUE(palisor::testing::eventually([&] { return host.children.hasExited(host.pid); }, 20s));
    host.pid = -1;
    scene.appliance.run("release " + held, "released");

    host.start();
    Json::Value waiting;
    EXPECT_TRUE(palisor::testing::eventually(
        [&] {
            waiting = status();
            return waiting["content"].isMember(kStatusResumeTime);
        },
        60s))
        << jsonToString(waiting) << serviceLog();
    EXPECT_EQ(waiting["status"].asInt() & kStatusGroupMask, kStatusBackupRunning);
    // The service's clock: time() reads a coarser one, which can still show the second before.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const int64_t resumesIn = waiting["content"][kStatusResumeTime].asInt64() - now;
    EXPECT_GT(resumesIn, 800) << "the delay before a resume stays";
    EXPECT_LE(resumesIn, 900);

    const uint64_t complete = finishesWith(scene.appliance, 2);
    scene.appliance.run("backup-now", "sent");
    expectBackupCompletes(scene.appliance, complete);
    waitUntilIdleAfter(0, scene.appliance);
}

// The appliance asks for a backup now while the data folder is full: its running task is started and finished as
// failed with the storage-space error.
void expectABackupNowToFailForWantOfRoom(ApplianceProgram& appliance)
{
    appliance.run("backup-now", "sent");
    EXPECT_TRUE(palisor::testing::eventually([&] { return finishesWith(appliance, 4) > 0; }, kPhaseWait))
        << "a failed start is reported";
    EXPECT_EQ(appliance.count(std::string("requests ") + kFinishRoute + " \"errno\":" + std::to_string(ENOSPC)), 1u);
}

// Once there is room again, a backup now backs up.
void giveRoomBackAndBackUp(ApplianceProgram& appliance)
{
    SmallDataFolder::giveRoomBack();
    const uint64_t complete = finishesWith(appliance, 2);
    appliance.run("backup-now", "sent");
    expectBackupCompletes(appliance, complete);
}

// A backup now that cannot store its event: the server's running task is finished as failed with the reason, the
// status says the data folder is full, and once there is room a backup now backs up.
void fillDataFolderBeforeTheBackupStarts(FaultScene& scene)
{
    scene.dataFolder = std::make_unique<SmallDataFolder>(scene.host);
    SmallDataFolder::fill();
    expectABackupNowToFailForWantOfRoom(scene.appliance);
    EXPECT_TRUE(palisor::testing::eventually([] { return statusErrorCode() == kServiceErrorDataFolderFull; }, 60s))
        << jsonToString(status());

    giveRoomBackAndBackUp(scene.appliance);
    EXPECT_EQ(statusErrorCode(), 0) << jsonToString(status());
    waitUntilIdleAfter(0, scene.appliance);
}

// A backup now while the plan the server sent cannot be stored for want of room: the backup does not wait unseen for
// the plan, it is started and finished as failed with the storage-space error, as one whose event cannot be stored;
// once there is room the plan is stored and a backup now backs up.
void fillDataFolderBeforeThePlanAndTheBackupNow(FaultScene& scene)
{
    scene.dataFolder = std::make_unique<SmallDataFolder>(scene.host);
    SmallDataFolder::fill();
    const uint64_t reads = scene.appliance.count(kPlanReads);
    scene.appliance.run("serve-plan", "serving");
    ASSERT_TRUE(palisor::testing::eventually([&] { return scene.appliance.count(kPlanReads) > reads + 1; }, 60s))
        << "the plan is read again: the first one could not be stored";
    expectABackupNowToFailForWantOfRoom(scene.appliance);

    giveRoomBackAndBackUp(scene.appliance);
    waitUntilIdleAfter(0, scene.appliance);
}

// The data folder fills while the backup's data are on their way, so that the checkpoint after them cannot store the
// resume record: the backup fails with the storage-space error, which its finish report carries, and the status
// still names it once some room is back and the next polls have gone through.
void fillDataFolderBeforeTheCheckpoint(FaultScene& scene)
{
    scene.dataFolder = std::make_unique<SmallDataFolder>(scene.host);
    const uint64_t before = finishes(scene.appliance);
    backUpIntoTheDataPhase(scene.appliance);
    SmallDataFolder::fill();
    scene.appliance.run("release DedupQuery", "released");
    waitUntilIdleAfter(before, scene.appliance);
    EXPECT_EQ(finishesWith(scene.appliance, 4), 1u);
    EXPECT_EQ(scene.appliance.count(std::string("requests ") + kFinishRoute + " \"errno\":" + std::to_string(ENOSPC)),
              1u);

    SmallDataFolder::giveSomeRoomBack();
    const std::string polls = std::string("requests ") + kPollRoute;
    const uint64_t pollsBefore = scene.appliance.count(polls);
    EXPECT_TRUE(palisor::testing::eventually([&] { return scene.appliance.count(polls) > pollsBefore + 1; }, 20s));
    EXPECT_EQ(statusErrorCode(), kServiceErrorDataFolderFull) << jsonToString(status());
    SmallDataFolder::giveRoomBack();
}

// The plan comes while the data folder is full: the status says so, and once there is room the plan is fetched and
// stored, and the backup now asked for meanwhile runs.
void fillDataFolderWhileThePlanIsStored(FaultScene& scene)
{
    // The synchronisations find no plan.
    scene.dataFolder = std::make_unique<SmallDataFolder>(scene.host);
    SmallDataFolder::fill();
    scene.appliance.run("serve-plan", "serving");
    EXPECT_TRUE(palisor::testing::eventually([] { return statusErrorCode() == kServiceErrorDataFolderFull; }, 60s))
        << jsonToString(status());
    scene.appliance.run("backup-now", "sent");
    const uint64_t pulls = scene.appliance.count(kEventPulls);
    EXPECT_TRUE(palisor::testing::eventually([&] { return scene.appliance.count(kEventPulls) > pulls + 1; }, 20s))
        << "the backup now reached the service";

    SmallDataFolder::giveRoomBack();
    expectBackupCompletes(scene.appliance, 0);
    EXPECT_EQ(statusErrorCode(), 0) << jsonToString(status());
    waitUntilIdleAfter(0, scene.appliance);
}

// The fixed names in /tmp the product makes its own, and whether the service makes them when it starts and backs up
// the mounted system disk: the Oracle proxy's socket is made for a database backup or restore, /tmp/dev by the
// file-system readers for a volume nobody has mounted, and nothing of such a backup passes a parameter file through
// its folder.
struct FixedTmpName {
    std::string path;
    bool madeByTheBackup;
};

std::vector<FixedTmpName> fixedTmpNames()
{
    return {
        {DomainIpc::kCommandSocketPath, true},
        {DedupAgent::Worker::SZ_SOCKET_DIR, true},
        {orvik::ScopedSharedMem::SharemMemDirPath.str(), true},
        {orvik::getTmpParamRootPath().str(), false},
        {"/tmp/perennial", true},
        {"/tmp/dev", false},
        {"/tmp/Palisor-DataDase-ORACLE.sock", false},
    };
}

// Where their folder at `name` is now: the name itself or "<name>.taken-<random>"; empty when it is nowhere, or not
// as they made it (their folder with their one file).
std::string whereTheirFolderIs(const std::string& name)
{
    std::string found;
    for (const std::string& entry : palisor::testing::namesIn("/tmp")) {
        const std::string path = "/tmp/" + entry;
        struct stat st {};
        if ((path != name && path.rfind(name + ".taken-", 0) != 0) || ::lstat(path.c_str(), &st) != 0 ||
            st.st_uid != palisor::testing::kUnprivilegedId) {
            continue;
        }
        EXPECT_TRUE(found.empty()) << "their folder once: " << found << " and " << path;
        const bool whole = S_ISDIR(st.st_mode) &&
                           palisor::testing::namesIn(path) == std::vector<std::string>{"theirs"} &&
                           palisor::testing::readFile(path + "/theirs") == "theirs";
        EXPECT_TRUE(whole) << path;
        found = path;
    }
    return found;
}

// While the service was stopped, another local user took every fixed name in /tmp the product makes: root's own
// entries there went, as at a restart of the host, and a folder of theirs with a file inside is at each. The first
// backup completes all the same, and what they made stays whole, moved aside from each name the service made its own.
void anotherUserHoldsTheFixedNames(FaultScene& scene)
{
    restartService(scene.host, [] {
        for (const FixedTmpName& name : fixedTmpNames()) {
            // Nothing is mounted below them yet: no backup ran.
            std::filesystem::remove_all(name.path);
            palisor::testing::runAsUnprivileged([&] {
                ASSERT_EQ(::mkdir(name.path.c_str(), 0777), 0) << name.path;
                ASSERT_EQ(::chmod(name.path.c_str(), 0777), 0);
                palisor::testing::writeFile(name.path + "/theirs", "theirs");
            });
        }
    });
    const uint64_t complete = finishesWith(scene.appliance, 2);
    EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
    expectBackupCompletes(scene.appliance, complete);
    waitUntilIdleAfter(0, scene.appliance);
    for (const FixedTmpName& name : fixedTmpNames()) {
        SCOPED_TRACE(name.path);
        const std::string where = whereTheirFolderIs(name.path);
        if (name.madeByTheBackup) {
            EXPECT_EQ(where.rfind(name.path + ".taken-", 0), 0u) << where;
        } else {
            EXPECT_EQ(where, name.path);
        }
    }
}

// The folders in /tmp that the backup makes its own.
std::vector<std::string> fixedTmpFoldersOfTheBackup()
{
    std::vector<std::string> folders;
    for (const FixedTmpName& name : fixedTmpNames()) {
        if (name.madeByTheBackup && name.path != DomainIpc::kCommandSocketPath) {
            folders.push_back(name.path);
        }
    }
    return folders;
}

// While the service was stopped, a file system was mounted at each folder in /tmp the backup makes its own, its root
// root's 0755 folder, as another user's FUSE mount can show itself to root. The backup fails and its log says that a
// mount holds the name; nothing is written into any of them, and the next backup, once they are gone, completes.
void fileSystemsAreMountedAtTheFixedFolders(FaultScene& scene)
{
    restartService(scene.host, [] {
        for (const std::string& folder : fixedTmpFoldersOfTheBackup()) {
            std::filesystem::remove_all(folder);
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
            ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0755"), 0) << folder;
        }
    });
    const uint64_t before = finishes(scene.appliance);
    EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
    waitUntilIdleAfter(before, scene.appliance);
    EXPECT_EQ(finishesWith(scene.appliance, 2), 0u)
        << "a backup whose folders another file system holds is not complete";
    EXPECT_NE(serviceLog().find("]: a file system is mounted there (another user's, unless root mounted it)"),
              std::string::npos)
        << serviceLog();
    for (const std::string& folder : fixedTmpFoldersOfTheBackup()) {
        EXPECT_EQ(palisor::testing::namesIn(folder), std::vector<std::string>()) << folder;
        ASSERT_EQ(::umount(folder.c_str()), 0) << folder;
    }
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

// What the backups of the service read, as their finish reports give it.
uint64_t readBytes(ApplianceProgram& appliance)
{
    return appliance.count("stats");
}

// A backup the appliance asked for, run to its end with the service idle after it.
void backUpCompletely(ApplianceProgram& appliance)
{
    const uint64_t complete = finishesWith(appliance, 2);
    const uint64_t before = finishes(appliance);
    EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
    expectBackupCompletes(appliance, complete);
    waitUntilIdleAfter(before, appliance);
}

// SIGKILL, as a host that loses power; returns once the daemon has exited.
void killTheService(ServiceHost& host)
{
    ASSERT_EQ(::kill(host.pid, SIGKILL), 0);
    ASSERT_TRUE(palisor::testing::eventually([&] { return host.children.hasExited(host.pid); }, 20s));
    host.pid = -1;
}

// Started again after the full, the service ends the full's event; once it has asked for all it asks after a start,
// the appliance holds `reports` finish reports of the full, each the same success (the full's version, `fullRead` read
// bytes), and `-s` shows that success. Returns the log of the start.
std::string expectTheFullsSuccessToStand(ServiceHost& host, ApplianceProgram& appliance, uint64_t reports,
                                         uint64_t fullRead)
{
    const size_t logBefore = serviceLog().size();
    host.start();
    EXPECT_TRUE(palisor::testing::eventually(
        [&] { return service_test::serviceLogSince(logBefore).find("Remove event: ") != std::string::npos; }, 60s))
        << serviceLog();
    appliance.run("settle 1000", "settled");
    EXPECT_EQ(finishes(appliance), reports) << serviceLog();
    for (const std::string& same :
         {std::string("\"client_status\":2,"), "\"transfer_size\":" + std::to_string(fullRead) + ",",
          std::string("\"version_uuid\":\"version-1\"")}) {
        EXPECT_EQ(appliance.count(std::string("requests ") + kFinishRoute + " " + same), reports)
            << same << " in every finish report; the service's log:\n"
            << serviceLog();
    }
    const std::string shown = service_test::cliStatus().out;
    EXPECT_NE(shown.find("Idle - Successful"), std::string::npos) << shown;
    const std::string started = service_test::serviceLogSince(logBefore);
    EXPECT_EQ(palisor::testing::countOf(started, "status changed into canceling"), 0u) << started;
    return started;
}

// A file changes and a backup runs: an incremental on the full, which read `fullRead` bytes.
void expectTheNextBackupToBeAnIncremental(ApplianceProgram& appliance, uint64_t fullRead)
{
    palisor::testing::writeFile("/known/file1", std::string(64 * 1024, 'c'));
    ::sync();
    backUpCompletely(appliance);
    EXPECT_LT((readBytes(appliance) - fullRead) * 4, fullRead) << "the next backup is an incremental on the full";
}

// SIGKILL once the appliance has taken the full's finish, while its backup server holds the stream's close, as a host
// that loses power right after a backup: started again, the service completes the backup's clean-up without reporting
// it again, the backup's success stands, and the next backup is an incremental on it.
void killServiceOnceTheFinishIsTaken(FaultScene& scene)
{
    ServiceHost& host = scene.host;
    ApplianceProgram& appliance = scene.appliance;
    backUpUntilTheServerHolds(appliance, "CloseStream");
    ASSERT_EQ(finishesWith(appliance, 2), 1u) << serviceLog();
    killTheService(host);
    appliance.run("release CloseStream", "released");
    const uint64_t fullRead = readBytes(appliance);

    const std::string cleanUp = expectTheFullsSuccessToStand(host, appliance, 1, fullRead);
    EXPECT_EQ(cleanUp.find("Failed to transition"), std::string::npos) << "the upload's transition stands:\n"
                                                                       << cleanUp;
    expectTheNextBackupToBeAnIncremental(appliance, fullRead);
}

// The appliance takes the full's finish report, and its answer never comes, as when the network goes away right after
// the request came: the backup's data are done, its outcome is decided. The service ends while it waits (`end`: a stop
// or a crash), and the answer's hold ends. Started again, the service sends the same report again, which the appliance
// answers: no cancel, no second outcome, the success stands, and the next backup is an incremental on the full. With a
// `refusal`, the appliance, which ended the full's task when it took the report, refuses the one sent again so (HTTP
// status and error code): it goes no more, and the success the appliance holds stands all the same.
void endServiceWhileTheFinishsAnswerIsHeld(FaultScene& scene, void (*end)(ServiceHost&),
                                           const std::string& refusal = "")
{
    ApplianceProgram& appliance = scene.appliance;
    appliance.run("hold " + std::string(kFinishRoute), "holding");
    EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
    ASSERT_TRUE(palisor::testing::eventually([&] { return finishes(appliance) > 0; }, kPhaseWait)) << serviceLog();
    ASSERT_EQ(finishesWith(appliance, 2), 1u) << serviceLog();
    if (!refusal.empty()) {
        appliance.run("refuse " + std::string(kFinishRoute) + " " + refusal + " resent", "refusing");
    }
    end(scene.host);
    appliance.run("release " + std::string(kFinishRoute), "released");
    const uint64_t fullRead = readBytes(appliance);

    const std::string started = expectTheFullsSuccessToStand(scene.host, appliance, 2, fullRead);
    if (!refusal.empty()) {
        EXPECT_EQ(palisor::testing::countOf(started, "The server refused the finish report of running task '31' ("), 1u)
            << started;
        EXPECT_NE(started.find("and holds the backup's outcome 'complete': the report is not sent again"),
                  std::string::npos)
            << started;
    }
    expectTheNextBackupToBeAnIncremental(appliance, fullRead);
}

// Every finish report of the full is refused, as by an appliance whose administrator removed the backup's task on the
// console: the first goes, no other, the backup ends at its refusal with one line naming the answer, nothing is
// cancelled, and the next backup runs (the table's: a full again, since the appliance holds no outcome of this one).
void refuseEveryReportOfTheFull(FaultScene& scene)
{
    ApplianceProgram& appliance = scene.appliance;
    appliance.run("refuse " + std::string(kFinishRoute) + " 400 8193", "refusing");
    const size_t logBefore = serviceLog().size();
    EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
    EXPECT_TRUE(palisor::testing::eventually(
        [&] { return service_test::serviceLogSince(logBefore).find("Remove event: ") != std::string::npos; },
        kPhaseWait))
        << "the refused backup's event ends; the service's log:\n"
        << serviceLog();
    waitUntilIdleAfter(0, appliance);
    appliance.run("settle 1000", "settled");
    EXPECT_EQ(finishes(appliance), 1u) << "the refused report goes no more";
    const std::string run = service_test::serviceLogSince(logBefore);
    EXPECT_EQ(palisor::testing::countOf(run, "The server refused the finish report of running task '31' for good "
                                             "(Vyre::Agent::RunningTaskNotFound: refused by the stand-in) and holds "
                                             "no outcome of the backup"),
              1u)
        << run;
    EXPECT_EQ(palisor::testing::countOf(run, "status changed into canceling"), 0u) << run;
}

// The appliance takes the full's finish report and holds its answer past the request's own time-out, which ends the
// request (here the appliance cuts it, as the time-out or a reset does); the service sends the same report again,
// which the appliance holds too, while the service runs on and synchronises the appliance's running tasks, which no
// longer name the backup. Then the answer comes: the backup has one outcome, its success, and the next backup is an
// incremental on the full.
void holdTheFinishsAnswerPastItsTimeOut(FaultScene& scene)
{
    ApplianceProgram& appliance = scene.appliance;
    appliance.run("hold " + std::string(kFinishRoute), "holding");
    const size_t logBefore = serviceLog().size();
    EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
    ASSERT_TRUE(palisor::testing::eventually([&] { return finishes(appliance) > 0; }, kPhaseWait)) << serviceLog();
    const uint64_t fullRead = readBytes(appliance);
    appliance.run("cut " + std::string(kFinishRoute), "cut");
    ASSERT_TRUE(palisor::testing::eventually([&] { return finishes(appliance) > 1; }, 20s)) << serviceLog();
    const uint64_t synchronised = appliance.count("requests GET /agent-backup/v1/agent/running-task");
    appliance.run("tell update_running_task", "told");
    ASSERT_TRUE(palisor::testing::eventually(
        [&] { return appliance.count("requests GET /agent-backup/v1/agent/running-task") > synchronised; }, 20s))
        << serviceLog();
    appliance.run("settle 1000", "settled");
    appliance.run("release " + std::string(kFinishRoute), "released");
    waitUntilIdleAfter(0, appliance);

    EXPECT_EQ(finishes(appliance), 2u) << serviceLog();
    EXPECT_EQ(finishesWith(appliance, 2), 2u) << "the same success both times; the service's log:\n" << serviceLog();
    const std::string shown = service_test::cliStatus().out;
    EXPECT_NE(shown.find("Idle - Successful"), std::string::npos) << shown;
    const std::string run = service_test::serviceLogSince(logBefore);
    EXPECT_EQ(palisor::testing::countOf(run, "status changed into canceling"), 0u) << run;
    expectTheNextBackupToBeAnIncremental(appliance, fullRead);
}

// From the data phase of an incremental until past its finish report, something in front of the appliance answers
// every management route "200 OK" with a JSON document of its own, as a catch-all server with the appliance's
// certificate does; then the appliance answers again. The backup is not cancelled: it completes, the appliance gets
// its finish once, and it stays the base of the next incremental, which reads only the changed blocks.
void answeredInTheAppliancesPlaceInTheDataPhase(FaultScene& scene)
{
    ApplianceProgram& appliance = scene.appliance;
    backUpCompletely(appliance);
    const uint64_t fullRead = readBytes(appliance);
    changeFiles();
    const uint64_t complete = finishesWith(appliance, 2);
    const uint64_t before = finishes(appliance);
    backUpIntoTheDataPhase(appliance);
    appliance.run("in-front 200 json", "answering 200");
    appliance.run("release DedupQuery", "released");
    ASSERT_TRUE(palisor::testing::eventually(
        [&] {
            return service_test::timesOf(service_test::timedRequests(appliance, "in-front-requests"), kFinishRoute)
                       .size() >= 2;
        },
        kPhaseWait))
        << "the finish report is sent again while answered in front; the service's log:\n"
        << serviceLog();
    appliance.run("come-back", "back after");
    waitUntilIdleAfter(before, appliance);
    EXPECT_EQ(finishes(appliance) - before, 1u) << "the appliance gets the finish once";
    EXPECT_EQ(finishesWith(appliance, 2) - complete, 1u) << serviceLog();
    EXPECT_EQ(finishesWith(appliance, 5), 0u) << "no backup is cancelled";

    const uint64_t windowRead = readBytes(appliance);
    palisor::testing::writeFile("/known/file1", std::string(64 * 1024, 'c'));
    ::sync();
    backUpCompletely(appliance);
    EXPECT_LT((readBytes(appliance) - windowRead) * 4, fullRead)
        << "the next incremental builds on the backup answered in front";
}

// From the moment the appliance answered the backup's start, something in front answers every management route with
// its 502 page, as a proxy does while the appliance's service restarts behind it, until a poll has failed; then the
// appliance answers again and the service re-synchronises. The appliance still lists the started task: the backup goes
// on and completes, the appliance gets its finish once, and nothing is cancelled.
void answeredInFrontFromTheStartsAnswer(FaultScene& scene)
{
    ApplianceProgram& appliance = scene.appliance;
    const size_t logBefore = serviceLog().size();
    appliance.run("in-front 502 once-answered POST /agent-backup/v1/backup/start", "answering 502");
    EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
    ASSERT_TRUE(palisor::testing::eventually(
        [&] {
            return !service_test::timesOf(service_test::timedRequests(appliance, "in-front-requests"), kPollRoute)
                        .empty();
        },
        kPhaseWait))
        << "a poll fails while the start's answer is the last the appliance gave; the service's log:\n"
        << serviceLog();
    const uint64_t synchronised = logged(kTasksSynchronised);
    appliance.run("come-back", "back after");
    waitUntilIdleAfter(0, appliance);
    const std::string log = service_test::serviceLogSince(logBefore);
    EXPECT_GT(logged(kTasksSynchronised), synchronised) << "the service re-synchronised:\n" << log;
    EXPECT_EQ(finishes(appliance), 1u) << "the appliance gets the finish once";
    EXPECT_EQ(finishesWith(appliance, 2), 1u) << log;
    EXPECT_EQ(palisor::testing::countOf(log, "status changed into canceling"), 0u) << log;
}

// The snapshot tool waits before the snapshot, as one held by a slow disk, when the stop comes: the stop ends the tool,
// which is no failure, and the next start takes the snapshot and runs the backup.
void stopServiceWhileTheSnapshotIsTaken(FaultScene& scene)
{
    const auto starts = [&] {
        const std::vector<std::string> calls = scene.host.driver.calls();
        return std::count_if(calls.begin(), calls.end(),
                             [](const std::string& call) { return call.rfind("startSnapshot", 0) == 0; });
    };
    scene.host.driver.set("start_delay_ms", "600000");
    EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
    ASSERT_TRUE(palisor::testing::eventually([&] { return starts() > 0; }, kPhaseWait))
        << "the snapshot tool takes the snapshot; the service's log:\n"
        << serviceLog();
    stopWhileTheNetworkHolds(scene, "", [&] { scene.host.driver.set("start_delay_ms", "0"); });
}

// Slower still: an incremental's changed data take its checkpoint many seconds.
constexpr uint64_t kSlowerLink = kSlowLink / 4;

// The worker freezes while it sends an incremental's data over a slow link, which the incremental's checkpoint waits
// for; then the service is stopped.
void stopServiceWithTheWorkerFrozenAtAnIncrementalsCheckpointOnASlowLink(FaultScene& scene)
{
    backUpCompletely(scene.appliance);
    changeFiles();
    ASSERT_TRUE(backUpUntilTheCheckpointOverALink(scene, kSlowerLink));
    freezeTheWorkerAndStop(scene, "link 0");
}

// A local client that has sent only the start of a status request, as one stopped in the middle of it: the service,
// which serves one command at a time on its main thread, waits there for the rest, until the stop drops it.
class HalfSentCommand {
public:
    HalfSentCommand() { EXPECT_EQ(::send(_connection.fd(), "{", 1, MSG_NOSIGNAL), 1); }

    // Whether the service closed the connection without an answer.
    bool closedUnanswered()
    {
        char byte = 0;
        return ::recv(_connection.fd(), &byte, 1, 0) <= 0;
    }

private:
    const service_test::CommandConnection _connection;
};

// Each step of the wait for a stream's set-up lasts this long.
constexpr auto kSetUpStep = 5s;

// The backup server holds the stream's set-up, which the service waits for in steps, logging each that ends unanswered
// as a failed one. The stop comes in the last second of a step, while the service's main thread waits for the rest of
// a command: the step that ends after the signal is the stop's all the same.
void stopServiceInTheLastSecondOfAHeldSetUpStep(FaultScene& scene)
{
    const size_t logBefore = serviceLog().size();
    backUpUntilTheServerHolds(scene.appliance, "CreateStream");
    std::chrono::steady_clock::time_point stepEnded;
    ASSERT_TRUE(palisor::testing::eventually(
        [&] {
            stepEnded = std::chrono::steady_clock::now();
            return service_test::serviceLogSince(logBefore).find("wait stream init") != std::string::npos;
        },
        kPhaseWait))
        << "a step of the set-up ends unanswered; the service's log:\n"
        << serviceLog();
    HalfSentCommand command;
    // The one real wait: the daemon times the step on its own clock.
    std::this_thread::sleep_until(stepEnded + kSetUpStep - 600ms);
    stopWhileTheNetworkHolds(
        scene, "release CreateStream", [] {},
        [&](ServiceHost& host) {
            const size_t stopLogBefore = serviceLog().size();
            std::string stopLog;
            std::thread stopper([&] { stopLog = stopTheService(host); });
            EXPECT_TRUE(palisor::testing::eventually(
                [&] {
                    const std::string since = service_test::serviceLogSince(stopLogBefore);
                    return since.find("wait stream init") != std::string::npos ||
                           since.find("stop condition meet while write") != std::string::npos;
                },
                kPhaseWait))
                << "the step ends; the service's log:\n"
                << serviceLog();
            EXPECT_TRUE(command.closedUnanswered()) << "the stop drops the command whose bytes have not all come";
            stopper.join();
            return stopLog;
        });
}

// A command half sent when the stop comes, while the backup server holds the backup's data: the stop drops the command,
// whose client sees the connection close, and the service ends within its bound.
void stopServiceWithACommandHalfSent(FaultScene& scene)
{
    backUpIntoTheDataPhase(scene.appliance);
    stopWhileTheNetworkHolds(
        scene, "release DedupQuery", [] {},
        [](ServiceHost& host) {
            HalfSentCommand command;
            // The service serves one command at a time: a whole one sent after it gets no answer while the service
            // waits for the rest of the first.
            DomainIpc::IpcClient next;
            std::string answer;
            EXPECT_EQ(next.connect(kCommandSocket), 0);
            EXPECT_EQ(next.send(R"({"action": "get_status"})"), 0);
            EXPECT_NE(next.recv(answer, 2s), 0) << "answered while the first command is half sent: " << answer;
            const std::string stopLog = stopTheService(host);
            EXPECT_TRUE(command.closedUnanswered());
            EXPECT_EQ(palisor::testing::countOf(stopLog, "the stop dropped a request that had not all come"), 1u)
                << stopLog;
            return stopLog;
        });
}

const std::string kRepositoryLock = kDataDir + "/dedup/stream_worker.lock";

// The repository's lock held by the test's process, as a worker stuck in its own exit holds it (it takes the lock
// before it writes its status, a write that a failing disk holds in the kernel, which no signal ends), until let go.
class HeldRepositoryLock {
public:
    HeldRepositoryLock() : _fd(::open(kRepositoryLock.c_str(), O_RDWR | O_CLOEXEC))
    {
        EXPECT_GE(_fd, 0) << kRepositoryLock << ": " << errno;
        EXPECT_EQ(::flock(_fd, LOCK_EX | LOCK_NB), 0) << errno;
    }
    ~HeldRepositoryLock() { letGo(); }
    HeldRepositoryLock(const HeldRepositoryLock&) = delete;
    HeldRepositoryLock& operator=(const HeldRepositoryLock&) = delete;

    void letGo()
    {
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
    }

private:
    int _fd;
};

// After the full, a backup-now whose start meets the repository's lock held: returns once the start waits for it.
std::chrono::steady_clock::time_point backUpIntoTheHeldLock()
{
    const size_t logBefore = serviceLog().size();
    EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
    EXPECT_TRUE(palisor::testing::eventually(
        [&] { return service_test::serviceLogSince(logBefore).find("create stream and init") != std::string::npos; },
        kPhaseWait))
        << "the backup's start takes the repository's lock; the service's log:\n"
        << serviceLog();
    return std::chrono::steady_clock::now();
}

// Another process holds the repository's lock when the incremental starts, and the stop comes 20 s into the start's
// wait for it: the service ends within its bound, and once the lock is let go, started again, it runs the backup.
void stopServiceWhileAnotherProcessHoldsTheRepositorysLock(FaultScene& scene)
{
    backUpCompletely(scene.appliance);
    HeldRepositoryLock held;
    const auto waitBegan = backUpIntoTheHeldLock();
    // The one real wait: the stop comes well into the start's wait, before its bound.
    std::this_thread::sleep_until(waitBegan + 20s);
    stopWhileTheNetworkHolds(
        scene, "", [&] { held.letGo(); },
        [](ServiceHost& host) {
            const std::string stopLog = stopTheService(host);
            EXPECT_EQ(palisor::testing::countOf(stopLog, "the stop ended the wait for the repository's lock"), 1u)
                << stopLog;
            return stopLog;
        });
}

// Another process holds the repository's lock past the start's bound of 30 s: that backup fails, reported so, with a
// message that names the holder; once the lock is let go, the next backup runs.
void anotherProcessHoldsTheRepositorysLockPastTheBound(FaultScene& scene)
{
    backUpCompletely(scene.appliance);
    const uint64_t complete = finishesWith(scene.appliance, 2);
    const uint64_t failed = finishesWith(scene.appliance, 4);
    const uint64_t before = finishes(scene.appliance);
    const HeldRepositoryLock held;
    const auto waitBegan = backUpIntoTheHeldLock();
    const std::string named =
        "the repository's lock, held by pid [" + std::to_string(::getpid()) + "], has not been let go within 30 s";
    ASSERT_TRUE(palisor::testing::eventually([&] { return logged(named) > 0; }, 60s)) << serviceLog();
    const auto took = std::chrono::steady_clock::now() - waitBegan;
    EXPECT_GE(took, 29s);
    EXPECT_LT(took, 40s);
    waitUntilIdleAfter(before, scene.appliance);
    EXPECT_EQ(finishesWith(scene.appliance, 2), complete);
    EXPECT_EQ(finishesWith(scene.appliance, 4), failed + 1) << "the backup whose start failed is reported failed";
}

class MainJobFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(MainJobFaults, TheNextBackupRestoresEveryFile)
{
    const FaultCase& row = GetParam();
    service_test::backUpTheSystemDisk(
        [&](ServiceHost& host, ApplianceProgram& appliance, std::string& stored) {
            FaultScene scene{host, appliance, nullptr};
            row.strike(scene);
            if (::testing::Test::HasFatalFailure()) {
                if (host.pid > 0) {
                    host.stop();
                }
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
            stopTheService(host);
        },
        row.applianceOptions);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MainJobFaults,
    ::testing::Values(
        FaultCase{"WorkerKilledInTheDataPhase", killWorkerInTheDataPhase, {}},
        FaultCase{"ServiceKilledInTheDataPhase",
                  [](FaultScene& scene) { killServiceWhileTheServerHolds(scene, "DedupQuery"); },
                  {}},
        // The crash comes before the server answered the first open of an image file.
        FaultCase{"ServiceKilledWhileTheBackupServerHoldsTheImagesOpen",
                  [](FaultScene& scene) {
                      killServiceWhileTheServerHolds(scene, "OpenFile");
                      expectTheFinishToCountTheLastStream(scene.appliance);
                  },
                  {}},
        FaultCase{"ServiceKilledOnceTheFinishIsTaken", killServiceOnceTheFinishIsTaken, {}},
        FaultCase{"ServiceStoppedWhileTheBackupServerHoldsItsData", stopServiceInTheDataPhase, {}},
        FaultCase{"ServiceStoppedWhileTheBackupServerHoldsTheImagesOpen", stopServiceWhileTheImagesOpenIsHeld, {}},
        FaultCase{"ServiceStoppedWhileTheBackupServerHoldsTheStreamsClose", stopServiceWhileTheStreamsCloseIsHeld, {}},
        FaultCase{"ServiceStoppedDuringASignOutWhileTheBackupServerHoldsTheStreamsClose",
                  stopServiceDuringASignOutsClose,
                  {}},
        FaultCase{
            "ServiceStoppedWithTheWorkerFrozenBeforeTheStreamsClose", stopServiceWithTheWorkerFrozenBeforeTheClose, {}},
        FaultCase{"ServiceStoppedWithTheWorkerFrozenInTheDataPhase",
                  [](FaultScene& scene) { stopServiceWithTheWorkerFrozen(scene, "DedupQuery"); },
                  {}},
        FaultCase{"ServiceStoppedWithTheWorkerFrozenAtTheCheckpoint",
                  [](FaultScene& scene) { stopServiceWithTheWorkerFrozen(scene, "Checkpoint"); },
                  {}},
        FaultCase{"ServiceStoppedWhileTheBackupServerHoldsTheResumedBackupsFirstCall",
                  [](FaultScene& scene) { stopServiceWhileTheResumedBackupsCallIsHeld(scene, "KeepAlive"); },
                  {}},
        FaultCase{"ServiceStoppedWhileTheBackupServerHoldsTheResumedStreamsSetUp",
                  [](FaultScene& scene) { stopServiceWhileTheResumedBackupsCallIsHeld(scene, "CreateStream"); },
                  {}},
        FaultCase{"ServiceStoppedWhileTheBackupServerHoldsTheStreamsSetUp", stopServiceWhileTheStreamsSetUpIsHeld, {}},
        FaultCase{"ServiceStoppedAtTheCheckpointOnASlowLink", stopServiceAtTheCheckpointOnASlowLink, {}},
        FaultCase{"ServiceStoppedWithItsSnapshotKeptWhileTheLinkStalls",
                  stopServiceWithItsSnapshotKeptWhileTheLinkStalls,
                  {}},
        FaultCase{
            "ServiceStoppedWithItsSnapshotKeptWhileTheBackupServerHoldsItsData", stopServiceWithItsSnapshotKept, {}},
        FaultCase{"ServiceStoppedWithItsSnapshotKeptWhileTheBackupServerHoldsTheImagesOpen",
                  stopServiceWithItsSnapshotKeptWhileTheImagesOpenIsHeld,
                  {}},
        FaultCase{"ServiceStoppedWithItsSnapshotKeptWhileTheBackupServerForgetsItsOpenFile",
                  stopServiceWithItsSnapshotKeptWhileTheServerForgetsTheOpenFile,
                  {}},
        FaultCase{"ServiceStoppedDuringAHeldConnectionTest", stopServiceDuringAConnectionTest, {}},
        FaultCase{"ServiceStoppedDuringAHeldSignIn", stopServiceDuringAHeldSignIn, {}},
        FaultCase{"ServiceStoppedDuringTheFirstPollHeldUnderTenSeconds", stopServiceSoonAfterTheFirstPollWent, {}},
        FaultCase{"ServiceStoppedDuringTheFirstPollHeldOverTenSeconds", stopServiceLongAfterTheFirstPollWent, {}},
        FaultCase{"DataFolderFullBeforeTheBackupStarts", fillDataFolderBeforeTheBackupStarts, {}},
        FaultCase{"DataFolderFullBeforeThePlanAndTheBackupNow", fillDataFolderBeforeThePlanAndTheBackupNow, {}},
        FaultCase{"DataFolderFullBeforeTheCheckpoint", fillDataFolderBeforeTheCheckpoint, {}},
        FaultCase{"DataFolderFullWhileThePlanIsStored", fillDataFolderWhileThePlanIsStored, {"--withhold-plan"}},
        FaultCase{"SnapshotToolKilledWhileFrozen", killSnapshotToolWhileFrozen, {}},
        FaultCase{"AnotherUserHoldsTheFixedNamesInTmp", anotherUserHoldsTheFixedNames, {}},
        FaultCase{"FileSystemsMountedAtTheFixedFoldersInTmp", fileSystemsAreMountedAtTheFixedFolders, {}},
        FaultCase{"AnsweredInTheAppliancesPlaceInTheDataPhase", answeredInTheAppliancesPlaceInTheDataPhase, {}},
        FaultCase{"AnsweredInFrontFromTheStartsAnswer", answeredInFrontFromTheStartsAnswer, {}},
        FaultCase{"ServiceStoppedWhileTheFinishsAnswerIsHeld",
                  [](FaultScene& scene) {
                      endServiceWhileTheFinishsAnswerIsHeld(scene, [](ServiceHost& host) { stopTheService(host); });
                  },
                  {}},
        FaultCase{"ServiceKilledWhileTheFinishsAnswerIsHeld",
                  [](FaultScene& scene) { endServiceWhileTheFinishsAnswerIsHeld(scene, killTheService); },
                  {}},
        FaultCase{"FinishsAnswerHeldPastItsTimeOut", holdTheFinishsAnswerPastItsTimeOut, {}},
        FaultCase{"ServiceStoppedAndTheReportSentAgainRefusedAsItsTaskIsGone",
                  [](FaultScene& scene) {
                      endServiceWhileTheFinishsAnswerIsHeld(
                          scene, [](ServiceHost& host) { stopTheService(host); }, "400 8193");
                  },
                  {}},
        FaultCase{"ServiceStoppedAndTheReportSentAgainAnsweredNotFound",
                  [](FaultScene& scene) {
                      endServiceWhileTheFinishsAnswerIsHeld(
                          scene, [](ServiceHost& host) { stopTheService(host); }, "404");
                  },
                  {}},
        FaultCase{"ServiceStoppedAndTheReportSentAgainAnsweredConflict",
                  [](FaultScene& scene) {
                      endServiceWhileTheFinishsAnswerIsHeld(
                          scene, [](ServiceHost& host) { stopTheService(host); }, "409");
                  },
                  {}},
        FaultCase{"EveryFinishReportOfTheFullRefusedAsItsTaskIsGone", refuseEveryReportOfTheFull, {}},
        FaultCase{"ServiceStoppedWhileTheSnapshotIsTaken", stopServiceWhileTheSnapshotIsTaken, {}},
        FaultCase{"ServiceStoppedWithTheWorkerFrozenAtAnIncrementalsCheckpointOnASlowLink",
                  stopServiceWithTheWorkerFrozenAtAnIncrementalsCheckpointOnASlowLink,
                  {}},
        FaultCase{
            "ServiceStoppedInTheLastSecondOfAHeldStreamSetUpStep", stopServiceInTheLastSecondOfAHeldSetUpStep, {}},
        FaultCase{"ServiceStoppedDuringASignOutWhileTheBackupServerHoldsTheResumedBackupsKeepAlive",
                  stopServiceDuringASignOutWhileTheResumedBackupsKeepAliveIsHeld,
                  {}},
        FaultCase{"ServiceStoppedWithACommandHalfSent", stopServiceWithACommandHalfSent, {}},
        FaultCase{"ServiceStoppedWhileAnotherProcessHoldsTheRepositorysLock",
                  stopServiceWhileAnotherProcessHoldsTheRepositorysLock,
                  {}},
        FaultCase{"AnotherProcessHoldsTheRepositorysLockPastTheBound",
                  anotherProcessHoldsTheRepositorysLockPastTheBound,
                  {}}),
    [](const ::testing::TestParamInfo<FaultCase>& row) { return std::string(row.param.name); });

} // namespace
