#include <kst-utils/cmd-runner.h>
#include <kst-utils/file-utils.h>
#include <kst-utils/platform/linux/utils.h>
#include <kst-utils/strings.h>
#include <kst-utils/utils.h>

#include <agent-backup-utils/utils/config.h>
#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <orvik/utility>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace KSTUtils {

namespace ex = agentbackuputils::exception;
namespace fs = std::filesystem;

namespace {

constexpr int kRootGroupsCapacity = 128;
constexpr size_t kExePathBufferSize = 4096;
constexpr mode_t kOracleFileMode = 0750;
constexpr int kScanOutputTimeout = 120;

// Thread-safe lookups: the C library's plain forms share one static result. `buffer` holds the entry's strings.
template <typename Entry, typename Key>
std::optional<Entry> lookUp(int (*lookup)(Key, Entry*, char*, size_t, Entry**), Key key, std::vector<char>& buffer)
{
    buffer.resize(16384);
    Entry entry{};
    Entry* found = nullptr;
    while (lookup(key, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    return found ? std::optional<Entry>(entry) : std::nullopt;
}

std::optional<passwd> userNamed(const std::string& name, std::vector<char>& buffer)
{
    return lookUp(::getpwnam_r, name.c_str(), buffer);
}

std::optional<std::string> userNameOf(uid_t uid)
{
    std::vector<char> buffer;
    const std::optional<passwd> entry = lookUp(::getpwuid_r, uid, buffer);
    return entry ? std::optional<std::string>(entry->pw_name) : std::nullopt;
}

std::optional<uid_t> uidOf(const std::string& name)
{
    std::vector<char> buffer;
    const std::optional<passwd> entry = userNamed(name, buffer);
    return entry ? std::optional<uid_t>(entry->pw_uid) : std::nullopt;
}

std::optional<std::string> groupNameOf(gid_t gid)
{
    std::vector<char> buffer;
    const std::optional<group> entry = lookUp(::getgrgid_r, gid, buffer);
    return entry ? std::optional<std::string>(entry->gr_name) : std::nullopt;
}

std::optional<gid_t> gidOf(const std::string& name)
{
    std::vector<char> buffer;
    const std::optional<group> entry = lookUp(::getgrnam_r, name.c_str(), buffer);
    return entry ? std::optional<gid_t>(entry->gr_gid) : std::nullopt;
}

// Owner and mode changed through a descriptor of the regular file itself: a symbolic link at `path` is refused,
// never followed. `subject` names the request in the messages.
void applyOwnership(const std::string& path, const FileOwnership& ownership, const std::string& subject)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw ex::InternalError("failed to chown, [%s], error: [%s]", subject.c_str(), std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw ex::InternalError("failed to chown, [%s], error: [%s]", subject.c_str(), "not a regular file");
    }
    if (::fchown(fd, ownership.uid, ownership.gid) != 0) {
        const int error = errno;
        ::close(fd);
        throw ex::InternalError("failed to chown, [%s], error: [%s]", subject.c_str(), std::strerror(error));
    }
    if (::fchmod(fd, ownership.mode) != 0) {
        const int error = errno;
        ::close(fd);
        throw ex::InternalError("failed to chmod, [%s], error: [%s]", subject.c_str(), std::strerror(error));
    }
    ::close(fd);
}

FileOwnership ownershipOfMeta(const std::string& meta)
{
    const std::vector<std::string> fields = split(meta, ":");
    if (fields.size() < 3) {
        throw ex::InvalidArgument("meta string is invalied, [%s]", meta.c_str());
    }
    const mode_t mode = static_cast<mode_t>(std::stoi(fields[2]));
    const std::optional<uid_t> uid = uidOf(fields[0]);
    const std::optional<gid_t> gid = gidOf(fields[1]);
    if (!uid || !gid) {
        throw ex::InternalError("Invalid user or group, [%s]", meta.c_str());
    }
    return {*uid, *gid, static_cast<mode_t>(mode & 07777)};
}

} // namespace

void sleep(int milliseconds)
{
    if (milliseconds > 0) {
        orvik::msleep(milliseconds);
    }
}

void SetRootGroups()
{
    std::vector<char> buffer;
    const std::optional<passwd> root = userNamed("root", buffer);
    if (!root) {
        AB_LOG_ERR("default_component", "can not get root user passwd");
        return;
    }
    gid_t groups[kRootGroupsCapacity];
    int count = kRootGroupsCapacity;
    if (::getgrouplist(root->pw_name, root->pw_gid, groups, &count) < 0) {
        AB_LOG_ERR("default_component", "getgrouplist failed for user %s, error: %s", root->pw_name,
                   std::strerror(errno));
        return;
    }
    if (::setgroups(static_cast<size_t>(count), groups) < 0) {
        AB_LOG_ERR("default_component", "setgroups failed for user %s, error: %s", root->pw_name, std::strerror(errno));
    }
}

void changeProcessUser(const std::string& user)
{
    std::vector<char> buffer;
    const std::optional<passwd> entry = userNamed(user, buffer);
    if (!entry) {
        throw ex::InternalError("can not get user passwd");
    }
    // The user's own groups first, then the gid: once the uid is dropped neither can be changed.
    if (::initgroups(entry->pw_name, entry->pw_gid) != 0 || ::setgid(entry->pw_gid) != 0) {
        throw ex::InternalError("can not set gid");
    }
    if (::setuid(entry->pw_uid) != 0) {
        throw ex::InternalError("can not set uid");
    }
    if (entry->pw_uid != 0 && ::setuid(0) == 0) {
        throw ex::InternalError("can not set uid");
    }
}

std::string getExePath()
{
    char buffer[kExePathBufferSize];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length < 0) {
        throw ex::InternalError("readlink failed");
    }
    return std::string(buffer, static_cast<size_t>(length));
}

std::string getInventoryPrefix(const std::string& path)
{
    if (path.empty()) {
        return "";
    }
    agentbackuputils::Config pointer;
    pointer.read(path);
    for (const auto& [key, value] : pointer) {
        if (key == "inventory_loc") {
            return value + "/";
        }
    }
    return "";
}

std::string getPWDFilePath()
{
    const std::string home = agentbackuputils::process::getEnv("ORACLE_HOME", "");
    const std::string sid = agentbackuputils::process::getEnv("ORACLE_SID", "");
    return (fs::path(home) / "dbs" / ("orapw" + sid)).string();
}

std::string getFileMeta(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        AB_LOG_ERR("default_component", "stat file failed, [%s]", path.c_str());
        return "";
    }
    return userNameOf(st.st_uid).value_or("") + ":" + groupNameOf(st.st_gid).value_or("") + ":" +
           std::to_string(static_cast<unsigned>(st.st_mode));
}

void setFileMeta(const std::string& path, const std::string& meta)
{
    applyOwnership(path, ownershipOfMeta(meta), meta);
}

void modifyOracleFileMeta(const fs::path& file)
{
    if (std::get<0>(isASMPath(file))) {
        return;
    }
    const std::string home = agentbackuputils::process::getEnv("ORACLE_HOME", "");
    struct stat st {};
    if (::stat(home.c_str(), &st) != 0) {
        throw ex::InvalidArgument("stat file failed,, [%s]", home.c_str());
    }
    if (!userNameOf(st.st_uid) || !groupNameOf(st.st_gid)) {
        throw ex::InternalError("Invalid user or group, [%s]", home.c_str());
    }
    applyOwnership(file.string(), {st.st_uid, st.st_gid, kOracleFileMode}, file.string());
}

std::tuple<std::string, std::string> getMountAndRelativePath(const fs::path& path)
{
    const std::string text = path.string();
    struct stat target {};
    if (::stat(text.c_str(), &target) != 0) {
        throw ex::InternalError("Failed to stat path: [%s]", text.c_str());
    }
    std::ifstream mounts("/proc/mounts");
    if (!mounts) {
        throw ex::InternalError("failed to open /pro/mounts, [%s]", std::strerror(errno));
    }
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string device;
        std::string directory;
        std::string type;
        if (!(fields >> device >> directory >> type)) {
            continue;
        }
        struct stat mounted {};
        if (::stat(directory.c_str(), &mounted) != 0 || mounted.st_dev != target.st_dev ||
            text.compare(0, directory.size(), directory) != 0) {
            continue;
        }
        std::string relative = text.substr(directory.size());
        if (!relative.empty() && relative[0] == '/') {
            relative.erase(0, 1);
        }
        return {directory, relative};
    }
    throw ex::InternalError("failed to found mount point, [%s]", text.c_str());
}

void ASMScan()
{
    Command scan({"/usr/sbin/oracleasm", "scandisks"});
    scan.execute();
    const std::string output = scan.parseOutput(kScanOutputTimeout);
    AB_LOG_INFO("default_component", "scandisks output: [%s]", output.c_str());
}

std::string getASMString(const std::string& volume)
{
    return volume;
}

void copy_file_with_preserve(const std::string& src, const std::string& dst)
{
    const std::string meta = getFileMeta(src);
    std::ifstream in(src, std::ios::binary);
    if (!in) {
        throw ex::InternalError("Could not open file: %s for reading.", src.c_str());
    }
    std::optional<FileOwnership> ownership;
    if (!meta.empty()) {
        ownership = ownershipOfMeta(meta);
    }
    replaceFile(dst, ownership.value_or(FileOwnership{::geteuid(), ::getegid(), 0600}), [&](int fd) {
        char buffer[65536];
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
            writeAll(fd, buffer, static_cast<size_t>(in.gcount()), dst);
        }
        if (in.bad()) {
            throw ex::InternalError("Could not open file: %s for reading.", src.c_str());
        }
    });
    if (meta.empty()) {
        throw ex::InvalidArgument("meta string is invalied, [%s]", meta.c_str());
    }
}

} // namespace KSTUtils
