// The worker process of one repository root: parses its command line, opens the engine log and
// runs the worker until it stops by itself. A failure once the root is known is recorded in the
// root's status file, where the launching stream finds it at once.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "module/engine_state.h"
#include "orvik/authinfo.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/logger.h"
#include "orvik/path.h"
#include "worker/dead_worker_memory.h"
#include "zelmdedup-agent/util/agent_logger.h"
#include "zelmdedup-agent/util/log_exception.h"
#include "zelmdedup-agent/worker/worker.h"
#include "zelmdedup-agent/worker/worker_locker.h"
#include "zelmdedup-engine/parallel/exception_preserve.h"
#include "zelmdedup-engine/util/argparse.h"

namespace {

using DedupAgent::BackupFileMode;

constexpr const char* StreamSockfilePrefix = "stream-sockfile-prefix";
constexpr const char* ControlSockfile = "control-sockfile";
constexpr const char* RootPath = "rootpath";
constexpr const char* IsMultiStream = "is-multi-stream";
constexpr const char* BackupMode = "backup-mode";
constexpr const char* DestinationType = "destination-type";
constexpr int ExitFailure = -1;

struct Options {
    std::string streamSockfilePrefix;
    std::string controlSockfile;
    orvik::Path root;
    DedupAgent::StreamOperationMode mode{true, BackupFileMode::Normal};
    orvik::AuthInfo::AuthType authType = orvik::AuthInfo::None;
};

void reportException(const orvik::exception::Exception& e)
{
    DedupAgent::logException(e, "PalisorProxy");
}

Argument initArgument(int argc, const char** argv)
{
    ArgumentParser parser;
    parser.setProgramName("PalisorProxy");
    parser.setDescription("Kasmere Suite command line dedup worker");
    parser.addArgumentDef(ArgumentDef(StreamSockfilePrefix, 'o', StreamSockfilePrefix, 1, ""));
    parser.addArgumentDef(ArgumentDef(ControlSockfile, 'c', ControlSockfile, 1, ""));
    parser.addArgumentDef(ArgumentDef(RootPath, 'r', RootPath, 1, ""));
    parser.addArgumentDef(ArgumentDef(IsMultiStream, 's', IsMultiStream, 0, ""));
    parser.addArgumentDef(ArgumentDef(BackupMode, 'm', BackupMode, 1, ""));
    parser.addArgumentDef(ArgumentDef(DestinationType, 'd', DestinationType, 1, ""));
    Argument argument;
    if (parser.parse(argc, argv, argument) != 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "failed to parse argument[%s]",
                    parser.getLastErrorMessage().c_str());
    }
    return argument;
}

BackupFileMode parseMode(const std::string& text)
{
    const int value = orvik::fmt::to_int(text);
    if (value < 0 || value > static_cast<int>(BackupFileMode::Copy)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "failed to turn int to backup file mode [%d]", value);
    }
    return static_cast<BackupFileMode>(value);
}

orvik::AuthInfo::AuthType parseAuthType(const std::string& text)
{
    const int value = orvik::fmt::to_int(text);
    if (value < orvik::AuthInfo::Local || value > orvik::AuthInfo::Azure) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "failed to turn int to destination mode [%s]", text.c_str());
    }
    return static_cast<orvik::AuthInfo::AuthType>(value);
}

const std::string& valueOf(const Argument& argument, const char* name)
{
    return argument.getOptional(name).front();
}

// Reads the options in order; what was read stays in `options` when a later one fails.
void readOptions(int argc, const char** argv, Options& options)
{
    const Argument argument = initArgument(argc, argv);
    if (argument.isSet(StreamSockfilePrefix)) {
        options.streamSockfilePrefix = valueOf(argument, StreamSockfilePrefix);
    }
    if (argument.isSet(ControlSockfile)) {
        options.controlSockfile = valueOf(argument, ControlSockfile);
    }
    if (argument.isSet(RootPath)) {
        options.root = orvik::Path(valueOf(argument, RootPath));
    }
    options.mode.isSingleStream = !argument.isSet(IsMultiStream);
    if (argument.isSet(BackupMode)) {
        options.mode.backupMode = parseMode(valueOf(argument, BackupMode));
    }
    if (argument.isSet(DestinationType)) {
        options.authType = parseAuthType(valueOf(argument, DestinationType));
    }
}

// The client that launched this worker waits for the status file of the root.
void recordFailure(const orvik::Path& root, std::exception_ptr eptr)
{
    if (root.empty()) {
        return;
    }
    try {
        DedupAgent::Worker::WorkerLock::setStatusError(root, eptr);
    } catch (const orvik::exception::Exception& e) {
        reportException(e);
    }
}

int launch_worker(const Options& options)
{
    std::unique_ptr<orvik::ScopedFd> held;
    try {
        // The root stays this worker's until it exits: a second one would overwrite the first one's status and
        // write the same repository.
        held = DedupAgent::Worker::WorkerLock::holdRoot(options.root);
        if (!held) {
            ORVIK_LOG_ERROR("[Worker] root[%s] is already served by another worker", options.root.c_str());
            return ExitFailure;
        }
        DedupAgent::Worker::removeDeadWorkersMemory(options.root);
        DedupAgent::Worker::Worker worker(options.controlSockfile, options.streamSockfilePrefix, options.root,
                                          options.mode, options.authType);
        worker.setup();
        worker.run();
        return 0;
    } catch (const orvik::exception::Exception& e) {
        reportException(e);
        recordFailure(options.root, std::current_exception());
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("[Worker] failed to run(): reason [%s]", e.what());
        recordFailure(options.root, DedupAgent::Parallel::ExceptionPreserve::unknownEptr(e));
    }
    return ExitFailure;
}

// A person trying the program by hand, where no log folder takes its exception reports, is told in one line what it
// is instead of seeing them on standard error; the streams that start it always name its sockets and root.
bool startedByHandWithoutLog(int argc, const char** argv)
{
    const bool byHand =
        argc == 1 || (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0));
    const orvik::Path folder = DedupAgent::getLogDirPath(std::nullopt);
    if (!byHand || ::access(folder.c_str(), F_OK) == 0) {
        return false;
    }
    std::fprintf(stderr,
                 "PalisorProxy: no repository given and no log folder [%s] (%s): this is the backup worker that "
                 "palisor-agent-service starts with -o, -c and -r; back up through the service\n",
                 folder.c_str(), std::strerror(errno));
    return true;
}

} // namespace

int main(int argc, const char** argv)
{
    if (startedByHandWithoutLog(argc, argv)) {
        return ExitFailure;
    }
    DedupAgent::InitLogger(std::nullopt);
    Options options;
    try {
        readOptions(argc, argv, options);
        const auto repoInfo = DedupAgent::AgentRepoInfo::_LoadRepoInfoWithHeader(options.root);
        DedupAgent::InitLogger(repoInfo.first.getRepoType());
        if (options.streamSockfilePrefix.empty() || options.controlSockfile.empty() || options.root.empty()) {
            ORVIK_THROW(orvik::exception::InvalidArgument,
                        "bad parameter: repoRoot[%s], streamSockfilePrefix[%s], control_sock[%s]", options.root.c_str(),
                        options.streamSockfilePrefix.c_str(), options.controlSockfile.c_str());
        }
    } catch (const orvik::exception::Exception& e) {
        reportException(e);
        recordFailure(options.root, std::current_exception());
        return ExitFailure;
    }
    return launch_worker(options);
}
