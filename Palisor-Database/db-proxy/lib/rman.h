// Recovery Manager runs for the proxy, and the script texts of its restore steps.
#pragma once

#include <ipc.pb.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace KSTUtils {
class RMANCommand;
}

namespace dbproxy {

// Runs Recovery Manager scripts against the local instance with the request's credentials, one child process per
// run. The password never reaches the command line, a log line or an error text. A user name, password or script
// holding a control character (a line break would start a command of its own) is refused with InvalidArgument
// before anything runs.
class RMAN {
public:
    explicit RMAN(const ipc::AuthInfo& auth_info);

    // Appends to the script body with no separator.
    RMAN& add(std::string content);
    // Runs the collected body inside a RUN block; a successful run empties the body.
    void runScript();
    // Runs `cmd` as it stands, without a RUN block.
    void runCmd(std::string cmd);

private:
    std::shared_ptr<KSTUtils::RMANCommand> initRunner() const;
    // The connect line RMAN reads first under account authentication; empty for OS authentication.
    std::string connectLine() const;
    void run(const std::string& logged, const std::string& script);
    std::string masked(std::string text) const;

    ipc::AuthInfo m_auth_info;
    std::string m_prefix;
    std::string m_suffix;
    std::string m_cmd;
};

// `text` with every occurrence of `secret`, and of each line of a secret that spans lines, replaced by the core
// mask of it.
std::string maskedSecret(std::string text, const std::string& secret);

// Script texts of the restore steps. Every path is checked first: one holding a single quote or a control
// character cannot be quoted for RMAN and is refused with InvalidArgument.
namespace rmanscript {

std::string restoreDataFile(const std::vector<std::string>& copy_datafiles,
                            std::vector<std::pair<std::string, std::string>>& rename_data_files,
                            std::vector<std::pair<std::string, std::string>>& rename_temp_files);
std::string restoreControlfile(const std::string& from_path);
std::string deleteDataFileCopy(const std::vector<std::string>& copy_datafiles);
std::string dropDatabase();

} // namespace rmanscript

} // namespace dbproxy
