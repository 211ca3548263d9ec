// The real palisor-agent-service program under faults of its own host, each a row of one table: killed in the data
// phase, its data folder full before a backup starts, and full while the plan is stored. Every row ends with a backup
// that the restore program reads back file by file. The data folder sits on a small tmpfs of the test's private
// namespace, so that the test can fill it and give the room back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "palisor/testing/command.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/loop_device.h"
#include "support/service_daemon_host.h"
#include "support/simulated_passes.h"
#include "utility/backup_data_manager.h"
#include "utility/json_text.h"

namespace {

using namespace std::chrono_literals;
using service_test::ApplianceProgram;
using service_test::askJson;
using service_test::kServiceLog;
using service_test::ServiceHost;

const std::string kDataDir = std::string(kServiceWorkingDir) + "/data";
const std::string kFiller = kDataDir + "/filler";
constexpr const char* kFinishRoute = "POST /agent-backup/v1/backup/finish";
// Longer than a backup of the presented disk takes, far shorter than the delay before a resume.
constexpr auto kBackupWait = 150s;
constexpr const char* kPlanSynchronised = "UpdateTaskHandler setUpdateTaskEventGuardFinished true";
constexpr const char* kTasksSynchronised = "UpdateRunningTaskHandler setUpdateRunningTaskEventGuardFinished true";
constexpr const char* kEventPulls = "requests POST /agent-backup/v2/event";

size_t logged(const std::string& line)
{
    return palisor::testing::countOf(palisor::testing::readFile(kServiceLog), line);
}

std::string finishesWith(const std::string& text)
{
    return std::string("requests ") + kFinishRoute + " " + text;
}

Json::Value status()
{
    return askJson(parseJson(R"({"action": "get_status"})"));
}

int statusErrorCode()
{
    const Json::Value code = status()["content"]["error"]["code"];
    return code.isIntegral() ? code.asInt() : 0;
}

// The service's data folder on a tmpfs of its own: the daemon is stopped, its data copied over and started again.
class SmallDataFolder {
public:
    // The start waits until the plan and the running tasks have been synchronised again.
    explicit SmallDataFolder(ServiceHost& host)
    {
        EXPECT_TRUE(palisor::testing::eventually([] { return logged(kTasksSynchronised) > 0; }, 60s));
        const size_t plans = logged(kPlanSynchronised);
        const size_t tasks = logged(kTasksSynchronised);
        EXPECT_EQ(host.stop(), 0);
        const std::string copy = "/tmp/data-copy";
        palisor::testing::runChecked({"cp", "-a", kDataDir, copy});
        _mount = std::make_unique<palisor::testing::ScopedMount>("tmpfs", kDataDir, "tmpfs", 0, "size=96m,mode=0755");
        palisor::testing::runChecked({"cp", "-a", copy + "/.", kDataDir});
        std::filesystem::remove_all(copy);
        host.start();
        EXPECT_TRUE(palisor::testing::eventually(
            [&] { return logged(kTasksSynchronised) > tasks && logged(kPlanSynchronised) > plans; }, 60s))
            << palisor::testing::readFile(kServiceLog);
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

private:
    std::unique_ptr<palisor::testing::ScopedMount> _mount;
};

void expectBackupCompletes(ApplianceProgram& appliance, uint64_t before)
{
    EXPECT_TRUE(palisor::testing::eventually(
        [&] { return appliance.count(finishesWith("\"client_status\":2")) > before; }, kBackupWait))
        << palisor::testing::readFile(kServiceLog);
}

struct FaultRow {
    const char* name;
    std::vector<std::string> applianceOptions;
    std::function<void(ServiceHost&, ApplianceProgram&)> run;
};

void PrintTo(const FaultRow& row, std::ostream* out)
{
    *out << row.name;
}

// SIGKILL while the stream is open: started again, the service waits before it resumes and says until when; a
// backup now takes the waiting backup up at once.
void killedInTheDataPhase(ServiceHost& host, ApplianceProgram& appliance)
{
    const std::string stalled = appliance.run("stall-progress", "stalled").back();
    const std::string progressRoute = stalled.substr(stalled.find(' ') + 1);
    EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
    ASSERT_TRUE(palisor::testing::eventually(
        [&] { return appliance.count("requests " + progressRoute + " \"transfer_size\"") > 0; }, kBackupWait))
        << palisor::testing::readFile(kServiceLog);
    ASSERT_EQ(::kill(host.pid, SIGKILL), 0);
    ASSERT_TRUE(palisor::testing::eventually([&] { return host.children.hasExited(host.pid); }, 20s));
    host.pid = -1;

    host.start();
    Json::Value waiting;
    EXPECT_TRUE(palisor::testing::eventually(
        [&] {
            waiting = status();
            return waiting["content"].isMember(kStatusResumeTime);
        },
        60s))
        << jsonToString(waiting) << palisor::testing::readFile(kServiceLog);
    EXPECT_EQ(waiting["status"].asInt() & kStatusGroupMask, kStatusBackupRunning);
    const int64_t resumesIn = waiting["content"][kStatusResumeTime].asInt64() - ::time(nullptr);
    EXPECT_GT(resumesIn, 800) << "the delay before a resume stays";
    EXPECT_LE(resumesIn, 900);

    appliance.run("backup-now", "sent");
    expectBackupCompletes(appliance, 0);
}

// A backup now that cannot store its event: the server's running task is finished as failed with the reason, the
// status says the data folder is full, and once there is room a backup now backs up.
void dataFolderFullBeforeTheBackupStarts(ServiceHost& host, ApplianceProgram& appliance)
{
    const SmallDataFolder folder(host);
    SmallDataFolder::fill();
    appliance.run("backup-now", "sent");
    EXPECT_TRUE(palisor::testing::eventually([&] { return appliance.count(finishesWith("\"client_status\":4")) > 0; },
                                             kBackupWait))
        << "a failed start is reported";
    EXPECT_EQ(appliance.count(finishesWith("\"errno\":" + std::to_string(ENOSPC))), 1u);
    EXPECT_TRUE(palisor::testing::eventually([] { return statusErrorCode() == kServiceErrorDataFolderFull; }, 60s))
        << jsonToString(status());

    SmallDataFolder::giveRoomBack();
    appliance.run("backup-now", "sent");
    expectBackupCompletes(appliance, 0);
    EXPECT_EQ(statusErrorCode(), 0) << jsonToString(status());
    EXPECT_EQ(host.stop(), 0);
}

// The plan comes while the data folder is full: the status says so, and once there is room the plan is fetched and
// stored, and the backup now asked for meanwhile runs.
void dataFolderFullWhileThePlanIsStored(ServiceHost& host, ApplianceProgram& appliance)
{
    // The synchronisations find no plan.
    const SmallDataFolder folder(host);
    SmallDataFolder::fill();
    appliance.run("serve-plan", "serving");
    EXPECT_TRUE(palisor::testing::eventually([] { return statusErrorCode() == kServiceErrorDataFolderFull; }, 60s))
        << jsonToString(status());
    appliance.run("backup-now", "sent");
    const uint64_t pulls = appliance.count(kEventPulls);
    EXPECT_TRUE(palisor::testing::eventually([&] { return appliance.count(kEventPulls) > pulls + 1; }, 20s))
        << "the backup now reached the service";

    SmallDataFolder::giveRoomBack();
    expectBackupCompletes(appliance, 0);
    EXPECT_EQ(statusErrorCode(), 0) << jsonToString(status());
    EXPECT_EQ(host.stop(), 0);
}

class MainJobUnderHostFaults : public ::testing::TestWithParam<FaultRow> {};

TEST_P(MainJobUnderHostFaults, EveryFailureIsReportedAndTheNextBackupRestoresExact)
{
    const FaultRow& row = GetParam();
    service_test::backUpTheSystemDisk(
        [&](ServiceHost& host, ApplianceProgram& appliance, std::string& stored) {
            row.run(host, appliance);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
            stored = appliance.lastStoredVersion();
            if (host.pid > 0) {
                EXPECT_EQ(host.stop(), 0);
            }
        },
        row.applianceOptions);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MainJobUnderHostFaults,
    ::testing::Values(
        FaultRow{"KilledInTheDataPhase", {}, killedInTheDataPhase},
        FaultRow{"DataFolderFullBeforeTheBackupStarts", {}, dataFolderFullBeforeTheBackupStarts},
        FaultRow{"DataFolderFullWhileThePlanIsStored", {"--withhold-plan"}, dataFolderFullWhileThePlanIsStored}),
    [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });

} // namespace
