// A stand-in `snaptool` in a scratch install directory, with the data directory beside it: each action answers
// the text set for it (exit status 1 when none is set), and the calls and the requests of each action are kept. A call
// that is held runs until it is ended, as a tool that hangs.
#pragma once

#include <sys/stat.h>

#include <agent-backup-utils/utils/protobuf-json.h>
#include <agent-backup-utils/utils/utils.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "data_dir_paths.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "platform/paths.h"

namespace palisor::testing {

class SnaptoolStandIn {
public:
    SnaptoolStandIn()
    {
        std::filesystem::create_directories(dir / "install/bin");
        std::filesystem::create_directories(dir / "answers");
        std::filesystem::create_directories(dir / "requests");
        std::filesystem::create_directories(dir / "holds");
        std::filesystem::create_directories(dataDir() + "/log");
        const std::string tool = dir / "install/bin/snaptool";
        writeFile(tool, "#!/bin/sh\n"
                        "echo \"$2\" >> " +
                            (dir / "calls") +
                            "\n"
                            "cat \"$4\" >> " +
                            (dir / "requests") +
                            "/\"$2\".log\n"
                            "cp \"$4\" " +
                            (dir / "requests") +
                            "/\"$2\".json\n"
                            "if [ -e " +
                            (dir / "holds") + "/\"$2.$(grep -cx \"$2\" " + (dir / "calls") +
                            ")\" ]; then exec sleep 60; fi\n"
                            "exec cat " +
                            (dir / "answers") + "/\"$2\".json\n");
        ::chmod(tool.c_str(), 0700);
        Paths::instance().setImpl(new InstallDirPaths(dir / "install", dataDir()));
    }
    ~SnaptoolStandIn() { Paths::instance().setImpl(nullptr); }
    SnaptoolStandIn(const SnaptoolStandIn&) = delete;
    SnaptoolStandIn& operator=(const SnaptoolStandIn&) = delete;

    std::string dataDir() const { return dir / "data"; }

    void answer(const std::string& action, const std::string& json)
    {
        writeFile(dir / ("answers/" + action + ".json"), json);
    }
    void answer(const std::string& action, const google::protobuf::Message& message)
    {
        writeFile(dir / ("answers/" + action + ".json"),
                  agentbackuputils::JsonUtils::ToString(agentbackuputils::JsonUtils::protobufToJson(message, true)));
    }
    void fail(const std::string& action) { std::filesystem::remove(dir / ("answers/" + action + ".json")); }

    // The `nth` call of `action` from now on is held: it answers nothing and runs until it is ended (a minute at most).
    // The number of that call among all calls of the action.
    size_t holdCall(const std::string& action, size_t nth = 1)
    {
        const size_t number = callsOf(action) + nth;
        writeFile(dir / ("holds/" + action + "." + std::to_string(number)), "");
        return number;
    }

    // The actions run so far, oldest first.
    std::vector<std::string> calls() const
    {
        return std::filesystem::exists(dir / "calls") ? readLines(dir / "calls") : std::vector<std::string>();
    }
    size_t callsOf(const std::string& action) const
    {
        const std::vector<std::string> all = calls();
        return static_cast<size_t>(std::count(all.begin(), all.end(), action));
    }
    Json::Value lastRequest(const std::string& action) const
    {
        return agentbackuputils::JsonUtils::FromString(readFile(dir / ("requests/" + action + ".json")));
    }
    // Every request of the action so far, oldest first.
    std::vector<Json::Value> requests(const std::string& action) const
    {
        const std::string log = dir / ("requests/" + action + ".log");
        std::vector<Json::Value> requests;
        for (const std::string& line : std::filesystem::exists(log) ? readLines(log) : std::vector<std::string>()) {
            requests.push_back(agentbackuputils::JsonUtils::FromString(line));
        }
        return requests;
    }

private:
    TempDir dir;
};

} // namespace palisor::testing
