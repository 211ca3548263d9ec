#include "tool-owner.h"

#include <agent-backup-utils/utils/exception.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

namespace KSTUtils {

namespace ex = agentbackuputils::exception;

namespace {

// As the kernel resolves paths.
constexpr int kMaxLinks = 40;

std::deque<std::string> componentsOf(const std::string& path)
{
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    return parts;
}

std::string joined(const std::string& directory, const std::string& name)
{
    return directory == "/" ? "/" + name : directory + "/" + name;
}

std::string parentOf(const std::string& directory)
{
    const size_t slash = directory.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : directory.substr(0, slash);
}

bool writableByOthers(const struct stat& st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A directory that others may write but where only an entry's owner (and the directory's) can rename or remove it.
bool isSharedSticky(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && writableByOthers(st);
}

struct stat examined(const std::string& part, const std::string& tool)
{
    struct stat st {};
    if (::lstat(part.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            throw ex::FileNotExist("binary not exist [%s]", tool.c_str());
        }
        throw ex::InternalError("cannot examine [%s] on the path of [%s]: %s", part.c_str(), tool.c_str(),
                                std::strerror(errno));
    }
    return st;
}

std::string linkTarget(const std::string& link, const std::string& tool)
{
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    if (length < 0) {
        throw ex::InternalError("cannot read the link [%s] on the path of [%s]: %s", link.c_str(), tool.c_str(),
                                std::strerror(errno));
    }
    return std::string(buffer.data(), static_cast<size_t>(length));
}

// Walks the path as the kernel does, judging every directory entry it passes on the way.
class PathWalk {
public:
    explicit PathWalk(const std::string& tool) : _tool(tool), _pending(componentsOf(tool)) { enter("/"); }

    std::optional<ToolOwner> run()
    {
        int links = 0;
        while (!_pending.empty()) {
            const std::string name = _pending.front();
            _pending.pop_front();
            if (name == "..") {
                enter(parentOf(_current));
                continue;
            }
            const std::string part = joined(_current, name);
            const struct stat st = examined(part, _tool);
            // Only the entry's owner or root can change an entry of a sticky directory.
            if (_currentShared && st.st_uid != 0) {
                return ToolOwner{st.st_uid, part};
            }
            if (S_ISLNK(st.st_mode)) {
                if (++links > kMaxLinks) {
                    throw ex::InternalError("too many links on the path of [%s]", _tool.c_str());
                }
                follow(linkTarget(part, _tool));
                continue;
            }
            if (const auto owner = judged(part, st)) {
                return owner;
            }
            if (_pending.empty()) {
                if (!S_ISREG(st.st_mode)) {
                    throw ex::InternalError("[%s] is not a regular file", _tool.c_str());
                }
                return std::nullopt;
            }
            _current = part;
            _currentShared = isSharedSticky(st);
        }
        throw ex::InternalError("[%s] is not a regular file", _tool.c_str());
    }

private:
    void enter(const std::string& directory)
    {
        const struct stat st = examined(directory, _tool);
        if (const auto owner = judged(directory, st)) {
            throw ex::InternalError("refusing to run [%s]: [%s] belongs to uid %u", _tool.c_str(), directory.c_str(),
                                    static_cast<unsigned>(owner->uid));
        }
        _current = directory;
        _currentShared = isSharedSticky(st);
    }

    void follow(const std::string& target)
    {
        std::deque<std::string> parts = componentsOf(target);
        _pending.insert(_pending.begin(), parts.begin(), parts.end());
        if (!target.empty() && target.front() == '/') {
            enter("/");
        }
    }

    // The owner of a part that root does not control; refused when root owns it and others can still change it.
    std::optional<ToolOwner> judged(const std::string& part, const struct stat& st) const
    {
        if (st.st_uid != 0) {
            return ToolOwner{st.st_uid, part};
        }
        if (writableByOthers(st) && !isSharedSticky(st)) {
            throw ex::InternalError("refusing to run [%s] as root: [%s] is writable by group or others", _tool.c_str(),
                                    part.c_str());
        }
        return std::nullopt;
    }

    const std::string _tool;
    std::deque<std::string> _pending;
    std::string _current;
    bool _currentShared = false;
};

} // namespace

std::optional<ToolOwner> toolOwnerForRoot(const std::string& tool)
{
    if (tool.empty() || tool.front() != '/') {
        throw ex::InvalidArgument("tool path is not absolute [%s]", tool.c_str());
    }
    return PathWalk(tool).run();
}

} // namespace KSTUtils
