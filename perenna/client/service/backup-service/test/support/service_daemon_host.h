// The real palisor-agent-service program run as a child in a private mount namespace with its fixed paths on tmpfs,
// the snapshot driver stand-in installed and a stand-in "lsmod" that reports its module loaded; the loopback
// appliance program beside it; and the command socket the command-line client speaks.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "palisor/testing/eventually.h"
#include "palisor/testing/fake_bin.h"
#include "palisor/testing/fake_snapshot_driver.h"
#include "perenna-client/domain_ipc.h"
#include "service_daemon.h"
#include "utility/json_text.h"

namespace service_test {

// Runs the program with its outputs on /dev/null (the daemon keeps the descriptors it was given) and returns the
// exit status of the launching process.
inline int launchService()
{
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(AGENT_SERVICE_BIN, AGENT_SERVICE_BIN, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The test process is the subreaper of the daemons: orphaned daemon processes become its children, so their exit
// statuses can be read. Exited children are collected by pid.
class Children {
public:
    Children() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    // Collects what has exited so far.
    void reap()
    {
        int status = 0;
        for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
            _exited[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    bool exitedWith(int status)
    {
        reap();
        for (const auto& [pid, code] : _exited) {
            if (code == status) {
                _exited.erase(pid);
                return true;
            }
        }
        return false;
    }
    bool hasExited(pid_t pid)
    {
        reap();
        return _exited.count(pid) != 0;
    }
    int statusOf(pid_t pid) { return _exited.at(pid); }
    // The exit statuses collected so far, for a failure message.
    std::string describe()
    {
        reap();
        std::string text;
        for (const auto& [pid, code] : _exited) {
            text += std::to_string(pid) + ":" + std::to_string(code) + " ";
        }
        return text;
    }

private:
    std::map<pid_t, int> _exited;
};

inline pid_t pidFromFile()
{
    std::ifstream file(kPidFile);
    pid_t pid = -1;
    file >> pid;
    return pid;
}

// The answer text, or nullopt when the daemon closed the connection without one.
inline std::optional<std::string> ask(const std::string& request)
{
    DomainIpc::IpcClient client;
    if (client.connect(kCommandSocket) != 0 || client.send(request) != 0) {
        return std::nullopt;
    }
    std::string answer;
    if (client.recv(answer) != 0) {
        return std::nullopt;
    }
    return answer;
}

// The fixed paths of the service, "/var/run" being a link to "/run" on the test machines.
inline const std::vector<std::string> kServicePaths = {"/opt/Zelmora/Palisor", "/run", "/usr/local/etc", "/tmp"};

// The host inside the namespace: the snapshot driver stand-in installed, a stand-in "lsmod" that reports its module
// loaded, the extra authority of the CA bundle in place; and the daemon, ended when a failing test leaves it.
struct ServiceHost {
    ServiceHost()
    {
        driver.writeDriverInfo();
        tools.answer("lsmod", 0, "Module                  Size  Used by\nfakesnap              16384  0\n");
        tools.answer("vgs", 5);
        std::filesystem::copy_file("/etc/ssl/certs/ca-certificates.crt",
                                   std::string(kServiceWorkingDir) + "/gd-class2-root.crt");
    }
    ~ServiceHost()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
        }
    }
    // Launches the program and waits until its daemon serves the socket.
    void start()
    {
        ASSERT_EQ(launchService(), 0) << "the launching process returns at once";
        ASSERT_TRUE(palisor::testing::eventually([] { return ask("{}").has_value(); }, std::chrono::seconds(20)))
            << "the daemon serves its socket";
        pid = pidFromFile();
    }
    // SIGTERM; the exit status of the daemon.
    int stop()
    {
        EXPECT_EQ(::kill(pid, SIGTERM), 0);
        EXPECT_TRUE(palisor::testing::eventually([&] { return children.hasExited(pid); }, std::chrono::seconds(20)));
        const int status = children.hasExited(pid) ? children.statusOf(pid) : -1;
        pid = -1;
        return status;
    }

    Children children;
    palisor::testing::FakeSnapshotDriver driver{std::string(kServiceWorkingDir) + "/driver"};
    palisor::testing::FakeBin tools{{"lsmod", "vgs", "pvs", "lvs", "vgcfgbackup"}};
    pid_t pid = -1;
};

inline Json::Value askJson(const Json::Value& request)
{
    const std::optional<std::string> answer = ask(request.toStyledString());
    return answer ? parseJson(*answer) : Json::Value();
}

// The loopback appliance program as a child: its addresses as it prints them, and one command a line.
class ApplianceProgram {
public:
    explicit ApplianceProgram(const std::string& dir, const std::vector<std::string>& options = {})
    {
        std::vector<std::string> argv = {LOOPBACK_APPLIANCE_BIN, "--dir", dir};
        argv.insert(argv.end(), options.begin(), options.end());
        std::vector<char*> args;
        for (std::string& arg : argv) {
            args.push_back(arg.data());
        }
        args.push_back(nullptr);
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        _commands = ::fdopen(in[1], "w");
        _answers = ::fdopen(out[0], "r");
        for (std::string line; (line = readLine()) != "ready" && !line.empty();) {
            const size_t blank = line.find(' ');
            _addresses[line.substr(0, blank)] = line.substr(blank + 1);
        }
    }
    ~ApplianceProgram()
    {
        std::fclose(_commands);
        int status = 0;
        ::waitpid(_pid, &status, 0);
        std::fclose(_answers);
    }
    ApplianceProgram(const ApplianceProgram&) = delete;
    ApplianceProgram& operator=(const ApplianceProgram&) = delete;

    std::string address(const std::string& name) const { return _addresses.at(name); }
    // The lines it answers a command with, the last one starting with `last`.
    std::vector<std::string> run(const std::string& command, const std::string& last)
    {
        std::fprintf(_commands, "%s\n", command.c_str());
        std::fflush(_commands);
        std::vector<std::string> lines;
        do {
            lines.push_back(readLine());
        } while (!lines.back().empty() && lines.back().rfind(last, 0) != 0);
        return lines;
    }

private:
    std::string readLine()
    {
        char* text = nullptr;
        size_t size = 0;
        const ssize_t length = ::getline(&text, &size, _answers);
        std::string line = length > 0 ? std::string(text, length - 1) : "";
        std::free(text);
        return line;
    }

    pid_t _pid = -1;
    FILE* _commands = nullptr;
    FILE* _answers = nullptr;
    std::map<std::string, std::string> _addresses;
};

// Registers the daemon with the appliance through the socket, as the command-line client does.
inline void registerWith(const ApplianceProgram& appliance)
{
    Json::Value login;
    login["action"] = "ksr_login";
    login["address"] = appliance.address("management").substr(std::string("https://").size());
    login["connect_key"] = "connect-key-1";
    login["ssl_allow_untrust"] = true;
    Json::Value device = askJson(login);
    ASSERT_EQ(device["dp_ip"], login["address"]) << jsonToString(device);
    device["action"] = "create_device";
    const Json::Value created = askJson(device);
    ASSERT_FALSE(created.isMember("error")) << jsonToString(created);
}

// The statuses the daemon reports until it is idle again after having backed up, each once in order.
inline std::vector<int> statusesUntilBackedUp(int timeoutSeconds = 120)
{
    std::vector<int> seen;
    const Json::Value request = parseJson(R"({"action": "get_status"})");
    palisor::testing::eventually(
        [&] {
            const int status = askJson(request)["status"].asInt();
            if (seen.empty() || seen.back() != status) {
                seen.push_back(status);
            }
            return seen.size() > 1 && status == 0x2000;
        },
        std::chrono::seconds(timeoutSeconds));
    return seen;
}

} // namespace service_test
