// The real palisor-agent-service program, launched as a child in a private mount namespace with its fixed paths on
// tmpfs, the snapshot driver stand-in installed and a stand-in "lsmod" that reports its module loaded.
#include "service_daemon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "palisor/testing/command.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loopback_management_rest.h"
#include "records/json_text.h"
#include "support/service_daemon_host.h"
#include "support/stored_credentials.h"
#include "system-db/system_db.h"

namespace {

using namespace std::chrono_literals;
using service_test::ApplianceProgram;
using service_test::ask;
using service_test::askJson;
using service_test::kRunningMarker;
using service_test::kServiceLog;
using service_test::kServicePaths;
using service_test::launchService;
using service_test::pidFromFile;
using service_test::ServiceHost;
using service_test::statusesUntilBackedUp;

TEST(ServiceDaemon, ServesOneInstanceUntilStopped)
{
    palisor::testing::runInPrivateMounts(kServicePaths, [] {
        ServiceHost host;
        host.start();
        EXPECT_NE(host.pid, ::getpid()) << "the pid file holds the daemon's own pid";
        EXPECT_EQ(ask("{}"), "null\n");
        EXPECT_EQ(ask("not json"), std::nullopt);
        const std::optional<std::string> thrown = ask(R"({"action": "get_status", "log_id": "not a number"})");
        ASSERT_TRUE(thrown.has_value());
        EXPECT_NE(thrown->find("\"code\" : 4"), std::string::npos) << *thrown;
        EXPECT_TRUE(std::filesystem::exists(kRunningMarker));
        struct stat logDir {};
        ASSERT_EQ(::stat((std::string(kServiceWorkingDir) + "/data/log").c_str(), &logDir), 0);
        EXPECT_EQ(logDir.st_mode & 07777, 0755u);
        EXPECT_TRUE(std::filesystem::exists(kServiceLog));
        EXPECT_TRUE(palisor::testing::eventually([&] { return !host.tools.calls().empty(); }))
            << "the module check asked the stand-in";

        struct stat socket {};
        ASSERT_EQ(::stat(kCommandSocket, &socket), 0);
        EXPECT_EQ(socket.st_mode & 07777, 0666u);
        palisor::testing::runAsUnprivileged([] { EXPECT_EQ(ask("{}"), std::nullopt) << "only root is served"; });
        EXPECT_EQ(ask("{}"), "null\n") << "still serving";

        ASSERT_EQ(launchService(), 0);
        EXPECT_TRUE(palisor::testing::eventually([&] { return host.children.exitedWith(255); }, 20s))
            << "a second daemon gives up";
        EXPECT_EQ(pidFromFile(), host.pid);
        EXPECT_EQ(ask("{}"), "null\n") << "the first one still serves";

        EXPECT_EQ(host.stop(), 0);
        EXPECT_FALSE(std::filesystem::exists(kPidFile));
        EXPECT_FALSE(std::filesystem::exists(kCommandSocket));
        EXPECT_FALSE(std::filesystem::exists(kRunningMarker));
    });
}

TEST(ServiceDaemon, RegistersThroughTheSocketAsTheCommandLineClientDoes)
{
    palisor::testing::runInPrivateMounts(kServicePaths, [] {
        using Rest = palisor::testing::LoopbackManagementRest;
        ServiceHost host;
        Rest rest;
        rest.serveApplianceLogin();
        rest.serveDeviceRoutes(Rest::DeviceAccount{});
        host.start();
        const Json::Value status = parseJson(R"({"action": "get_status"})");
        EXPECT_EQ(askJson(status)["status"], 4097);

        Json::Value login;
        login["action"] = "ksr_login";
        login["address"] = "127.0.0.1:" + std::to_string(rest.port());
        login["connect_key"] = "connect-key-1";
        Json::Value device = askJson(login);
        EXPECT_EQ(device["error"]["code"], 9) << "the portal's certificate is shown first";
        // Accepted, as the client's user does.
        login["ssl_allow_untrust"] = true;
        device = askJson(login);
        ASSERT_EQ(device["dp_ip"], login["address"]) << jsonToString(device);
        device["action"] = "create_device";
        const Json::Value created = askJson(device);
        EXPECT_EQ(created["account_type"], "zelm") << jsonToString(created);
        EXPECT_FALSE(created.isMember("error")) << jsonToString(created);
        EXPECT_EQ(askJson(status)["status"], 8192);
        EXPECT_EQ(rest.requestsTo("POST", Rest::DevicePath).size(), 1u);

        EXPECT_TRUE(askJson(parseJson(R"({"action": "logout"})")).isNull());
        EXPECT_EQ(askJson(status)["status"], 4097);
        EXPECT_EQ(rest.requestsTo("POST", Rest::LogoutPath).size(), 1u);
        EXPECT_EQ(host.stop(), 0);
    });
}

// A start-up that fails leaves no marker of its own, so the next start does not report a run that never was; a
// marker a crash left stays for the next start to report.
TEST(ServiceDaemon, AFailedStartUpExitsWith255AndLeavesNoPidFileSocketOrMarkerOfItsOwn)
{
    for (const bool crashedBefore : {false, true}) {
        SCOPED_TRACE(crashedBefore ? "a marker left by a crash" : "no marker before");
        palisor::testing::runInPrivateMounts(kServicePaths, [crashedBefore] {
            ServiceHost host;
            if (crashedBefore) {
                palisor::testing::writeFile(kRunningMarker, "");
            }
            // The CA bundle cannot be built: initialisation fails after the marker was made and the service's
            // threads started.
            const std::string authority = std::string(kServiceWorkingDir) + "/gd-class2-root.crt";
            std::filesystem::rename(authority, authority + ".aside");
            ASSERT_EQ(launchService(), 0);
            EXPECT_TRUE(palisor::testing::eventually([&] { return host.children.exitedWith(255); }, 20s))
                << host.children.describe();
            EXPECT_FALSE(std::filesystem::exists(kPidFile));
            EXPECT_FALSE(std::filesystem::exists(kCommandSocket));
            EXPECT_EQ(std::filesystem::exists(kRunningMarker), crashedBefore);

            std::filesystem::rename(authority + ".aside", authority);
            std::filesystem::remove(kServiceLog);
            host.start();
            const bool reported =
                palisor::testing::readFile(kServiceLog)
                    .find("running file still exist, previous service not end normally!!") != std::string::npos;
            EXPECT_EQ(reported, crashedBefore);
            EXPECT_EQ(host.stop(), 0);
        });
    }
}

TEST(ServiceDaemon, AMarkerLeftByACrashIsReportedAndGoneAfterAnOrderlyStop)
{
    palisor::testing::runInPrivateMounts(kServicePaths, [] {
        ServiceHost host;
        palisor::testing::writeFile(kRunningMarker, "");
        host.start();
        const std::string log = palisor::testing::readFile(kServiceLog);
        EXPECT_NE(log.find("running file still exist, previous service not end normally!!"), std::string::npos);
        EXPECT_EQ(host.stop(), 0);
        EXPECT_FALSE(std::filesystem::exists(kRunningMarker));
    });
}

TEST(ServiceDaemon, TheRecordOfAnInterruptedSelfUpdateIsReadOnceAndCleared)
{
    palisor::testing::runInPrivateMounts(kServicePaths, [] {
        ServiceHost host;
        const std::string database = std::string(kServiceWorkingDir) + "/data/system-db.sqlite";
        std::filesystem::create_directories(std::string(kServiceWorkingDir) + "/data");
        struct Case {
            const char* record;
            const char* message;
            bool cleared;
        };
        const Case cases[] = {
            {R"({"current_service_build_number": "0818", "updating": true})",
             "detect agent failed to upgrade, check if insert log", true},
            {R"({"current_service_build_number": "0700", "updating": true})",
             "clear last update info since agent already upgrade to new version", true},
            {"not json", "clear last update info since agent already upgrade to new version", true},
            {R"({"current_service_build_number": "0818", "updating": "yes"})", "Exception when parse last update info",
             false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.record);
            ASSERT_EQ(SystemDB::initialize(database), 0);
            ASSERT_EQ(SystemDB::setValue("agent_update_info", c.record), 0);
            SystemDB::deinitialize();
            std::filesystem::remove(kServiceLog);
            host.start();
            EXPECT_EQ(host.stop(), 0);
            const std::string log = palisor::testing::readFile(kServiceLog);
            EXPECT_NE(log.find(c.message), std::string::npos);
            ASSERT_EQ(SystemDB::initialize(database), 0);
            std::string stored;
            EXPECT_EQ(SystemDB::getValue("agent_update_info", stored), 0);
            SystemDB::deinitialize();
            EXPECT_EQ(stored, c.cleared ? "" : c.record);
        }
    });
}

// An administrator's shell may put a folder of another user first on PATH: the daemon runs no host tool from it.
TEST(ServiceDaemon, HostToolsComeOnlyFromTheSystemFolders)
{
    palisor::testing::runInPrivateMounts(kServicePaths, [] {
        ServiceHost host;
        const std::string planted = "/tmp/planted";
        const std::vector<std::string> tools = {"lsmod", "vgs", "pvs", "lvs", "vgcfgbackup", "snaptool", "sh"};
        palisor::testing::runAsUnprivileged([&] {
            ASSERT_EQ(::mkdir(planted.c_str(), 0755), 0);
            for (const std::string& tool : tools) {
                const std::string script = planted + "/" + tool;
                palisor::testing::writeFile(script, "#!/bin/sh\necho \"$0 $*\" >> " + planted + "/ran\n");
                ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
            }
        });
        const palisor::testing::ScopedEnv path("PATH", planted + ":" + std::getenv("PATH"));
        host.start();
        EXPECT_TRUE(palisor::testing::eventually([&] { return !host.tools.calls().empty(); }))
            << "the module check asked the system folder's lsmod";
        EXPECT_EQ(host.stop(), 0);
        EXPECT_EQ(palisor::testing::readFile(planted + "/ran"), "") << "nothing of the planted folder ran";
        std::vector<std::string> expected = tools;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(palisor::testing::namesIn(planted), expected);
    });
}

// The log export goes to support: its database copy must hold no credential that the machine id, which anyone on
// the host can read, opens.
TEST(ServiceDaemon, TheExportedLogsGiveAwayNoStoredCredential)
{
    palisor::testing::runInPrivateMounts(kServicePaths, [] {
        ServiceHost host;
        const std::string data = std::string(kServiceWorkingDir) + "/data";
        std::filesystem::create_directories(data);
        service_test::storeEveryCredential(data + "/system-db.sqlite");
        const std::set<std::string> stored = service_test::credentialsIn(data + "/system-db.sqlite");
        ASSERT_EQ(stored.size(), 5u) << "every credential is stored, and opens with the host's key";
        host.start();

        Json::Value request;
        request["action"] = "export_logs";
        request["zip_path"] = data + "/export.zip";
        const Json::Value answer = askJson(request);
        ASSERT_EQ(answer["zip_path"], request["zip_path"]) << jsonToString(answer);
        const std::string unpacked = data + "/unpacked";
        const palisor::testing::CommandOutput unzip = palisor::testing::runCommand(
            {"/usr/bin/unzip", "-q", data + "/export.zip", "system-db.sqlite", "-d", unpacked});
        ASSERT_EQ(unzip.status, 0) << unzip.err;
        EXPECT_EQ(service_test::credentialsIn(unpacked + "/system-db.sqlite"), std::set<std::string>{});
        EXPECT_EQ(host.stop(), 0);
        EXPECT_EQ(service_test::credentialsIn(data + "/system-db.sqlite"), stored) << "the live database keeps them";
        for (const std::string& name : palisor::testing::namesIn(data)) {
            EXPECT_EQ(name.rfind(".export-", 0), std::string::npos) << "no copy is left behind";
        }
    });
}

// The chunks the appliance's repository holds.
uint64_t storedChunks(ApplianceProgram& appliance)
{
    const std::string stats = appliance.run("stats", "stats").back();
    const std::string chunks = stats.substr(stats.find(" stored-chunks ") + std::string(" stored-chunks ").size());
    return std::stoull(chunks.substr(0, chunks.find(' ')));
}

// The next backup time the service keeps across restarts, for the server and for each task of its plan.
void storeNextBackupTime(int64_t time)
{
    ASSERT_EQ(SystemDB::initialize(std::string(kServiceWorkingDir) + "/data/system-db.sqlite"), 0);
    EXPECT_EQ(SystemDB::setValue("server_next_backup_time", std::to_string(time)), 0);
    std::string text;
    EXPECT_EQ(SystemDB::getValue("task_next_backup_info", text), 0);
    Json::Value tasks = parseJson(text);
    EXPECT_FALSE(tasks.empty()) << "the plan's tasks have their times: " << text;
    for (const std::string& uuid : tasks.getMemberNames()) {
        tasks[uuid]["next_backup_time"] = static_cast<Json::Int64>(time);
    }
    EXPECT_EQ(SystemDB::setValue("task_next_backup_info", jsonToString(tasks)), 0);
    SystemDB::deinitialize();
}

TEST(ServiceDaemon, BacksUpTheSystemDiskOnBackupNowRestoresItAndRunsTheScheduleMissedWhileStopped)
{
    service_test::backUpTheSystemDisk([](ServiceHost& host, ApplianceProgram& appliance, std::string& stored) {
        EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
        const std::vector<int> statuses = statusesUntilBackedUp();
        const auto preparing = std::find(statuses.begin(), statuses.end(), 0x3002);
        EXPECT_NE(std::find(preparing, statuses.end(), 0x3003), statuses.end())
            << "preparing, then backing up: " << ::testing::PrintToString(statuses);
        EXPECT_EQ(statuses.back(), 0x2000) << "idle again";
        stored = appliance.lastStoredVersion();
        EXPECT_EQ(host.stop(), 0);

        // Started again with the next backup time it stored before stopping in the past: the missed schedule
        // runs, and finds the volume's blocks stored already.
        const uint64_t firstChunks = storedChunks(appliance);
        storeNextBackupTime(::time(nullptr) - 120);
        host.start();
        const std::vector<int> missed = statusesUntilBackedUp();
        EXPECT_NE(std::find(missed.begin(), missed.end(), 0x3003), missed.end())
            << ::testing::PrintToString(missed) << "; the service's log:\n"
            << palisor::testing::readFile(kServiceLog);
        EXPECT_LT(storedChunks(appliance) - firstChunks, firstChunks) << "fewer new chunks";
        EXPECT_EQ(host.stop(), 0);
    });
}

TEST(ServiceDaemonText, SecretsOfUnparsedRequestsAreMasked)
{
    EXPECT_EQ(maskSecretsInText(R"({"password" : "p\"w", "name": "n", "token":"t" )"),
              R"({"password" : "****", "name": "n", "token":"*" )");
    EXPECT_EQ(maskSecretsInText(R"({"connect_key": 5, "password")"), R"({"connect_key": 5, "password")");
}

} // namespace
