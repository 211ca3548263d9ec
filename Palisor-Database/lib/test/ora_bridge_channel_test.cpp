// The channel against real ora-bridge children, started from beside the test program for fake Oracle homes.
#include "palisor-database/ora-bridge.h"

#include "support/oracle_service_host.h"

#include <agent-backup-utils/platform/process-util.h>
#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>
#include <kst-utils/platform/linux/domain-ipc.h>
#include <orvik/utility>

#include <palisor/testing/captured_log.h>
#include <palisor/testing/environment.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/sleep_recorder.h>
#include <palisor/testing/thread_state.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
namespace ex = agentbackuputils::exception;
using oracle_service_test::FakeOracleHome;
using CapturedLog = palisor::testing::CapturedLog<agentbackuputils::Logger>;
using ZELMKSTB::OraBridge;

constexpr const char* kSocket = "/tmp/Palisor-DataDase-ORACLE.sock";
constexpr const char* kPassword = "S3cret-Word";

ipc::AuthInfo accountAuth()
{
    ipc::AuthInfo auth;
    auth.set_type(ipc::ACCOUNT_AUTH);
    auth.set_user("system");
    auth.set_password(kPassword);
    return auth;
}

void withSecretPassword(Json::Value& state)
{
    state["accounts"]["system"] = kPassword;
}

// The value of `name` in the environment of process `pid`; nullopt when it has none.
std::optional<std::string> environmentOf(int pid, const std::string& name)
{
    const std::string all = palisor::testing::readFile("/proc/" + std::to_string(pid) + "/environ");
    size_t start = 0;
    while (start < all.size()) {
        const size_t end = all.find('\0', start);
        const std::string entry = all.substr(start, end - start);
        if (entry.rfind(name + "=", 0) == 0) {
            return entry.substr(name.size() + 1);
        }
        start = end == std::string::npos ? all.size() : end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> ownEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

void replaceSqlplus(const FakeOracleHome& home, const std::string& script)
{
    const std::string path = home.path() + "/bin/sqlplus";
    fs::remove(path);
    palisor::testing::writeFile(path, "#!/bin/sh\n" + script);
    fs::permissions(path, fs::perms::owner_all);
}

TEST(OraBridgeChannel, LinksTheHomesReleaseAndGivesTheHomeToTheProxyAlone)
{
    oracle_service_test::onOracleServiceHost([] {
        CapturedLog log;
        const struct {
            const char* version;
            const char* major;
            std::optional<std::string> servicePath;
            const char* proxyPathAfterHome;
        } cases[] = {{"12.2.0.1.0", "12", std::nullopt, ""},
                     {"19.0.0.0.0", "19", "", ""},
                     {"19.0.0.0.0", "19", "/opt/service/lib", ":/opt/service/lib"}};
        for (const auto& testCase : cases) {
            SCOPED_TRACE(testCase.version);
            const palisor::testing::ScopedEnv libraryPath("LD_LIBRARY_PATH", testCase.servicePath);
            const palisor::testing::ScopedEnv oracleHome("ORACLE_HOME", std::nullopt);
            const FakeOracleHome home(std::string("v") + testCase.version, testCase.version);
            home.addInstance("ORCL", withSecretPassword);
            {
                OraBridge bridge(accountAuth(), home.path(), "/tmp");
                ASSERT_TRUE(bridge);
                for (const char* library : {"libclntsh.so.", "libocci.so."}) {
                    const std::string link = oracle_service_test::linkDirectory() + "/" + library + "19.1";
                    EXPECT_EQ(fs::read_symlink(link), home.path() + "/lib/" + library + testCase.major + ".1");
                    EXPECT_TRUE(fs::is_regular_file(link)) << "the link names no library of the home";
                }
                struct stat socket {};
                ASSERT_EQ(::lstat(kSocket, &socket), 0);
                EXPECT_TRUE(S_ISSOCK(socket.st_mode));
                EXPECT_EQ(socket.st_mode & 07777, 0600u);

                const std::vector<int> proxies = oracle_service_test::runningProxies();
                ASSERT_EQ(proxies.size(), 1u);
                EXPECT_EQ(environmentOf(proxies[0], "LD_LIBRARY_PATH"),
                          home.path() + "/lib" + testCase.proxyPathAfterHome);
                EXPECT_EQ(environmentOf(proxies[0], "ORACLE_HOME"), home.path());
                EXPECT_EQ(environmentOf(proxies[0], "NLS_LANG"), "AMERICAN_AMERICA.AL32UTF8");

                bridge.init(home.oratab("ORCL"));
                const oracle::Instance instance = bridge.getMeta(home.oratab("ORCL"));
                EXPECT_EQ(instance.version(), testCase.version);
                EXPECT_EQ(instance.data_file_size(), 2);
            }
            EXPECT_EQ(ownEnvironment("ORACLE_HOME"), std::nullopt);
            EXPECT_EQ(ownEnvironment("LD_LIBRARY_PATH"), testCase.servicePath);
            EXPECT_FALSE(fs::exists(fs::symlink_status(kSocket)));
            EXPECT_TRUE(oracle_service_test::runningProxies().empty());
        }
        EXPECT_FALSE(log.contains(kPassword));
    });
}

TEST(OraBridgeChannel, AHomeWithoutSqlplusThrowsAndStartsNothing)
{
    oracle_service_test::onOracleServiceHost([] {
        const palisor::testing::ScopedEnv libraryPath("LD_LIBRARY_PATH", "/opt/service/lib");
        const FakeOracleHome home("nosqlplus");
        fs::remove(home.path() + "/bin/sqlplus");
        try {
            OraBridge bridge(accountAuth(), home.path(), "/tmp");
            ADD_FAILURE() << "the channel started";
        } catch (const ex::FileNotExist& error) {
            EXPECT_EQ(std::string(error.what()), "binary not exist [" + home.path() + "/bin/sqlplus]");
        }
        EXPECT_EQ(ownEnvironment("LD_LIBRARY_PATH"), "/opt/service/lib");
        EXPECT_EQ(ownEnvironment("ORACLE_HOME"), std::nullopt);
        EXPECT_TRUE(oracle_service_test::runningProxies().empty());
        EXPECT_FALSE(fs::exists(fs::symlink_status(kSocket)));
    });
}

TEST(OraBridgeChannel, StartUpStopsThatLeaveTheChannelNotReady)
{
    oracle_service_test::onOracleServiceHost([] {
        CapturedLog log;
        const FakeOracleHome home("stops");
        home.addInstance("ORCL");
        {
            replaceSqlplus(home, "echo 'SQL*Plus: no release here'\n");
            OraBridge bridge(accountAuth(), home.path(), "/tmp");
            EXPECT_FALSE(bridge);
            EXPECT_TRUE(log.contains("can not match version from sqlplus, output: SQL*Plus: no release here"));
            EXPECT_TRUE(oracle_service_test::runningProxies().empty());
        }
        {
            replaceSqlplus(home, "echo 'SQL*Plus: Release 19.0.0.0.0 - Production'\n");
            // The proxy ends at once: its log directory does not exist.
            OraBridge bridge(accountAuth(), home.path(), "/tmp/no-such-directory");
            EXPECT_FALSE(bridge);
            EXPECT_TRUE(log.contains("db proxy binary is not ready"));
        }
        EXPECT_TRUE(oracle_service_test::runningProxies().empty()) << "the proxy was not reaped";
    });
}

TEST(OraBridgeChannel, AStrangerConnectingFirstIsRefused)
{
    oracle_service_test::onOracleServiceHost([] {
        const FakeOracleHome home("stranger");
        home.addInstance("ORCL");
        const std::string connected = home.path() + "/stranger-connected";
        // The version command, and with it the proxy's start, waits until the stranger is connected.
        replaceSqlplus(home, "while [ ! -e " + connected +
                                 " ]; do sleep 0.01; done\n"
                                 "echo 'SQL*Plus: Release 19.0.0.0.0 - Production'\n");
        KSTUtils::DomainIpc::IpcClient stranger;
        std::thread connector([&] {
            while (!fs::exists(fs::symlink_status(kSocket))) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_EQ(stranger.connect(kSocket, 0), 0);
            std::ofstream{connected};
        });
        OraBridge bridge(accountAuth(), home.path(), "/tmp");
        connector.join();
        EXPECT_FALSE(bridge);
        std::string received;
        EXPECT_EQ(stranger.recv(received, nullptr), -1) << "the stranger was not closed";
    });
}

TEST(OraBridgeChannel, ASecondChannelWaitsUntilTheFirstIsGone)
{
    oracle_service_test::onOracleServiceHost([] {
        const FakeOracleHome home("two");
        home.addInstance("ORCL", withSecretPassword);
        auto first = std::make_unique<OraBridge>(accountAuth(), home.path(), "/tmp");
        ASSERT_TRUE(*first);
        std::atomic<bool> secondReady{false};
        std::atomic<pid_t> secondTid{0};
        std::thread second([&] {
            secondTid = palisor::testing::currentThreadId();
            OraBridge bridge(accountAuth(), home.path(), "/tmp");
            bridge.init(home.oratab("ORCL"));
            secondReady = static_cast<bool>(bridge);
        });
        EXPECT_TRUE(palisor::testing::reachesItsWait(secondTid)) << "the second channel never reached its wait";
        EXPECT_EQ(oracle_service_test::runningProxies().size(), 1u) << "a second proxy started beside the first";
        first->init(home.oratab("ORCL"));
        first.reset();
        second.join();
        EXPECT_TRUE(secondReady);
        EXPECT_TRUE(oracle_service_test::runningProxies().empty());
    });
}

TEST(OraBridgeChannel, ErrorAnswersRaiseOracleErrorAndTheChannelGoesOn)
{
    oracle_service_test::onOracleServiceHost([] {
        const FakeOracleHome home("mounted");
        home.addInstance("ORCL", [](Json::Value& state) {
            withSecretPassword(state);
            state["status"] = "MOUNTED";
            state["open_mode"] = "MOUNTED";
        });
        OraBridge bridge(accountAuth(), home.path(), "/tmp");
        ASSERT_TRUE(bridge);
        bridge.init(home.oratab("ORCL"));
        try {
            bridge.getMeta(home.oratab("ORCL"));
            ADD_FAILURE() << "a mounted database gave its metadata";
        } catch (const ex::OracleError& error) {
            EXPECT_EQ(error.getErrorCode(), 1109);
        }
        bridge.init(home.oratab("ORCL"));
    });
}

TEST(OraBridgeChannel, AProxyThatNeverAnswersIsStoppedAtTheExchangeLimit)
{
    oracle_service_test::onOracleServiceHost([] {
        const FakeOracleHome home("silent");
        home.addInstance("ORCL");
        OraBridge bridge(accountAuth(), home.path(), "/tmp");
        ASSERT_TRUE(bridge);
        const std::vector<int> proxies = oracle_service_test::runningProxies();
        ASSERT_EQ(proxies.size(), 1u);
        ASSERT_EQ(::kill(proxies[0], SIGSTOP), 0);
        const palisor::testing::SleepRecorder<agentbackuputils::setSleepHook> sleeps;
        // The stopped proxy's time to take SIGTERM.
        const palisor::testing::SleepRecorder<orvik::setSleepHook> processWaits;
        try {
            bridge.init(home.oratab("ORCL"));
            ADD_FAILURE() << "a stopped proxy answered";
        } catch (const ex::InternalError& error) {
            EXPECT_EQ(std::string(error.what()), "recv request failed");
        }
        const std::vector<int> waited = sleeps.requested();
        const long long total = std::accumulate(waited.begin(), waited.end(), 0LL);
        EXPECT_EQ(total, 7200LL * 1000) << "7200 checks of a second each";
        EXPECT_TRUE(oracle_service_test::runningProxies().empty());
    });
}

} // namespace
