// An Oracle host for the proxy as a child process: an "oracle" account in /etc (an overlay), an Oracle home of it
// with the fake instance, tools and client module, and the service's end of the proxy socket.
#pragma once

#include "service.h"

#include <kst-utils/platform/linux/domain-ipc.h>

#include <palisor/testing/fake_oracle.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <ipc.pb.h>
#include <oracle.pb.h>

#include <json/writer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using Texts = std::vector<std::string>;
using palisor::testing::TempDir;

inline constexpr uid_t kOracleUid = 54321;
inline constexpr gid_t kOinstallGid = 54321;
inline constexpr gid_t kDbaGid = 54322;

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
        palisor::testing::installFakeOracleClient(home.path(), PALISOR_FAKE_ORACLE_BACKEND);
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

inline ipc::AuthInfo oracleOsAuth()
{
    ipc::AuthInfo auth;
    auth.set_type(ipc::OS_AUTH);
    auth.set_user("oracle");
    return auth;
}

inline ipc::Request request(ipc::RequestType type, const google::protobuf::Message& message)
{
    ipc::Request built;
    built.set_type(type);
    *built.mutable_auth_info() = oracleOsAuth();
    built.mutable_message()->PackFrom(message);
    return built;
}

inline ipc::Request init(const OracleHost& host)
{
    oracle::OraTab oratab;
    oratab.set_sid("ORCL");
    oratab.set_home(host.home.path());
    return request(ipc::INIT, oratab);
}

inline oracle::Instance instanceOf(const ipc::Response& response)
{
    oracle::Instance instance;
    EXPECT_TRUE(response.message().UnpackTo(&instance));
    return instance;
}

// Runs `body` with a fresh /tmp and an /etc that holds the oracle account.
inline void onOracleHost(const std::function<void(OracleHost&)>& body)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [&] {
        palisor::testing::runInPrivateOverlays({"/etc"}, [&] {
            OracleHost host;
            body(host);
        });
    });
}

// A proxy that has answered INIT as oracle.
inline void withInitialisedBridge(const std::function<void(OracleHost&, Bridge&)>& body)
{
    onOracleHost([&](OracleHost& host) {
        Bridge bridge(host);
        const ipc::Response response = bridge.ask(init(host));
        ASSERT_EQ(response.type(), ipc::OK) << response.error_string();
        body(host, bridge);
    });
}
