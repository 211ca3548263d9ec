#include "service_daemon.h"

#include <fcntl.h>
#include <json/reader.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>

#include "backup_service.h"
#include "orvik/os/heap.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/base/service_handler.h"
#include "perenna-client/domain_ipc.h"
#include "perenna-client/utility.h"
#include "platform/linux/paths-impl.h"
#include "platform/paths.h"
#include "refused_peers.h"
#include "state/service_end.h"
#include "stop_signal_watch.h"
#include "zelmdedup-agent/backup/stream_action.h"

namespace {

constexpr const char* kLog = "linux_service";
constexpr const char* kServiceName = "Palisor Agent";

volatile sig_atomic_t running = 1;

void onStopSignal(int)
{
    running = 0;
    ServiceEnd::announce();
    // A command under way on this thread, a held stream's close among them, is bounded from now on.
    DedupAgent::Backup::StreamAction::boundWorkerWaits();
    // The rest of the stop cannot be set off here, and must not wait for the main thread.
    StopSignalWatch::notify();
}

void installSignalHandlers()
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        ::sigaction(signal, &action, nullptr);
    }
    ::signal(SIGPIPE, SIG_IGN);
}

// The pid file of the one running daemon: held locked for the daemon's life, never opened through a link.
class PidFile {
public:
    // -1 when it cannot be opened, -2 when another daemon holds it.
    int create()
    {
        _fd = ::open(kPidFile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (_fd < 0) {
            ::syslog(LOG_ERR, "failed to create pid file at '%s'(%d)\n", kPidFile, errno);
            return -1;
        }
        if (::flock(_fd, LOCK_EX | LOCK_NB) != 0) {
            ::syslog(LOG_ERR, "another %s service holds '%s'\n", kServiceName, kPidFile);
            ::close(_fd);
            _fd = -1;
            return -2;
        }
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(_fd, 0) != 0 || ::write(_fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()) ||
            ::fchmod(_fd, 0644) != 0) {
            ::syslog(LOG_ERR, "failed to create pid file at '%s'(%d)\n", kPidFile, errno);
            remove();
            return -1;
        }
        return 0;
    }
    // Unlinked while still locked, so a starting daemon never takes over a file about to go.
    void remove()
    {
        if (_fd >= 0) {
            ::unlink(kPidFile);
            ::close(_fd);
            _fd = -1;
        }
    }
    ~PidFile() { remove(); }

private:
    int _fd = -1;
};

void closeConnection(int fd)
{
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void serveConnection(DomainIpc::IpcServer& server, BackupService& service, RefusedPeers& refusals)
{
    const int fd = server.accept();
    if (fd < 0) {
        PERENNA_LOG_ERROR(kLog, "service cmd task accept failed (%d)", errno);
        return;
    }
    std::string text;
    // Any local user may connect: only root is served, and the refusals are logged at a bounded rate.
    const std::optional<ucred> peer = DomainIpc::IpcServer::peerOf(fd);
    if (!peer || peer->uid != 0) {
        refusals.refused(peer ? peer->uid : static_cast<uid_t>(-1), peer ? peer->pid : 0);
    } else if (server.receive(fd, text, ServiceEnd::flag()) != 0) {
        // A request not read whole by the stop is dropped: its client sees the connection close.
        if (ServiceEnd::flag()->load()) {
            PERENNA_LOG_INFO(kLog, "the stop dropped a request that had not all come");
        } else {
            PERENNA_LOG_ERROR(kLog, "failed to receive request");
        }
    } else {
        Json::Value request;
        Json::Value response;
        Json::CharReaderBuilder builder;
        builder["allowComments"] = true;
        std::string errors;
        std::istringstream stream(text);
        if (!Json::parseFromStream(builder, stream, &request, &errors)) {
            PERENNA_LOG_ERROR(kLog, "failed to parse ipc request: %s", maskSecretsInText(text).c_str());
        } else {
            PERENNA_LOG_DEBUG(kLog, "receive request: %s", maskedCommandText(request, false).c_str());
            service.handleCommand(request, response);
            const bool tokenAnswer = request.isObject() && request["action"] == "get_token";
            PERENNA_LOG_DEBUG(kLog, "send response: %s", maskedCommandText(response, tokenAnswer).c_str());
            // An answer its client has not taken whole by the stop, or within the request's bound, is dropped too.
            if (server.respond(fd, response.toStyledString(), ServiceEnd::flag()) != 0) {
                if (ServiceEnd::flag()->load()) {
                    PERENNA_LOG_INFO(kLog, "the stop dropped an answer that had not all gone");
                } else {
                    PERENNA_LOG_ERROR(kLog, "failed to send response from channel");
                }
            }
        }
    }
    closeConnection(fd);
}

// The daemon itself, after both forks.
int serve()
{
    ::syslog(LOG_INFO, "%s service starts\n", kServiceName);
    orvik::os::keepFreedBuffers();
    // Before any thread starts: the environment is not to change under a reader.
    if (::setenv("PATH", kHostToolPath, 1) != 0) {
        ::syslog(LOG_ERR, "failed to set the search path (%d)\n", errno);
        return -1;
    }
    BackupService service;
    // Whatever the main thread is doing, a command under way included, the stop reaches every thread at the signal.
    const StopSignalWatch stopWatch(BackupService::announceStop);
    DomainIpc::IpcServer server;
    installSignalHandlers();
    Paths::instance().setImpl(new PathsImpl);
    PidFile pidFile;
    if (pidFile.create() != 0) {
        ::syslog(LOG_ERR, "failed to create pid file (%d)\n", errno);
        return -1;
    }
    if (::access(kServiceWorkingDir, F_OK) != 0) {
        if (errno != ENOENT) {
            ::syslog(LOG_ERR, "access path '%s' fail, errno %d\n", kServiceWorkingDir, errno);
            return -1;
        }
        if (Utility::createDirectories(kServiceWorkingDir, 0755) != 0) {
            ::syslog(LOG_ERR, "failed to create service working directory\n");
            return -1;
        }
    }
    // Every local user's client connects; only root's requests are served.
    if (server.open(kCommandSocket, 0666) != 0) {
        ::syslog(LOG_ERR, "failed to create domain socket (%d)\n", errno);
        return -1;
    }
    // A marker a crash left stays for the next start to report; the one this start makes goes with its failure, as
    // no run began.
    const std::string runningFile = Paths::instance().getRunningFile();
    const bool crashMarked = ::access(runningFile.c_str(), F_OK) == 0;
    if (service.Initialize() < 0) {
        ::syslog(LOG_ERR, "Failed to initialize backup service\n");
        if (!crashMarked) {
            ::unlink(runningFile.c_str());
        }
        return -1;
    }
    service.startAgentUpdateCheck();
    RefusedPeers refusals;
    while (running != 0) {
        if (server.isReady()) {
            serveConnection(server, service, refusals);
        }
        refusals.flush();
    }
    server.close();
    service.stop();
    pidFile.remove();
    ::unlink(runningFile.c_str());
    ::syslog(LOG_INFO, "backup service stops\n");
    return 0;
}

} // namespace

int runServiceDaemon()
{
    const pid_t child = ::fork();
    if (child < 0) {
        ::syslog(LOG_ERR, "failed to fork (%d)\n", errno);
        return -1;
    }
    if (child > 0) {
        return 0;
    }
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
        ::syslog(LOG_ERR, "failed to fork grandchild (%d)\n", errno);
        return -1;
    }
    if (grandchild > 0) {
        return 0;
    }
    return serve();
}

std::string maskSecretsInText(const std::string& text)
{
    std::string masked = text;
    for (const char* member : kCommandSecretMembers) {
        const std::string quoted = std::string("\"") + member + "\"";
        for (size_t at = masked.find(quoted); at != std::string::npos; at = masked.find(quoted, at + 1)) {
            size_t value = masked.find_first_not_of(" \t\r\n", at + quoted.size());
            if (value == std::string::npos || masked[value] != ':') {
                continue;
            }
            value = masked.find_first_not_of(" \t\r\n", value + 1);
            if (value == std::string::npos || masked[value] != '"') {
                continue;
            }
            for (size_t i = value + 1; i < masked.size() && masked[i] != '"'; ++i) {
                if (masked[i] == '\\' && i + 1 < masked.size()) {
                    masked[i++] = '*';
                }
                masked[i] = '*';
            }
        }
    }
    return masked;
}
