// The command-line client as a child process, inside a private mount namespace with fresh /dev, /tmp and install
// directory, where a scripted service may listen at the command socket's fixed path.
#pragma once

#include <json/reader.h>

#include <functional>
#include <string>
#include <vector>

#include "palisor/testing/command.h"
#include "palisor/testing/dev_log.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/isolation.h"

namespace cli_test {

using Strings = std::vector<std::string>;

inline Json::Value parse(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
    return value;
}

// Runs `body` in the sandbox, in UTC; marks the test skipped when not root. A test that drives the client through a
// pseudo-terminal keeps the machine's /dev, where terminals are made.
inline void inTerminalSandbox(const std::function<void()>& body)
{
    palisor::testing::runInPrivateMounts({"/tmp", "/opt/Zelmora/Palisor"}, [&] {
        const palisor::testing::ScopedEnv zone("TZ", "UTC");
        body();
    });
}

// Runs `body` in the sandbox, in UTC; marks the test skipped when not root.
inline void inSandbox(const std::function<void()>& body)
{
    palisor::testing::runWithPrivateSystemLog({"/tmp", "/opt/Zelmora/Palisor"}, [&](const palisor::testing::DevLog&) {
        const palisor::testing::ScopedEnv zone("TZ", "UTC");
        body();
    });
}

inline std::vector<std::string> cliArgv(const Strings& words)
{
    Strings argv = {PALISOR_AGENT_CLI};
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

// One run with standard input from /dev/null.
inline palisor::testing::CommandOutput runCli(const Strings& words)
{
    return palisor::testing::runCommand(cliArgv(words));
}

inline const std::string kUsage = "\nUsage:\n"
                                  "  Connect to Palisor Manager: palisor-agent-cli -m [options] \n"
                                  "  Version: palisor-agent-cli -v \n"
                                  "  Status: palisor-agent-cli -s \n"
                                  "\n"
                                  "Use -h, --help for more informations\n";

inline const std::string kLogHint = "You can find the logs in var/log/message, var/log/syslog, or by entering the "
                                    "command \"journalctl\". This may vary depending on the Linux operating system.\n";

} // namespace cli_test
