// The install helper as a child process, inside a private mount namespace with fresh /dev, /tmp and install
// directory and a stand-in for the system logger.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "palisor/testing/command.h"
#include "palisor/testing/dev_log.h"
#include "palisor/testing/file_io.h"

namespace helper_test {

using palisor::testing::DevLog;

inline constexpr const char* kConfigPath = "/tmp/PalisorAgentInstallConfig";
inline constexpr const char* kDataDir = "/opt/Zelmora/Palisor/data";

struct HelperRun {
    palisor::testing::CommandOutput output;
    std::vector<DevLog::Line> lines;

    // The lines, one per row, for messages of failed expectations.
    std::string text() const
    {
        std::string all;
        for (const DevLog::Line& line : lines) {
            all += "<" + std::to_string(line.priority) + ">" + line.text + "\n";
        }
        return all;
    }
    // The priority of the first line that holds `part`; -1 when none does.
    int priorityOf(const std::string& part) const
    {
        for (const DevLog::Line& line : lines) {
            if (line.text.find(part) != std::string::npos) {
                return line.priority & 7;
            }
        }
        return -1;
    }
    bool logged(const std::string& part) const { return priorityOf(part) >= 0; }
};

// Runs `body` in the sandbox; marks the test skipped when not root.
inline void inSandbox(const std::function<void(const DevLog&)>& body)
{
    palisor::testing::runWithPrivateSystemLog({"/tmp", "/opt/Zelmora/Palisor"}, body);
}

// One run of the helper with `words` after the program name; it never prints and always ends with 0.
inline HelperRun runHelper(const DevLog& log, const std::vector<std::string>& words)
{
    std::vector<std::string> argv = {PALISOR_INSTALL_HELPER};
    argv.insert(argv.end(), words.begin(), words.end());
    // What others logged before, the scripted service among them, is not the helper's.
    log.drain();
    HelperRun run{palisor::testing::runCommand(argv), {}};
    run.lines = log.drain();
    EXPECT_EQ(run.output.status, 0) << run.text();
    EXPECT_EQ(run.output.out, "");
    EXPECT_EQ(run.output.err, "");
    return run;
}

// The install configuration as the installer leaves it: root's, mode 0600.
inline void writeConfig(const std::string& text, mode_t mode = 0600)
{
    palisor::testing::writeFile(kConfigPath, text);
    ASSERT_EQ(::chmod(kConfigPath, mode), 0);
}

} // namespace helper_test
