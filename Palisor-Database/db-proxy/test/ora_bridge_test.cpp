// ora-bridge as a child of the test, which plays the service: it listens on the proxy socket inside a private mount
// namespace (tmpfs over /tmp, overlay over /etc with an oracle user) and the proxy works on the fake instance.
#include <db-proxy/oracle-command.h>
#include <db-proxy/service.h>
#include <db-proxy/soci-oracle.h>

#include <kst-utils/platform/linux/domain-ipc.h>

#include <palisor/testing/command.h>
#include <palisor/testing/fake_oracle.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <json/writer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Texts = std::vector<std::string>;
using palisor::testing::TempDir;

constexpr uid_t kOracleUid = 54321;
constexpr gid_t kOinstallGid = 54321;
constexpr gid_t kDbaGid = 54322;

// An "oracle" account in /etc (the caller's overlay) and an Oracle home of it holding the sample instance "ORCL".
class OracleHost {
public:
    OracleHost()
    {
        std::ofstream(("/etc/passwd"), std::ios::app) << "oracle:x:54321:54321::/home/oracle:/bin/sh\n";
        std::ofstream(("/etc/group"), std::ios::app) << "oinstall:x:54321:\ndba:x:54322:oracle\n";
        std::filesystem::create_directories(home.path() + "/fake-instance");
        std::filesystem::create_directories(dataDir());
        Json::Value initial = palisor::testing::sampleInstanceState("OPEN", dataDir());
        initial["dba_users"].append("oracle");
        write(initial);
        palisor::testing::installFakeOracleTools(home.path(), PALISOR_FAKE_ORACLE_TOOL);
        state().read(); // creates the lock file, which must be the proxy's too
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
            ::lchown(entry.path().c_str(), kOracleUid, kOinstallGid);
        }
        ::chown(home.path().c_str(), kOracleUid, kOinstallGid);
        ::chown(logs.path().c_str(), kOracleUid, kOinstallGid);
    }

    std::string dataDir() const { return home / "oradata"; }
    palisor::testing::FakeInstanceState state() const { return {home.path(), "ORCL"}; }
    void update(const std::function<void(Json::Value&)>& change) const { state().update(change); }
    Texts executed() const
    {
        const Json::Value read = state().read();
        Texts texts;
        for (const auto& text : read["executed"]) {
            texts.push_back(text.asString());
        }
        return texts;
    }
    bool ran(const std::string& text) const
    {
        const Texts all = executed();
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    std::string log() const { return palisor::testing::readFile(logs / "db-proxy_log.txt"); }

    TempDir home;
    TempDir logs;

private:
    void write(const Json::Value& value) const
    {
        palisor::testing::writeFile(state().path(), Json::writeString(Json::StreamWriterBuilder(), value));
    }
};

// The proxy as a child process, connected to the service's end of the socket that the test holds.
class Bridge {
public:
    explicit Bridge(const OracleHost& host)
    {
        EXPECT_EQ(_server.open(dbproxy::kProxySocketPath), 0);
        const std::string logs = host.logs.path();
        _pid = ::fork();
        if (_pid == 0) {
            ::execl(PALISOR_ORA_BRIDGE, "ora-bridge", "-l", logs.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        EXPECT_TRUE(_server.isReady(_pid)) << "the proxy did not connect";
    }
    ~Bridge()
    {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    pid_t pid() const { return _pid; }

    ipc::Response askRaw(const std::string& payload)
    {
        ipc::Response response;
        EXPECT_EQ(_server.send(payload, nullptr), 0);
        std::string answer;
        EXPECT_EQ(_server.recv(answer, nullptr), 0);
        EXPECT_TRUE(response.ParseFromString(answer));
        return response;
    }
    ipc::Response ask(const ipc::Request& request) { return askRaw(request.SerializeAsString()); }

    // Sends `request` without waiting for the answer.
    void post(const ipc::Request& request) { EXPECT_EQ(_server.send(request.SerializeAsString(), nullptr), 0); }
    ipc::Response answer()
    {
        std::string text;
        EXPECT_EQ(_server.recv(text, nullptr), 0);
        ipc::Response response;
        EXPECT_TRUE(response.ParseFromString(text));
        return response;
    }

    // The exit status once the proxy ended within `limit`; -1 when it still runs.
    int waitExit(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    KSTUtils::DomainIpc::IpcServer _server;
    pid_t _pid = -1;
};

ipc::AuthInfo oracleOsAuth()
{
    ipc::AuthInfo auth;
    auth.set_type(ipc::OS_AUTH);
    auth.set_user("oracle");
    return auth;
}

ipc::Request request(ipc::RequestType type, const google::protobuf::Message& message)
{
    ipc::Request built;
    built.set_type(type);
    *built.mutable_auth_info() = oracleOsAuth();
    built.mutable_message()->PackFrom(message);
    return built;
}

ipc::Request init(const OracleHost& host)
{
    oracle::OraTab oratab;
    oratab.set_sid("ORCL");
    oratab.set_home(host.home.path());
    return request(ipc::INIT, oratab);
}

oracle::Instance instanceOf(const ipc::Response& response)
{
    oracle::Instance instance;
    EXPECT_TRUE(response.message().UnpackTo(&instance));
    return instance;
}

// Runs `body` with a fresh /tmp and an /etc that holds the oracle account.
void onOracleHost(const std::function<void(OracleHost&)>& body)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [&] {
        palisor::testing::runInPrivateOverlays({"/etc"}, [&] {
            OracleHost host;
            body(host);
        });
    });
}

// A proxy that has answered INIT as oracle.
void withInitialisedBridge(const std::function<void(OracleHost&, Bridge&)>& body)
{
    onOracleHost([&](OracleHost& host) {
        Bridge bridge(host);
        const ipc::Response response = bridge.ask(init(host));
        ASSERT_EQ(response.type(), ipc::OK) << response.error_string();
        body(host, bridge);
    });
}

std::string statusLine(pid_t pid, const std::string& key)
{
    for (const auto& line : palisor::testing::readLines("/proc/" + std::to_string(pid) + "/status")) {
        if (line.rfind(key + ":", 0) == 0) {
            return line;
        }
    }
    return "";
}

TEST(OraBridgeTest, InitAsOracleTakesItsIdentity)
{
    withInitialisedBridge([](OracleHost&, Bridge& bridge) {
        EXPECT_EQ(statusLine(bridge.pid(), "Uid"), "Uid:\t54321\t54321\t54321\t54321");
        EXPECT_EQ(statusLine(bridge.pid(), "Gid"), "Gid:\t54321\t54321\t54321\t54321");
        const std::string groups = statusLine(bridge.pid(), "Groups");
        EXPECT_EQ(groups.rfind("Groups:\t54321 54322", 0), 0u) << groups;
    });
}

TEST(OraBridgeTest, PayloadsThatAreNoRequestAndTypesWithoutHandler)
{
    onOracleHost([](OracleHost& host) {
        Bridge bridge(host);
        ipc::Response response = bridge.askRaw("");
        EXPECT_EQ(response.type(), ipc::ERR);
        EXPECT_EQ(response.error_string(), "can not get user passwd");

        response = bridge.askRaw(std::string("\xff\xff\xff\x07", 4));
        EXPECT_EQ(response.type(), ipc::ERR);
        EXPECT_EQ(response.error_string(), "parse request failed");

        const struct {
            int type;
            const char* text;
        } cases[] = {{ipc::TEST_CONNECTION, "Not found handler, type: TEST_CONNECTION"},
                     {ipc::ORACLE_APPEND_ARC_LOG, "Not found handler, type: ORACLE_APPEND_ARC_LOG"},
                     {99, "Not found handler, type: "}};
        for (const auto& testCase : cases) {
            ipc::Request unknown;
            unknown.set_type(static_cast<ipc::RequestType>(testCase.type));
            response = bridge.ask(unknown);
            EXPECT_EQ(response.type(), ipc::ERR);
            EXPECT_EQ(response.error_string(), testCase.text);
        }
        EXPECT_EQ(host.log().find("===== start TEST_CONNECTION"), std::string::npos);
    });
}

TEST(OraBridgeTest, GetMetaOfAMountedDatabaseIsOra1109)
{
    withInitialisedBridge([](OracleHost& host, Bridge& bridge) {
        host.update([](Json::Value& state) {
            state["status"] = "MOUNTED";
            state["open_mode"] = "MOUNTED";
        });
        const ipc::Response response = bridge.ask(request(ipc::GET_META, oracle::OraTab()));
        EXPECT_EQ(response.type(), ipc::ERR_ORACLE);
        EXPECT_EQ(response.error_code(), 1109);
        EXPECT_EQ(response.error_string(), "database not open");
    });
}

TEST(OraBridgeTest, GetMetaDescribesAnOpenContainerDatabaseInAsm)
{
    withInitialisedBridge([](OracleHost& host, Bridge& bridge) {
        host.update([](Json::Value& state) {
            state["cdb"] = "YES";
            Json::Value pdb;
            pdb["name"] = "SALES";
            pdb["guid"] = "0A1B";
            pdb["open_mode"] = "READ WRITE";
            state["pdbs"].append(pdb);
            state["data_files"][1]["name"] = "+DATA/ORCL/DATAFILE/users.259.1";
        });
        const ipc::Response response = bridge.ask(request(ipc::GET_META, oracle::OraTab()));
        ASSERT_EQ(response.type(), ipc::OK) << response.error_string();
        const oracle::Instance instance = instanceOf(response);
        EXPECT_EQ(instance.version(), "19.0.0.0.0");
        EXPECT_EQ(instance.name().name(), "ORCL");
        ASSERT_EQ(instance.pdbs_size(), 1);
        EXPECT_EQ(instance.pdbs(0).name(), "SALES");
        EXPECT_TRUE(instance.is_asm());
        EXPECT_FALSE(instance.is_rac());
        EXPECT_EQ(instance.data_file_size(), 2);
        EXPECT_EQ(instance.control_file_size(), 2);
        EXPECT_NE(instance.pfile_content().find("*.db_name='ORCL'"), std::string::npos);
        EXPECT_EQ(instance.pfile_meta().rfind("oracle:oinstall:", 0), 0u) << instance.pfile_meta();
        EXPECT_FALSE(std::filesystem::exists(dbproxy::kRestorePfilePath));
    });
}

TEST(OraBridgeTest, AsmMetaListsTheDiskGroups)
{
    withInitialisedBridge([](OracleHost& host, Bridge& bridge) {
        host.update([](Json::Value& state) {
            state["parameters"]["instance_type"] = "ASM";
            Json::Value disk;
            disk["path"] = "/dev/sdb";
            disk["mode_status"] = "ONLINE";
            disk["group"] = "DATA";
            state["asm_disks"].append(disk);
        });
        const ipc::Response response = bridge.ask(request(ipc::ORACLE_GET_ASM_META, oracle::OraTab()));
        ASSERT_EQ(response.type(), ipc::OK) << response.error_string();
        oracle::ASMInstance asm_instance;
        ASSERT_TRUE(response.message().UnpackTo(&asm_instance));
        EXPECT_EQ(asm_instance.version(), "19.0.0.0.0");
        ASSERT_EQ(asm_instance.disk_groups_size(), 1);
        EXPECT_EQ(asm_instance.disk_groups(0).name(), "DATA");
        EXPECT_EQ(asm_instance.disk_groups(0).disks(0).path(), "/dev/sdb");

        const ipc::Response wrong = bridge.ask(request(ipc::ORACLE_GET_ASM_META, oracle::Instance()));
        EXPECT_EQ(wrong.type(), ipc::ERR);
        EXPECT_EQ(wrong.error_string(), "unexpected message in GetOracleMetaHandler");
    });
}

TEST(OraBridgeTest, TestRunsTheRmanListingAndThePause)
{
    withInitialisedBridge([](OracleHost& host, Bridge& bridge) {
        host.update([](Json::Value& state) { state["sleep_ms"] = 50; });
        const ipc::Response response = bridge.ask(request(ipc::TEST, oracle::OraTab()));
        EXPECT_EQ(response.type(), ipc::OK) << response.error_string();
        EXPECT_EQ(host.state().read()["rman_executed"][0].asString(), "LIST BACKUP");
        EXPECT_TRUE(host.ran("BEGIN\nDBMS_LOCK.SLEEP(15);END;"));
    });
}

TEST(OraBridgeTest, SigtermWhileWaitingEndsTheProxy)
{
    onOracleHost([](OracleHost& host) {
        Bridge bridge(host);
        ::kill(bridge.pid(), SIGTERM);
        EXPECT_EQ(bridge.waitExit(std::chrono::milliseconds(2500)), 0);
        const std::string log = host.log();
        EXPECT_NE(log.find("failed to recv socket"), std::string::npos) << log;
        EXPECT_NE(log.find("proxy stop..."), std::string::npos) << log;
    });
}

TEST(OraBridgeTest, TheProxyEndsWithTheProcessThatStartedIt)
{
    onOracleHost([](OracleHost& host) {
        KSTUtils::DomainIpc::IpcServer server;
        ASSERT_EQ(server.open(dbproxy::kProxySocketPath), 0);
        int pids[2];
        ASSERT_EQ(::pipe(pids), 0);
        const std::string logs = host.logs.path();
        const pid_t starter = ::fork();
        if (starter == 0) {
            const pid_t proxy = ::fork();
            if (proxy == 0) {
                ::execl(PALISOR_ORA_BRIDGE, "ora-bridge", "-l", logs.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::write(pids[1], &proxy, sizeof proxy);
            ::pause();
            ::_exit(0);
        }
        pid_t proxy = 0;
        ASSERT_EQ(::read(pids[0], &proxy, sizeof proxy), static_cast<ssize_t>(sizeof proxy));
        ASSERT_TRUE(server.isReady(proxy));
        ::kill(starter, SIGKILL);
        ::waitpid(starter, nullptr, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            const std::string state = statusLine(proxy, "State");
            ended = state.empty() || state.find("Z") != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(ended);
        EXPECT_NE(host.log().find("proxy stop..."), std::string::npos) << host.log();
    });
}

TEST(OraBridgeTest, StartFailsOnABadCommandLine)
{
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-l", "/nonexistent/logs"}, "parse args failed, [log-path[/nonexistent/logs] is not exist]"},
        {{"--frobnicate"}, "parse args failed, [failed to parse argument["},
    };
    for (const auto& testCase : cases) {
        std::vector<std::string> argv{PALISOR_ORA_BRIDGE};
        argv.insert(argv.end(), testCase.args.begin(), testCase.args.end());
        const auto output = palisor::testing::runCommand(argv);
        EXPECT_NE(output.status, 0);
        EXPECT_EQ(output.err.rfind(testCase.error, 0), 0u) << output.err;
    }
}

} // namespace
