// The real palisor-agent-service program, launched as a child in a private mount namespace with its fixed paths on
// tmpfs, the snapshot driver stand-in installed and a stand-in "lsmod" that reports its module loaded.
#include "service_daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "palisor/testing/command.h"
#include "palisor/testing/disk_host.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/fake_bin.h"
#include "palisor/testing/fake_snapshot_driver.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loop_device.h"
#include "palisor/testing/loopback_management_rest.h"
#include "perenna-client/domain_ipc.h"
#include "support/backup_end_to_end_fixture.h"
#include "support/service_daemon_host.h"
#include "system-db/system_db.h"
#include "utility/json_text.h"

namespace {

using namespace std::chrono_literals;
using service_test::ApplianceProgram;
using service_test::ask;
using service_test::askJson;
using service_test::kServicePaths;
using service_test::launchService;
using service_test::pidFromFile;
using service_test::registerWith;
using service_test::ServiceHost;
using service_test::statusesUntilBackedUp;

const std::string kRunningMarker = std::string(kServiceWorkingDir) + "/data/running";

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
        EXPECT_TRUE(std::filesystem::exists(std::string(kServiceWorkingDir) + "/data/log/log.txt"));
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

TEST(ServiceDaemon, AFailedStartUpExitsWith255AndLeavesNoPidFileOrSocket)
{
    palisor::testing::runInPrivateMounts(kServicePaths, [] {
        ServiceHost host;
        // The CA bundle cannot be built: initialisation fails after the service's threads started.
        std::filesystem::remove(std::string(kServiceWorkingDir) + "/gd-class2-root.crt");
        ASSERT_EQ(launchService(), 0);
        EXPECT_TRUE(palisor::testing::eventually([&] { return host.children.exitedWith(255); }, 20s))
            << host.children.describe();
        EXPECT_FALSE(std::filesystem::exists(kPidFile));
        EXPECT_FALSE(std::filesystem::exists(kCommandSocket));
    });
}

TEST(ServiceDaemon, AMarkerLeftByACrashIsReportedAndGoneAfterAnOrderlyStop)
{
    palisor::testing::runInPrivateMounts(kServicePaths, [] {
        ServiceHost host;
        palisor::testing::writeFile(kRunningMarker, "");
        host.start();
        const std::string log = palisor::testing::readFile(std::string(kServiceWorkingDir) + "/data/log/log.txt");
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
            std::filesystem::remove(std::string(kServiceWorkingDir) + "/data/log/log.txt");
            host.start();
            EXPECT_EQ(host.stop(), 0);
            const std::string log = palisor::testing::readFile(std::string(kServiceWorkingDir) + "/data/log/log.txt");
            EXPECT_NE(log.find(c.message), std::string::npos);
            ASSERT_EQ(SystemDB::initialize(database), 0);
            std::string stored;
            EXPECT_EQ(SystemDB::getValue("agent_update_info", stored), 0);
            SystemDB::deinitialize();
            EXPECT_EQ(stored, c.cleared ? "" : c.record);
        }
    });
}

// The chunks the appliance's repository holds.
uint64_t storedChunks(ApplianceProgram& appliance)
{
    const std::string stats = appliance.run("stats", "stats").back();
    return std::stoull(stats.substr(stats.rfind(' ') + 1));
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

// Known files on the backed-up volume: sizes that end inside a block and contents unique to each file.
void writeKnownFiles(const std::string& dir)
{
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 24; ++i) {
        std::string content((i % 7 + 1) * 37 * 1024 + i, '\0');
        for (size_t at = 0; at < content.size(); ++at) {
            content[at] = static_cast<char>((at * 131 + i * 7919) >> 3);
        }
        palisor::testing::writeFile(dir + "/file" + std::to_string(i), content);
    }
    ::sync();
}

// Every file below `left` is in `right` with the same bytes, and `right` holds no other.
void expectSameFiles(const std::string& left, const std::string& right)
{
    size_t compared = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(left)) {
        const std::filesystem::path relative = std::filesystem::relative(entry.path(), left);
        if (relative.begin()->string() == "lost+found") {
            continue;
        }
        ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::path(right) / relative)))
            << relative;
        if (entry.is_regular_file()) {
            EXPECT_EQ(palisor::testing::readFile(entry.path()),
                      palisor::testing::readFile(std::filesystem::path(right) / relative))
                << relative;
            ++compared;
        }
    }
    EXPECT_GE(compared, 24u);
}

TEST(ServiceDaemon, BacksUpTheSystemDiskOnBackupNowRestoresItAndRunsTheScheduleMissedWhileStopped)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for loop devices and private mount namespaces";
    }
    palisor::testing::runInPrivateMounts(kServicePaths, [] {
        palisor::testing::DiskHost disk;
        disk.addDisk("sda", 64 * 1024 * 1024);
        disk.format("sda", {"mkfs.ext4", "-q", "-F"});
        disk.mountAt("sda", "/", "ext4");
        const service_test::BuildTree build;
        const std::string restored = "/tmp/restored.img";
        disk.run([&] {
            build.show();
            writeKnownFiles("/known");
            ServiceHost host;
            host.driver.set("mode", "live");
            std::filesystem::create_directories(std::string(kServiceWorkingDir) + "/bin");
            std::filesystem::copy_file(SNAPTOOL_BIN, std::string(kServiceWorkingDir) + "/bin/snaptool");
            ApplianceProgram appliance("/tmp/appliance");
            ASSERT_EQ(::setenv("DEDUP_SERVER_ADDRESS", appliance.address("dedup-address").c_str(), 1), 0);
            host.start();
            registerWith(appliance);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
            EXPECT_TRUE(askJson(parseJson(R"({"action": "backup_now"})")).isNull());
            const std::vector<int> statuses = statusesUntilBackedUp();
            const auto preparing = std::find(statuses.begin(), statuses.end(), 0x3002);
            EXPECT_NE(std::find(preparing, statuses.end(), 0x3003), statuses.end())
                << "preparing, then backing up: " << ::testing::PrintToString(statuses);
            EXPECT_EQ(statuses.back(), 0x2000) << "idle again";

            std::string stored;
            for (const std::string& line : appliance.run("files", "end")) {
                if (line.rfind("file ", 0) == 0) {
                    stored = line.substr(5, line.rfind(' ') - 5);
                }
            }
            ASSERT_FALSE(stored.empty()) << "a version is stored; the service's log:\n"
                                         << palisor::testing::readFile(std::string(kServiceWorkingDir) +
                                                                       "/data/log/log.txt");
            appliance.run("serve-restore", "served");
            const palisor::testing::CommandOutput restore =
                palisor::testing::runCommand({RESTORE_VERSION_BIN, "--server", appliance.address("backup"), "--ca",
                                              appliance.address("backup-ca"), "--path", stored, "--out", restored});
            EXPECT_EQ(restore.status, 0) << restore.err;
            EXPECT_EQ(host.stop(), 0);

            // Started again with the next backup time it stored before stopping in the past: the missed schedule
            // runs, and finds the volume's blocks stored already.
            const uint64_t firstChunks = storedChunks(appliance);
            storeNextBackupTime(::time(nullptr) - 120);
            host.start();
            const std::vector<int> missed = statusesUntilBackedUp();
            EXPECT_NE(std::find(missed.begin(), missed.end(), 0x3003), missed.end())
                << ::testing::PrintToString(missed) << "; the service's log:\n"
                << palisor::testing::readFile(std::string(kServiceWorkingDir) + "/data/log/log.txt");
            EXPECT_LT(storedChunks(appliance) - firstChunks, firstChunks) << "fewer new chunks";
            EXPECT_EQ(host.stop(), 0);
        });
        ASSERT_TRUE(std::filesystem::exists(restored));
        const palisor::testing::LoopDevice original(disk.imageOf("sda"));
        const palisor::testing::LoopDevice copy(restored);
        std::filesystem::create_directories("/tmp/original");
        std::filesystem::create_directories("/tmp/copy");
        const palisor::testing::ScopedMount originalMount(original.path(), "/tmp/original", "ext4", MS_RDONLY,
                                                          "noload");
        const palisor::testing::ScopedMount copyMount(copy.path(), "/tmp/copy", "ext4", MS_RDONLY, "noload");
        expectSameFiles("/tmp/original", "/tmp/copy");
        expectSameFiles("/tmp/copy", "/tmp/original");
    });
}

TEST(ServiceDaemonText, SecretsOfUnparsedRequestsAreMasked)
{
    EXPECT_EQ(maskSecretsInText(R"({"password" : "p\"w", "name": "n", "token":"t" )"),
              R"({"password" : "****", "name": "n", "token":"*" )");
    EXPECT_EQ(maskSecretsInText(R"({"connect_key": 5, "password")"), R"({"connect_key": 5, "password")");
}

} // namespace
