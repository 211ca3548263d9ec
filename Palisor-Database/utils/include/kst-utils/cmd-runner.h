// Runs of the Oracle command-line tools through pipes to their input and output.
#pragma once

#include <agent-backup-utils/platform/unix/process.h>

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

namespace KSTUtils {

using agentbackuputils::process::FileHandle;

extern const std::string RMAN_ERROR_PATTERN;
extern const std::string RMAN_LABEL;

// One run of a command-line tool: a pipe to its standard input and one pipe that carries its standard output and
// error. The tool inherits this process's environment. Used by one thread, for one run.
class Command {
public:
    explicit Command(const std::vector<std::string>& args);
    virtual ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Started by root, a tool whose path another account can change runs as that account, with that account's
    // primary group and no supplementary groups; one whose path root owns but others can write is refused
    // (InternalError) before anything runs.
    virtual void execute();
    // Writes all of `text`; a failed write is logged ("write pipe failed") and the rest is not sent.
    virtual void input(const std::string& text);
    // SIGKILL to the child, when one is recorded.
    virtual void end();
    // Everything the tool prints until end of file; only the first output is bounded, by `timeout` seconds.
    virtual std::string parseOutput(int timeout);
    // Timeout "wait proces timeout" when the child has not ended within `millisecond` or none is recorded.
    int wait(int millisecond);

protected:
    std::shared_ptr<agentbackuputils::process::SubProcess> m_proc;
    FileHandle m_input = -1;
    FileHandle m_output = -1;
};

// rman from an Oracle home's "bin"; every input ends with "Exit\n".
class RMANCommand : public Command {
public:
    explicit RMANCommand(const std::vector<std::string>& args);
    RMANCommand(const std::string& oracle_home, const std::string& sid, const std::vector<std::string>& args);

    static std::vector<std::string> initParam(const std::string& oracle_home, const std::vector<std::string>& args);

    void input(const std::string& text) override;
    // What RMAN printed for the first command; RMANError when it printed its error banner.
    std::string parseOutput(int timeout) override;
};

// srvctl from an Oracle home's "bin".
class SrvctlCommand : public Command {
public:
    SrvctlCommand(const std::string& oracle_home, const std::vector<std::string>& args);

    static std::vector<std::string> initParam(const std::string& oracle_home, const std::vector<std::string>& args);

    void execute() override;
    void input(const std::string& text) override;
    // The "name: value" lines that the "config" verb prints, as a JSON object.
    Json::Value parseOutputJson(int timeout);
};

// A tool of ORACLE_HOME's "bin" that asks questions and waits for answers.
class OracleInteractiveCommand : public Command {
public:
    // args[0] is the tool's name, the rest its arguments.
    explicit OracleInteractiveCommand(const std::vector<std::string>& args);

    // Everything until end of file or until the tool stays silent for `timeout` seconds.
    std::string parseOutput(int timeout) override;
    std::string parseOutputEnd(int timeout);
    // Everything up to and including `end`; only the first output is bounded by `timeout` seconds.
    std::string parseOutputWithEndString(const std::string& end, int timeout);
};

} // namespace KSTUtils
