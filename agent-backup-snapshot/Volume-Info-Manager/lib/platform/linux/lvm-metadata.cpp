/*
 * Obtains the metadata of a volume group as text: vgcfgbackup writes it to a file in a fresh
 * temporary directory, from which it is read and then deleted. The group name is checked first
 * because it becomes part of the file name and an argument of the command. Failures are reported
 * as an empty string. The file has to be removed before the directory object is destroyed, since
 * rmdir works only on an empty directory.
 */
#include <Volume-Info-Manager/platform/linux/volume-group.h>

#include <agent-backup-utils/platform/unix/executor.h>
#include <agent-backup-utils/utils/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

constexpr const char* kComponent = "volume_group_debug";
// Text metadata of a group is a few KiB; a larger file is not read.
constexpr off_t kMaxMetadataBytes = 16 << 20;

// LVM's own name characters, no leading "-", not "." or "..": safe as part of a file name.
bool isLvmName(const std::string& name)
{
    // A leading "-" would make the command take the name for an option.
    if (name.empty() || name.front() == '-' || name == "." || name == "..") {
        return false;
    }
    return name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+_.-") ==
           std::string::npos;
}

// A private directory in the shared temporary directory, removed with its one file.
class PrivateTempDir {
public:
    PrivateTempDir()
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal. If it fails, the path stays empty, which the caller checks.
        char pattern[] = "/tmp/palisor_lvm_XXXXXX";
        if (::mkdtemp(pattern)) {
            _path = pattern;
        }
    }
    ~PrivateTempDir()
    {
        if (!_path.empty()) {
            ::rmdir(_path.c_str());
        }
    }
    // A copy would remove the same directory a second time, possibly while the other object still
    // uses it.
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;

    const std::string& path() const { return _path; }

private:
    std::string _path;
};

// The whole file, empty when it cannot be read whole or is too large.
std::string readBackupFile(const std::string& path)
{
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        AB_LOG_ERR(kComponent, "ERR: Could not open generated backup file: %s", path.c_str());
        return {};
    }
    std::string content;
    // Zeroed so that after a failed fstat the size check in the else branch sees 0 and does not
    // report a large file.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxMetadataBytes) {
        content.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < content.size()) {
            // A read may deliver less than asked, so the loop goes on from the bytes already done.
            // An interrupted call is repeated; an error or an early end of file stops the loop.
            const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        // Partial metadata is dropped whole, so callers never get a truncated text.
        if (done != content.size()) {
            content.clear();
        }
    } else if (st.st_size > kMaxMetadataBytes) {
        AB_LOG_ERR(kComponent, "ERR: generated backup file %s is larger than %ld bytes", path.c_str(),
                   static_cast<long>(kMaxMetadataBytes));
    }
    ::close(fd);
    return content;
}

void removeBackupFile(const std::string& path)
{
    // A missing file is no error, as the command may have failed before creating it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        AB_LOG_ERR(kComponent, "WARN: Failed to delete temp file %s, errno: %d", path.c_str(), errno);
    }
}

} // namespace

std::string backupMetadataToContent(const std::string& vg_name)
{
    if (vg_name.empty()) {
        return {};
    }
    if (!isLvmName(vg_name)) {
        AB_LOG_ERR(kComponent, "ERR: not a volume group name: %s", vg_name.c_str());
        return {};
    }
    const PrivateTempDir dir;
    if (dir.path().empty()) {
        AB_LOG_ERR(kComponent, "ERR: cannot create a temporary directory, errno: %d", errno);
        return {};
    }
    const std::string path =
        dir.path() + "/palisor_lvm_metadata_" + vg_name + "_" + std::to_string(static_cast<long>(::getpid()));

    // Nothing sets this flag, so it never asks the executor to stop. Declared before the executor,
    // it is also destroyed after it.
    const std::atomic<bool> abort{false};
    agentbackuputils::Executor executor;
    executor.setAbortflag(&abort);
    const agentbackuputils::CmdResult result =
        executor.executeArgv({"vgcfgbackup", "-f", path, vg_name}, 1, 0, false, false);
    // A negative code is treated as a command that could not be run, a positive one as its failure
    // status. Both paths delete the file, which may already exist in part.
    if (result.return_code < 0) {
        AB_LOG_ERR(kComponent, "ERR: popen %s failed", ("vgcfgbackup -f " + path + " " + vg_name).c_str());
        removeBackupFile(path);
        return {};
    }
    if (result.return_code != 0) {
        const std::string output = result.output + result.error_output;
        AB_LOG_ERR(kComponent, "ERR: vgcfgbackup failed (status:%d): %s", result.return_code, output.c_str());
        removeBackupFile(path);
        return {};
    }
    const std::string content = readBackupFile(path);
    removeBackupFile(path);
    return content;
}
