// The agent service's command socket as the local tools meet it, for tests of those tools: the system's own
// socket server and dispatcher, in a forked process, with handlers that answer from a script and record every
// request.
#pragma once

#include <json/value.h>

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "palisor/testing/temp_dir.h"

namespace palisor::testing {

// Replies by action, handed out in order; the last one answers every later request of its action. An action
// without a script is answered with null, as the service answers an action it has no handler for.
using CommandScript = std::map<std::string, std::vector<Json::Value>>;

class ScriptedCommandService {
public:
    inline static const std::string kDefaultPath = "/tmp/zelmora-palisor-backupd.sock";

    // Listening at `path` once the constructor returns, as the user the test runs as.
    explicit ScriptedCommandService(CommandScript script, const std::string& path = kDefaultPath);
    // Stops the server and removes its socket.
    ~ScriptedCommandService();
    ScriptedCommandService(const ScriptedCommandService&) = delete;
    ScriptedCommandService& operator=(const ScriptedCommandService&) = delete;

    // The requests read so far, in arrival order.
    std::vector<Json::Value> requests() const;
    // Their "action" members.
    std::vector<std::string> actions() const;
    // Connections accepted so far, with or without a request.
    size_t connections() const;

private:
    TempDir _dir;
    std::string _path;
    pid_t _pid = -1;
};

} // namespace palisor::testing
