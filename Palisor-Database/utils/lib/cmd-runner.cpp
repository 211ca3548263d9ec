/*
 * Runs command-line tools as child processes and talks to them over two pipes, one into the tool
 * and one out of it. execute() opens the pipes that input() and the parseOutput variants use, so
 * it has to come first; wait() then fetches the exit status. The derived classes differ in how
 * they build the command line, how they decide that the output is complete and how they interpret
 * its text.
 */
#include <kst-utils/cmd-runner.h>
#include <kst-utils/platform/linux/domain-ipc.h>
#include <kst-utils/strings.h>

#include "tool-owner.h"

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <orvik/grpc/log_msg_processor.h>

#include <cerrno>
#include <filesystem>
#include <regex>

#include <unistd.h>

namespace KSTUtils {

namespace ex = agentbackuputils::exception;
using agentbackuputils::process::SubProcess;

// Both lines have to match to the last newline, because RMANCommand::parseOutput takes the error
// text from right behind them.
const std::string RMAN_ERROR_PATTERN = "RMAN-00569: =============== ERROR MESSAGE STACK FOLLOWS ===============\n"
                                       "RMAN-00571: ===========================================================\n";
const std::string RMAN_LABEL = "RMAN>";

namespace {

constexpr size_t kReadChunk = 8191;
// Replaces the caller's timeout in RMANCommand::parseOutput and
// OracleInteractiveCommand::parseOutputEnd, which both ignore their argument.
constexpr int kRmanOutputTimeout = 120;

// The connect string after "target" carries "user/password@service"; its password never reaches the log.
std::string maskedConnectString(const std::string& connect)
{
    const size_t slash = connect.find('/');
    if (slash == std::string::npos) {
        return connect;
    }
    // In "user/pw@db" the slash is at 4 and the "@" at 7, so the two characters from 5 are masked
    // and "user/" and "@db" stay readable. Without an "@" the mask runs to the end of the text.
    const size_t at = connect.find('@', slash);
    const size_t end = at == std::string::npos ? connect.size() : at;
    return connect.substr(0, slash + 1) +
           orvik::Grpc::LogMsgProcessor::MaskValue(connect.substr(slash + 1, end - slash - 1)) + connect.substr(end);
}

std::string loggableCommandLine(const std::vector<std::string>& args)
{
    std::string line;
    bool afterTarget = false;
    for (const std::string& arg : args) {
        line += (afterTarget ? maskedConnectString(arg) : arg) + " ";
        // Set after the argument has been added, so the mask applies just to the one that directly
        // follows "target".
        afterTarget = arg == "target";
    }
    return line;
}

std::string oracleHomeOfEnvironment()
{
    return agentbackuputils::process::getEnv("ORACLE_HOME", "");
}

std::vector<std::string> toolInHome(const std::string& oracle_home, const std::string& tool,
                                    const std::vector<std::string>& args)
{
    // The full path picks the tool of this very home, whatever the PATH holds.
    std::vector<std::string> command{(std::filesystem::path(oracle_home) / "bin" / tool).string()};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

std::vector<std::string> interactiveToolCommand(const std::vector<std::string>& args)
{
    // The first argument names the tool, so an empty list has to be refused before args[0] is
    // read.
    if (args.empty()) {
        throw ex::InvalidArgument("args size is %d", static_cast<int>(args.size()));
    }
    return toolInHome(oracleHomeOfEnvironment(), args[0], std::vector<std::string>(args.begin() + 1, args.end()));
}

// Bounds the wait for the first output; the reads that follow block unless their caller checks
// again.
void waitForFirstOutput(int fd, int timeout)
{
    if (!DomainIpc::IpcClient::isReady(fd, timeout)) {
        throw ex::Timeout("read pipe timeout");
    }
}

// One read into `out`; false at end of file.
bool readChunk(int fd, std::string& out)
{
    char buffer[kReadChunk + 1];
    const ssize_t count = agentbackuputils::os::read(fd, buffer, kReadChunk);
    if (count < 0) {
        throw ex::InternalError("read pipe failed, error: %d", errno);
    }
    out.append(buffer, static_cast<size_t>(count));
    return count > 0;
}

} // namespace

Command::Command(const std::vector<std::string>& args) : m_proc(std::make_shared<SubProcess>(args))
{
    AB_LOG_INFO("default_component", "run command: %s", loggableCommandLine(args).c_str());
    m_proc->keepEnv(true);
}

Command::~Command() = default;

void Command::execute()
{
    // A tool that another account can change never runs as root: it runs as that account.
    if (::geteuid() == 0) {
        const std::string tool = m_proc->getCommandLine().front();
        if (const auto owner = toolOwnerForRoot(tool)) {
            AB_LOG_INFO("default_component", "run [%s] as uid %u, the owner of [%s]", tool.c_str(),
                        static_cast<unsigned>(owner->uid), owner->part.c_str());
            // The uid has to be set before pipe() below, as no later step here could still change
            // the account the tool runs under.
            m_proc->setRunningUid(owner->uid);
        }
    }
    const auto [send, recv] = m_proc->pipe(true, true, false);
    m_input = send;
    m_output = recv;
}

// A pipe may take less than it is offered, so the loop goes on from what was sent: if 4 of 10
// bytes were taken, the next write offers 6 from offset 4. A failed write is logged and the method
// returns normally, so the caller learns of it from the tool's output or exit status.
void Command::input(const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t count = agentbackuputils::os::write(m_input, text.data() + sent, text.size() - sent);
        if (count < 0) {
            // SIGPIPE is ignored process-wide; a tool that has gone shows here as EPIPE.
            if (errno == EPIPE) {
                AB_LOG_WARNING("default_component", "Received SIGPIPE signal");
            }
            AB_LOG_ERR("default_component", "write pipe failed");
            return;
        }
        sent += static_cast<size_t>(count);
    }
}

void Command::end()
{
    const pid_t pid = m_proc->getChildPid();
    // For kill(), zero and negative numbers address groups of processes, so only a positive pid is
    // passed on.
    if (pid > 0) {
        agentbackuputils::process::killProcess(pid);
    }
}

// Reads until end of file, which comes when the tool has closed its output. A tool that waits for
// more input has to be told to exit first, or the loop does not end.
std::string Command::parseOutput(int timeout)
{
    waitForFirstOutput(m_output, timeout);
    std::string output;
    while (readChunk(m_output, output)) {
    }
    return output;
}

int Command::wait(int millisecond)
{
    // The parameter is unsigned: a -1 passed on as it is would turn into a wait of 4294967295.
    const int status = m_proc->wait(static_cast<unsigned int>(millisecond < 0 ? 0 : millisecond));
    if (status < 0) {
        throw ex::Timeout("wait proces timeout");
    }
    return status;
}

RMANCommand::RMANCommand(const std::vector<std::string>& args) : Command(initParam(oracleHomeOfEnvironment(), args))
{
    m_proc->keepEnv(true);
}

RMANCommand::RMANCommand(const std::string& oracle_home, const std::string& sid, const std::vector<std::string>& args)
    : Command(initParam(oracle_home, args))
{
    m_proc->keepEnv(true);
    // The home's own libraries come first in the search order, ahead of whatever the proxy's
    // environment already lists. The other constructor takes its home from the environment and
    // leaves these variables as they are.
    m_proc->setEnv("LD_LIBRARY_PATH", oracle_home + "/lib:" + agentbackuputils::process::getEnv("LD_LIBRARY_PATH", ""));
    m_proc->setEnv("ORACLE_HOME", oracle_home);
    m_proc->setEnv("ORACLE_SID", sid);
}

std::vector<std::string> RMANCommand::initParam(const std::string& oracle_home, const std::vector<std::string>& args)
{
    return toolInHome(oracle_home, "rman", args);
}

// The added "Exit" makes RMAN end and close its output, which parseOutput needs to reach end of
// file. The whole script therefore has to go into one call.
void RMANCommand::input(const std::string& text)
{
    Command::input(text);
    Command::input("Exit\n");
}

std::string RMANCommand::parseOutput(int)
{
    std::string resp = Command::parseOutput(kRmanOutputTimeout);
    const size_t banner = resp.find(RMAN_ERROR_PATTERN);
    if (banner != std::string::npos) {
        const std::string error = resp.substr(banner + RMAN_ERROR_PATTERN.size());
        std::smatch match;
        int code = 0;
        // The first ORA number in the stack becomes the code, without leading zeros: "ORA-01017"
        // gives 1017. With none in the text the code stays 0.
        if (std::regex_search(error, match, std::regex("ORA-(\\d+)"))) {
            code = std::stoi(match[1].str());
        }
        // The text goes through "%s" because a percent sign in RMAN's message would otherwise be
        // read as a format.
        throw ex::RMANError(code, "%s", error.c_str());
    }
    const size_t prompt = resp.find(RMAN_LABEL);
    if (prompt == std::string::npos) {
        AB_LOG_WARNING("default_component", "Not found rman label");
        return resp;
    }
    // Cuts out what stands between the first prompt line and the next prompt: "start RMAN>
    // list\nrow\nRMAN> " becomes "row\n". When no second prompt follows, everything after the
    // first prompt line is returned.
    resp.erase(0, prompt + RMAN_LABEL.size());
    const size_t lineEnd = resp.find('\n');
    if (lineEnd == std::string::npos) {
        AB_LOG_WARNING("default_component", "Not found rman label");
        return resp;
    }
    resp.erase(0, lineEnd + 1);
    return resp.substr(0, resp.find(RMAN_LABEL));
}

SrvctlCommand::SrvctlCommand(const std::string& oracle_home, const std::vector<std::string>& args)
    : Command(initParam(oracle_home, args))
{}

std::vector<std::string> SrvctlCommand::initParam(const std::string& oracle_home, const std::vector<std::string>& args)
{
    return toolInHome(oracle_home, "srvctl", args);
}

void SrvctlCommand::execute()
{
    Command::execute();
}

void SrvctlCommand::input(const std::string& text)
{
    Command::input(text);
}

Json::Value SrvctlCommand::parseOutputJson(int timeout)
{
    const std::vector<std::string> command = m_proc->getCommandLine();
    // Element 0 is the tool's path, so element 1 is the srvctl verb; only the output of "config"
    // has the "key: value" lines parsed below.
    if (command.size() < 2 || command[1] != "config") {
        throw ex::InternalError("Not handle commnad, [%s]", m_proc->toString().c_str());
    }
    const std::string output = Command::parseOutput(timeout);
    // The key ends at the first colon and may hold no hyphen, while the value may hold both:
    // "Start: 10:30" gives "Start" and "10:30". Lines of another form are skipped, and a repeated
    // key keeps its last value.
    const std::regex line_form("([^-:]+):\\s*(.*)");
    Json::Value result(Json::objectValue);
    for (const std::string& line : split(output, '\n')) {
        std::smatch match;
        if (std::regex_match(line, match, line_form)) {
            result[match[1].str()] = match[2].str();
        }
    }
    if (result.empty()) {
        throw ex::ParseError("msg: [%s]", output.c_str());
    }
    return result;
}

OracleInteractiveCommand::OracleInteractiveCommand(const std::vector<std::string>& args)
    : Command(interactiveToolCommand(args))
{}

// The tool stays alive between commands, so there is no end of file to wait for: output counts as
// complete once nothing more arrives within `timeout`. Each call therefore waits that long after
// the last chunk, unless the tool closes its output.
std::string OracleInteractiveCommand::parseOutput(int timeout)
{
    waitForFirstOutput(m_output, timeout);
    std::string output;
    while (readChunk(m_output, output)) {
        if (!DomainIpc::IpcClient::isReady(m_output, timeout)) {
            break;
        }
    }
    return output;
}

// Reads to end of file, so the tool must have been told to exit beforehand.
std::string OracleInteractiveCommand::parseOutputEnd(int)
{
    return Command::parseOutput(kRmanOutputTimeout);
}

std::string OracleInteractiveCommand::parseOutputWithEndString(const std::string& end, int timeout)
{
    waitForFirstOutput(m_output, timeout);
    std::string output;
    while (readChunk(m_output, output)) {
        // Compares the tail of everything read so far, not of the last chunk, so an end text split
        // over two reads, such as "SQ" and "L> ", is still found.
        if (output.size() >= end.size() && output.compare(output.size() - end.size(), end.size(), end) == 0) {
            break;
        }
    }
    return output;
}

} // namespace KSTUtils
