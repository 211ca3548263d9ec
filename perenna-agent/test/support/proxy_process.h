// The real PalisorProxy as a child of the test, started with the given arguments in a scratch
// working space whose log directory exists. Killed if it still runs when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "palisor/testing/environment.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/temp_dir.h"

namespace agent_test {

class ProxyProcess {
public:
    explicit ProxyProcess(const std::vector<std::string>& arguments)
        : _workingSpace("VYRE_WORKING_SPACE", _workspace.path())
    {
        ::mkdir((_workspace / "log").c_str(), 0755);
        std::vector<std::string> words{PALISOR_PROXY_BIN};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(devNull);
        if (_pid < 0) {
            throw std::runtime_error("cannot start PalisorProxy");
        }
    }
    ~ProxyProcess()
    {
        if (!_status) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    pid_t pid() const { return _pid; }
    void signal(int signum) const { ::kill(_pid, signum); }
    // The exit status once the process ended within the wait; nullopt while it runs.
    std::optional<int> exitStatus(std::chrono::milliseconds wait = std::chrono::seconds(20))
    {
        palisor::testing::eventually(
            [this] {
                int status = 0;
                if (!_status && ::waitpid(_pid, &status, WNOHANG) == _pid) {
                    _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                return _status.has_value();
            },
            wait);
        return _status;
    }
    std::string logPath() const { return _workspace / "log/dedup-engine.log"; }

private:
    palisor::testing::TempDir _workspace;
    palisor::testing::ScopedEnv _workingSpace;
    pid_t _pid = -1;
    std::optional<int> _status;
};

} // namespace agent_test
