#include "action.h"

#include <agent-backup-utils/utils/argument-parser.h>
#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>
#include <agent-backup-utils/utils/utils.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

namespace {

volatile sig_atomic_t abort_flag = 0;

const std::string DEFAULT_SNAP_LOG_PATH = "./";
const std::string SNAP_LOG_FILE = "/snapshot_log.txt";
const std::string SNAP_LOG_LEVEL_FILE = "/service.debug";
// A request is a snapshot info or two at most; anything larger is not one.
constexpr std::uintmax_t kMaxRequestSize = 64ull << 20;

void signal_handler(int)
{
    abort_flag = 1;
}

// Installed once the action runs; until then a signal ends the tool, also one blocked opening a request or
// output file. The handler stays installed and restarts interrupted calls: a signal only asks the run to stop.
void register_signal_handler()
{
    struct sigaction action {};
    action.sa_handler = signal_handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        sigaction(signal, &action, nullptr);
    }
}

void ignore_broken_pipes()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

void initArgument(int argc, char** argv, agentbackuputils::ArgumentParser& parser, agentbackuputils::Argument& args)
{
    parser.setProgramName("Snapshot-Info");
    parser.setDescription("Snapshot Info");
    parser.addArgumentDef(agentbackuputils::ArgumentDef("action", 'a', "action", 1, Action::getActionString()));
    parser.addArgumentDef(agentbackuputils::ArgumentDef("log-path", 'l', "log-path", 1, "log path"));
    parser.addArgumentDef(agentbackuputils::ArgumentDef("path", 'P', "path", 1, "json data path"));
    parser.addArgumentDef(agentbackuputils::ArgumentDef("output-path", 'o', "output-path", 1, "output path"));
    if (parser.parse(agentbackuputils::collectArgs(argc, argv), args) != 0) {
        throw agentbackuputils::exception::InvalidArgument("failed to parse argument[%s]",
                                                           parser.getLastErrorMessage().c_str());
    }
}

Json::Value readRequest(const std::string& path)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size > kMaxRequestSize) {
        AB_LOG_ERR("default_component", "Request file '%s' is larger than %ju bytes", path.c_str(),
                   static_cast<uintmax_t>(kMaxRequestSize));
        return Json::Value();
    }
    return agentbackuputils::JsonUtils::ReadOneJSONFromFile(path);
}

// Standard output goes into the file from now on. When the file cannot be opened everything later
// written to standard output is lost; descriptor 1 stays taken so no other file can become it.
void redirectStdout(const std::string& path)
{
    std::fflush(stdout);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
}

void printAnswer(const Json::Value& error)
{
    Json::Value answer;
    answer["errors"].append(error);
    const std::string text = answer.toStyledString() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

int run(int argc, char** argv)
{
    std::string action;
    agentbackuputils::ArgumentParser parser;
    agentbackuputils::Argument args;
    Json::Value request;
    initArgument(argc, argv, parser, args);
    if (args.isSet("help")) {
        parser.printHelp("", std::cout);
        std::cout.flush();
        return 0;
    }
    if (args.isSet("output-path")) {
        redirectStdout(args.getOptional("output-path").front());
    }
    // Without root the devices, the driver and the mount table look empty: that answer would be false.
    if (::geteuid() != 0) {
        throw agentbackuputils::exception::Exception("must be run as root");
    }
    std::string log_path = DEFAULT_SNAP_LOG_PATH;
    if (args.isSet("log-path")) {
        log_path = args.getOptional("log-path").front();
        if (!std::filesystem::exists(log_path)) {
            std::fprintf(stdout, "log path: %s is not exist\n", log_path.c_str());
            std::fflush(stdout);
            return -1;
        }
    }
    if (agentbackuputils::Logger::Initialize(agentbackuputils::Logger::FILE_LOGGER, log_path + SNAP_LOG_FILE,
                                             log_path + SNAP_LOG_LEVEL_FILE, "", 50,
                                             agentbackuputils::Logger::ThreadSafe, "DEFAULT") != 0) {
        return -1;
    }
    if (args.isSet("action")) {
        action = args.getOptional("action").front();
    }
    if (args.isSet("path")) {
        request = readRequest(args.getOptional("path").front());
    }
    AB_LOG_INFO("default_component", "run action: %s, log-path: %s, param: %s", action.c_str(), log_path.c_str(),
                agentbackuputils::JsonUtils::ToString(request).c_str());
    if (agentbackuputils::Logger::redirectStdErrlog() != 0) {
        return -1;
    }
    register_signal_handler();
    return Action::dispatcher(action, request, &abort_flag) == 0 ? 0 : -1;
}

} // namespace

int main(int argc, char** argv)
{
    ignore_broken_pipes();
    try {
        return run(argc, argv);
    } catch (const agentbackuputils::exception::Exception& e) {
        printAnswer(e.dumpJson());
    } catch (const std::exception& e) {
        Json::Value error;
        error["error_string"] = e.what();
        printAnswer(error);
    }
    return 0;
}
