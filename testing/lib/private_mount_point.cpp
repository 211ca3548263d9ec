#include "private_mount_point.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace palisor::testing {

namespace {

constexpr mode_t kNewDirectoryMode = 0755;

// The product's fixed names in /tmp, from testing/product-tmp-names.
std::set<std::filesystem::path> productTmpNames()
{
    std::set<std::filesystem::path> names;
    std::istringstream list(PALISOR_PRODUCT_TMP_NAMES);
    for (std::string name; list >> name;) {
        names.insert(name);
    }
    return names;
}

const std::set<std::filesystem::path> kProductTmpNames = productTmpNames();

class Fd {
public:
    explicit Fd(int fd) : _fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    int get() const { return _fd; }
    std::string procPath() const { return "/proc/self/fd/" + std::to_string(_fd); }

private:
    int _fd;
};

struct Entry {
    std::string name;
    mode_t mode;
};

// The names below `directory` with their kinds; an entry that vanished while being read is left out.
bool listEntries(const Fd& directory, std::vector<Entry>& entries)
{
    const int fd = ::openat(directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* stream = fd < 0 ? nullptr : ::fdopendir(fd);
    if (stream == nullptr) {
        ADD_FAILURE() << "read directory: " << std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        struct stat st {};
        if (name == "." || name == ".." || ::fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        entries.push_back({name, st.st_mode});
    }
    ::closedir(stream);
    return true;
}

// Puts `entry` of `original` into the copy at the same name: a link as a link, anything else bound over a
// placeholder of its kind.
bool placeEntry(const Fd& original, const Fd& copy, const Entry& entry)
{
    const char* name = entry.name.c_str();
    if (S_ISLNK(entry.mode)) {
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(original.get(), name, target, sizeof target - 1);
        if (length < 0) {
            return errno == ENOENT;
        }
        target[length] = '\0';
        return ::symlinkat(target, copy.get(), name) == 0;
    }
    if (S_ISDIR(entry.mode)) {
        if (::mkdirat(copy.get(), name, kNewDirectoryMode) != 0) {
            return false;
        }
    } else {
        const int placeholder = ::openat(copy.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (placeholder < 0) {
            return false;
        }
        ::close(placeholder);
    }
    const std::string source = original.procPath() + "/" + entry.name;
    const std::string target = copy.procPath() + "/" + entry.name;
    return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 || errno == ENOENT;
}

// A detached tmpfs with the mode of the directory it will cover.
int newTmpfs(mode_t mode)
{
    const int context = ::fsopen("tmpfs", FSOPEN_CLOEXEC);
    if (context < 0) {
        return -1;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    int mounted = -1;
    if (::fsconfig(context, FSCONFIG_SET_STRING, "mode", text, 0) == 0 &&
        ::fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0) {
        mounted = ::fsmount(context, FSMOUNT_CLOEXEC, 0);
    }
    const int error = errno;
    ::close(context);
    errno = error;
    return mounted;
}

// The process goes on in `root`, at the working directory it had.
bool enterRoot(const Fd& root)
{
    const std::filesystem::path workingDirectory = std::filesystem::current_path();
    if (::fchdir(root.get()) != 0 || ::chroot(".") != 0) {
        ADD_FAILURE() << "enter the private root: " << std::strerror(errno);
        return false;
    }
    if (::chdir(workingDirectory.c_str()) != 0) {
        ADD_FAILURE() << "chdir " << workingDirectory << ": " << std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

bool isProductTmpName(const std::string& path)
{
    return kProductTmpNames.contains(std::filesystem::path(path).lexically_normal());
}

bool PrivateMountPoints::coverWithPrivateCopy(const std::string& directory)
{
    const Fd original(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    std::vector<Entry> entries;
    if (original.get() < 0 || ::fstat(original.get(), &st) != 0) {
        ADD_FAILURE() << "open " << directory << ": " << std::strerror(errno);
        return false;
    }
    if (!listEntries(original, entries)) {
        return false;
    }
    const Fd copy(newTmpfs(st.st_mode));
    if (copy.get() < 0 || ::move_mount(copy.get(), "", AT_FDCWD, directory.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
        ADD_FAILURE() << "mount a private copy over " << directory << ": " << std::strerror(errno);
        return false;
    }
    for (const Entry& entry : entries) {
        // A private copy of /tmp starts without the product's names, as /tmp does after a restart: what a test
        // without a private /tmp or an agent of this machine left there is no test's, and bound back it would be a
        // mount point, which the product never uses, over the machine's own entry.
        if (isProductTmpName(directory + "/" + entry.name)) {
            continue;
        }
        if (!placeEntry(original, copy, entry)) {
            ADD_FAILURE() << "put " << directory << "/" << entry.name << " back: " << std::strerror(errno);
            return false;
        }
    }
    struct stat copied {};
    if (::fstat(copy.get(), &copied) != 0) {
        ADD_FAILURE() << "stat the copy of " << directory << ": " << std::strerror(errno);
        return false;
    }
    adopt(copied.st_dev);
    // Path lookups start at the process's root, which a mount over "/" does not replace.
    return directory != "/" || enterRoot(copy);
}

bool PrivateMountPoints::make(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path target = std::filesystem::weakly_canonical(path, error);
    if (error) {
        ADD_FAILURE() << "resolve " << path << ": " << error.message();
        return false;
    }
    std::filesystem::path ancestor = target.parent_path();
    struct stat st {};
    while (::lstat(ancestor.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            ADD_FAILURE() << "lstat " << ancestor << ": " << std::strerror(errno);
            return false;
        }
        ancestor = ancestor.parent_path();
    }
    if (!S_ISDIR(st.st_mode)) {
        ADD_FAILURE() << ancestor << " is not a directory";
        return false;
    }
    if (!_privateDevices.contains(st.st_dev) && !coverWithPrivateCopy(ancestor)) {
        return false;
    }
    std::filesystem::create_directories(target, error);
    if (error || ::chmod(target.c_str(), kNewDirectoryMode) != 0) {
        ADD_FAILURE() << "make " << target << ": " << (error ? error.message() : std::strerror(errno));
        return false;
    }
    return true;
}

bool PrivateMountPoints::makeFresh(const std::string& path, mode_t mode)
{
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        ADD_FAILURE() << "stat " << folder << ": " << std::strerror(errno);
        return false;
    }
    if (!_privateDevices.contains(st.st_dev) && !coverWithPrivateCopy(folder)) {
        return false;
    }
    if (::mkdir(path.c_str(), mode) != 0 || ::chmod(path.c_str(), mode) != 0) {
        ADD_FAILURE() << "make " << path << ": " << std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace palisor::testing
