// One run of the snapshot tool: request file, child process, answer.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <agent-backup-utils/platform/unix/process.h>
#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/utils.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "orvik/logger.h"
#include "platform/paths.h"
#include "snapshot-step/snapshot_util.h"
#include "state/backup_data_manager.h"
#include "utils/random_string.h"

namespace {

constexpr int kPollStepMs = 1000;
constexpr size_t kChunk = 8191;

// The request file of one call: created for this call alone, readable by root only (it carries account ids and
// database details), removed when the call returns.
class RequestFile {
public:
    explicit RequestFile(std::string path) : _path(std::move(path)) {}
    RequestFile(const RequestFile&) = delete;
    RequestFile& operator=(const RequestFile&) = delete;
    ~RequestFile()
    {
        if (::unlink(_path.c_str()) == 0) {
            return;
        }
        if (errno == ENOENT) {
            ORVIK_LOG_WARNING("File does not exist, file: %s", _path.c_str());
        } else {
            ORVIK_LOG_ERROR("Failed to remove request file %s: %s", _path.c_str(), std::strerror(errno));
        }
    }

    // Compact text and one line feed. A file that cannot be made is logged; the tool then fails on it.
    void write(const Json::Value& request) const
    {
        const int fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            ORVIK_LOG_ERROR("Failed to open file for writing: %s", _path.c_str());
            return;
        }
        const std::string text = agentbackuputils::JsonUtils::ToString(request) + "\n";
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                ORVIK_LOG_ERROR("Failed to write file: %s", _path.c_str());
                break;
            }
            done += static_cast<size_t>(written);
        }
        ::close(fd);
    }

    const std::string& path() const { return _path; }

private:
    std::string _path;
};

std::string requestFilePath()
{
    return Paths::instance().getDataDir() + "/snapshot-" + generateRandomHexString(10) +
           std::to_string(static_cast<long long>(std::time(nullptr))) + ".json";
}

enum class ReadEnd { Done, TooLarge, Stopped };

// Reads the tool's answer to its end, waking every second to see whether the service is asked to stop.
ReadEnd readAnswer(int fd, std::string& output)
{
    char buffer[kChunk + 1];
    for (;;) {
        if (BackupDataManager::getInstance().isStopRequested()) {
            return ReadEnd::Stopped;
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, kPollStepMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            continue;
        }
        const ssize_t got = ready < 0 ? -1 : ::read(fd, buffer, kChunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return ReadEnd::Done;
        }
        if (output.size() + static_cast<size_t>(got) > SnapshotUtil::kAnswerCap) {
            return ReadEnd::TooLarge;
        }
        output.append(buffer, static_cast<size_t>(got));
    }
}

// How the child whose raw wait status this is ended: an exit of its own, or anything else (a signal, or no status).
SnapshotUtil::ToolEnd endOf(int status)
{
    return WIFEXITED(status) ? SnapshotUtil::ToolEnd::Exited : SnapshotUtil::ToolEnd::Killed;
}

int runTool(const std::string& action, const Json::Value& request, Json::Value& answer, SnapshotUtil::ToolEnd& end)
{
    const RequestFile file(requestFilePath());
    file.write(request);

    std::string output;
    int status = 0;
    end = SnapshotUtil::ToolEnd::NotStarted;
    try {
        agentbackuputils::process::SubProcess child({Paths::instance().getInstallDir() + "/bin/snaptool", "-a", action,
                                                     "-P", file.path(), "-l", Paths::instance().getDataDir() + "/log"});
        child.keepEnv(false);
        if (const char* path = std::getenv("PATH")) {
            child.setEnv("PATH", path);
        }
        const int fd = child.pipe(false, true, true).second;
        // From here on a failure leaves the child to the destructor, which stops it.
        end = SnapshotUtil::ToolEnd::Killed;
        const ReadEnd read = readAnswer(fd, output);
        if (read != ReadEnd::Done) {
            child.killChild();
            end = endOf(child.getExitStatus());
            if (read == ReadEnd::Stopped) {
                ORVIK_LOG_INFO("Stop requested, snaptool action %s stopped", action.c_str());
                return SnapshotUtil::kEndedByStop;
            }
            ORVIK_LOG_ERROR("Failed to run snaptool -a %s\n", action.c_str());
            return -1;
        }
        status = child.close();
        end = endOf(status);
    } catch (const agentbackuputils::exception::Exception& e) {
        ORVIK_LOG_ERROR("Failed to start snaptool action: %s, error: %s\n", action.c_str(), e.what());
        return -1;
    }
    ORVIK_LOG_INFO("run snaptool action: %s exit code: %d\n", action.c_str(), status);
    if (status != 0) {
        ORVIK_LOG_ERROR("Failed to run snaptool -a %s\n", action.c_str());
        return -1;
    }
    answer = agentbackuputils::JsonUtils::FromString(output);
    return 0;
}

} // namespace

int SnapshotUtil::runAction(const std::string& action, const Json::Value& request, Json::Value& answer, ToolEnd* end)
{
    ToolEnd seen = ToolEnd::NotStarted;
    const int result = runTool(action, request, answer, seen);
    if (end != nullptr) {
        *end = seen;
    }
    return result;
}
