#include "orvik/dir_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/encoding.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt.h"
#include "orvik/os/claim_directory.h"
#include "orvik/os/fixed_name.h"
#include "orvik/plain_name.h"
#include "orvik/random.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/util/sprintf.h"
#include "orvik/utility"

namespace orvik {

namespace {

namespace fs = std::filesystem;

constexpr mode_t ParamDirMode = 0700;
constexpr mode_t ParamFileMode = 0600;

// Gives a directory we just made exactly `mode`, whatever the umask took away.
void setDirectoryMode(const Path& dir, mode_t mode)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ORVIK_THROW_ERRNO("failed to open directory[%s]", dir.c_str());
    }
    const int rc = ::fchmod(fd, mode);
    const int err = errno;
    ::close(fd);
    if (rc != 0) {
        ORVIK_THROW_ERRNO_VALUE(err, "failed to chmod directory[%s]", dir.c_str());
    }
}

bool isTrustedOwner(uid_t uid)
{
    return uid == 0 || uid == ::geteuid();
}

std::string unsafeParamDirText(const Path& root)
{
    return util::sprintf("param base folder[%s] is not safe to use", root.c_str());
}

// Another user could plant or swap parameter files in a directory they own or may write to.
void checkParamDir(const Path& root)
{
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
        ORVIK_THROW_ERRNO("failed to stat param base folder[%s]", root.c_str());
    }
    if (!os::isSafeDirectory(st, 0)) {
        ORVIK_THROW(orvik::exception::NoPerm, "%s", unsafeParamDirText(root).c_str());
    }
}

bool isParamFileName(const Path& path, const Path& root)
{
    return path.dirname() == root && detail::isPlainName(path.basename().str());
}

class UnlinkOnExit {
public:
    explicit UnlinkOnExit(const Path& path) : _path(path) {}
    ~UnlinkOnExit() { ::unlink(_path.c_str()); }
    UnlinkOnExit(const UnlinkOnExit&) = delete;
    UnlinkOnExit& operator=(const UnlinkOnExit&) = delete;

private:
    const Path _path;
};

} // namespace

void rmdir_recursively(const Path& path)
{
    fs::remove_all(path.str());
}

void cpdir_recursively(const Path& pathSrc, const Path& pathDst)
{
    fs::copy(pathSrc.str(), pathDst.str(), fs::copy_options::recursive);
}

void chmod_recursively(const Path& path, mode_t perm, std::function<bool(const Path&)> isIgnorePath)
{
    const fs::perms mode = static_cast<fs::perms>(perm & 07777);
    fs::permissions(path.str(), mode, fs::perm_options::replace);
    if (!fs::is_directory(path.str())) {
        return;
    }
    // Links are followed, so a link back up the tree must not send the walk round in circles.
    std::set<std::pair<dev_t, ino_t>> visited;
    const auto firstVisit = [&visited](const fs::path& dir) {
        struct stat st {};
        return ::stat(dir.c_str(), &st) == 0 && visited.emplace(st.st_dev, st.st_ino).second;
    };
    firstVisit(path.str());
    std::vector<fs::path> dirStack{path.str()};
    while (!dirStack.empty()) {
        const fs::path dir = std::move(dirStack.back());
        dirStack.pop_back();
        for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
            if (isIgnorePath && isIgnorePath(Path(entry.path().string()))) {
                continue;
            }
            if (entry.is_directory() && firstVisit(entry.path())) {
                dirStack.push_back(entry.path());
            }
            fs::permissions(entry.path(), mode, fs::perm_options::replace);
        }
    }
}

Path mkdirRecursive(const Path& baseDir, const Path& relDirPath)
{
    if (!baseDir.isAbsPath()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid path base[%s]", baseDir.c_str());
    }
    Path fullPath(baseDir);
    if (!relDirPath.empty()) {
        fullPath.join(relDirPath);
    }
    std::vector<std::string> missing; // deepest first
    Path existing(fullPath);
    while (existing.length() > baseDir.length()) {
        struct stat st {};
        if (::lstat(existing.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                break;
            }
            ORVIK_THROW(orvik::exception::Exception, "path[%s] exists but not directory", existing.c_str());
        }
        if (errno != ENOENT) {
            ORVIK_THROW_ERRNO("failed to stat[%s]", existing.c_str());
        }
        missing.push_back(existing.basename().str());
        existing = existing.dirname();
    }
    // The mode is set explicitly: the process umask belongs to every thread and stays as it is.
    Path current(existing);
    for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
        current.join(*name);
        if (::mkdir(current.c_str(), DirPerm) == 0) {
            setDirectoryMode(current, DirPerm);
        } else if (errno != EEXIST) {
            ORVIK_THROW_ERRNO("failed to create directory[%s]", current.c_str());
        }
    }
    return fullPath;
}

Path prepareDir(const Path& baseDir, const Path& relFilePath)
{
    if (!baseDir.isAbsPath() || relFilePath.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid path base[%s], file[%s]", baseDir.c_str(),
                    relFilePath.c_str());
    }
    mkdirRecursive(baseDir, relFilePath.dirname());
    return Path(baseDir).join(relFilePath);
}

bool isSamePath(const Path& PathA, const Path& PathB)
{
    return PathA.relative(PathB) == Path(".");
}

uint64_t getFileSize(const Path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        ORVIK_THROW_ERRNO("lstat path [%s] failed", path.c_str());
    }
    return static_cast<uint64_t>(st.st_size);
}

std::string readFile(const Path& filePath)
{
    const ScopedFd fd(filePath, O_RDONLY);
    std::string content(fd.getSize(), '\0');
    content.resize(fd.read(content.data(), content.size())); // a file that shrank meanwhile is not padded
    return content;
}

void writeFile(const Path& filePath, const std::string& content, mode_t mode)
{
    const ScopedFd fd(filePath, O_WRONLY | O_CREAT | O_TRUNC, mode);
    fd.write(content.data(), content.size());
}

std::pair<Path, unsigned int> pushParam(const Json::Value& param)
{
    const std::string text = fmt::to_string(param);
    if (text.size() > MaxParamSize) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "param size too large[%zu]", text.size());
    }
    const Path root = getTmpParamRootPath();
    // Another local user may have taken the name: what they put there is moved aside and the folder made again.
    os::claimDirectoryOrThrow(root, ParamDirMode, 0, "failed to create param base folder",
                              [&](const struct stat&) { return unsafeParamDirText(root); });
    const uint32_t crc = crc32(0, text.data(), text.size());
    const Path path = Path(root).join(util::sprintf("%d_", static_cast<int>(::getpid())) + blobToHex(randomBlob(4)));
    const ScopedFd fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ParamFileMode);
    try {
        fd.write(text.data(), text.size());
    } catch (...) {
        ::unlink(path.c_str()); // nobody holds a reference to a half-written parameter
        throw;
    }
    return {path, crc};
}

Json::Value pullParam(const Path& path, uint32_t crc, bool deleteAfterPull)
{
    const Path root = getTmpParamRootPath();
    if (!isParamFileName(path, root)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid param path[%s]", path.c_str());
    }
    checkParamDir(root);
    const ScopedFd fd(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        ORVIK_THROW_ERRNO("failed to fstat[%s]", path.c_str());
    }
    if (!S_ISREG(st.st_mode) || !isTrustedOwner(st.st_uid)) {
        ORVIK_THROW(orvik::exception::NoPerm, "invalid param path[%s]", path.c_str());
    }
    // Only a file that passed the checks above is ever removed.
    std::optional<UnlinkOnExit> remover;
    if (deleteAfterPull) {
        remover.emplace(path);
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > MaxParamSize) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "param size too large[%lu]", static_cast<unsigned long>(size));
    }
    std::string text(size, '\0');
    fd.read(text.data(), text.size());
    if (crc32(0, text.data(), text.size()) != crc) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "param crc not match");
    }
    return fmt::to_json(text);
}

Json::Value pullParam(const std::string& passByFileParamJsonStr, bool deleteAfterPull)
{
    const Json::Value reference = fmt::to_json(passByFileParamJsonStr);
    const std::string path = fmt::get_str_member(reference, "path");
    const uint64_t crc = fmt::get_uint64_member(reference, "crc");
    return pullParam(Path(path), static_cast<uint32_t>(crc), deleteAfterPull);
}

} // namespace orvik
