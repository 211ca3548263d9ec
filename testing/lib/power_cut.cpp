/*
 * Models what a directory tree would hold after a power cut. The image starts as a full copy in
 * memory; after that a sync refreshes only the one file or directory it was called on, and a full
 * flush captures everything again. Nodes are keyed by device, inode and birth time, and
 * directories refer to their children by key, so names and contents become durable separately. The
 * image can be written out to a directory, whose entries can then replace those of the live tree.
 */
#include "palisor/testing/power_cut.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

namespace palisor::testing {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Owns a descriptor. A negative one throws from the constructor, so the destructor never closes an
// invalid number.
class Fd {
public:
    explicit Fd(int fd, const std::string& what) : _fd(fd)
    {
        if (_fd < 0) {
            fail(what);
        }
    }
    ~Fd() { ::close(_fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }

private:
    const int _fd;
};

std::string procPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// With an empty name and AT_EMPTY_PATH it describes dirFd itself. The birth time is requested
// because an inode number can be reused after a file is deleted.
struct statx statAt(int dirFd, const char* name, int flags)
{
    struct statx st {};
    if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW | flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        fail(std::string("statx ") + name);
    }
    return st;
}

// The fresh open has its own offset, so reading starts at byte 0 and the caller's file position
// does not move.
std::string readAllOf(int fd)
{
    // A descriptor opened for writing only is read through a fresh open of the same file.
    const Fd in(::open(procPath(fd).c_str(), O_RDONLY | O_CLOEXEC), "open " + procPath(fd));
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            fail("read " + procPath(fd));
        }
        if (got == 0) {
            return data;
        }
        data.append(buffer, static_cast<size_t>(got));
    }
}

void writeAll(int fd, const std::string& data)
{
    for (size_t done = 0; done < data.size();) {
        const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
        if (put < 0 && errno != EINTR) {
            fail("write");
        }
        // A short write advances by what was taken: if 6 of 10 bytes go out, the next call sends
        // the remaining 4. An interrupted call adds 0 and is repeated.
        done += put > 0 ? static_cast<size_t>(put) : 0;
    }
}

} // namespace

// The root is made canonical because inside() compares it with the resolved paths that /proc
// reports.
DurableImage::DurableImage(std::string root) : _root(fs::canonical(root).string())
{
    const Fd fd(::open(_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "open " + _root);
    const struct statx st = statAt(fd.get(), "", AT_EMPTY_PATH);
    _rootKey = {makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
    captureTree(fd.get());
}

// Reads one node and returns it with its key, leaving the caller to store it. For a directory it
// records names and child keys but not the contents of child files.
DurableImage::Node DurableImage::capture(int fd, Key& key)
{
    const auto keyOf = [](const struct statx& st) {
        return Key{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
    };
    const struct statx st = statAt(fd, "", AT_EMPTY_PATH);
    key = keyOf(st);
    Node node;
    node.mode = st.stx_mode;
    if (S_ISREG(st.stx_mode)) {
        node.data = readAllOf(fd);
        return node;
    }
    if (!S_ISDIR(st.stx_mode)) {
        return node;
    }
    const int listFd = ::open(procPath(fd).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (dir == nullptr) {
        if (listFd >= 0) {
            ::close(listFd);
        }
        fail("list " + procPath(fd));
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct statx child {};
        if (::statx(::dirfd(dir), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &child) != 0) {
            if (errno == ENOENT) {
                continue; // removed meanwhile (a trash bin is emptied by a process of its own)
            }
            fail("statx " + name);
        }
        const Key childKey = keyOf(child);
        node.entries[name] = childKey;
        // A child already known keeps its last durable state. An unknown one gets its mode and no
        // data: if a new file of 5 bytes is written and only its directory is synced, the image
        // holds an empty file.
        if (!_nodes.contains(childKey)) {
            Node fresh;
            fresh.mode = child.stx_mode;
            if (S_ISLNK(child.stx_mode)) {
                // A link's target is written with its name.
                fresh.data = fs::read_symlink(procPath(::dirfd(dir)) + "/" + name).string();
            }
            _nodes.emplace(childKey, std::move(fresh));
        }
    }
    return node;
}

// Captures a directory and everything below it. The lookup of each child's mode cannot miss, since
// capture() has just added every child it listed.
void DurableImage::captureTree(int dirFd)
{
    Key key;
    Node node = capture(dirFd, key);
    for (auto entry = node.entries.begin(); entry != node.entries.end();) {
        const auto& [name, childKey] = *entry;
        const mode_t mode = _nodes.at(childKey).mode;
        if (!S_ISDIR(mode) && !S_ISREG(mode)) {
            ++entry;
            continue;
        }
        // The name may have changed since it was listed: O_NOFOLLOW refuses a link put in its
        // place, and O_NONBLOCK keeps the open from hanging on a FIFO.
        const int opened = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (opened < 0 && errno == ENOENT) {
            entry = node.entries.erase(entry);
            continue;
        }
        const Fd child(opened, "open " + name);
        if (S_ISDIR(mode)) {
            captureTree(child.get());
        } else {
            Key fileKey;
            Node file = capture(child.get(), fileKey);
            _nodes[fileKey] = std::move(file);
        }
        ++entry;
    }
    // Stored only after the loop, so names that vanished before they could be opened are already
    // dropped.
    _nodes[key] = std::move(node);
}

bool DurableImage::inside(int fd) const
{
    std::error_code error;
    const std::string path = fs::read_symlink(procPath(fd), error).string();
    // The added slash keeps siblings out: with root /a/b, the path /a/b/c is inside but /a/bc is
    // not.
    return !error && (path == _root || path.starts_with(_root + "/"));
}

// Syncing a file saves its content and mode, not its name. A new file appears in the written image
// only once a directory naming it has been captured as well.
void DurableImage::synced(int fd)
{
    if (!inside(fd)) {
        return;
    }
    Key key;
    Node node = capture(fd, key);
    _nodes[key] = std::move(node);
}

void DurableImage::flushedAll()
{
    const Fd fd(::open(_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "open " + _root);
    captureTree(fd.get());
}

// Writes the entries below the root into out, which must already exist and keeps its own mode. The
// map of written files is shared by the whole walk, so hard links between different directories
// are restored.
void DurableImage::materialize(const std::string& out) const
{
    std::map<Key, std::string> written;
    for (const auto& [name, key] : _nodes.at(_rootKey).entries) {
        writeNode(key, out + "/" + name, written);
    }
}

void DurableImage::writeNode(const Key& key, const std::string& path, std::map<Key, std::string>& written) const
{
    const Node& node = _nodes.at(key);
    const mode_t permissions = node.mode & 07777;
    if (S_ISDIR(node.mode)) {
        // Created with full owner access and given its real mode after its children, since a
        // directory without write permission could refuse them.
        if (::mkdir(path.c_str(), 0700) != 0) {
            fail("mkdir " + path);
        }
        for (const auto& [name, childKey] : node.entries) {
            writeNode(childKey, path + "/" + name, written);
        }
        if (::chmod(path.c_str(), permissions) != 0) {
            fail("chmod " + path);
        }
    } else if (S_ISLNK(node.mode)) {
        if (::symlink(node.data.c_str(), path.c_str()) != 0) {
            fail("symlink " + path);
        }
    } else if (S_ISREG(node.mode)) {
        // A key met again is a further name of the same file, so it is linked to the first path
        // written.
        if (const auto first = written.find(key); first != written.end()) {
            if (::link(first->second.c_str(), path.c_str()) != 0) {
                fail("link " + path);
            }
            return;
        }
        const Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600), "create " + path);
        writeAll(fd.get(), node.data);
        // Set explicitly because the mode given to open is reduced by the umask. The mask above
        // turns 0100644 into 0644.
        if (::fchmod(fd.get(), permissions) != 0) {
            fail("chmod " + path);
        }
        written.emplace(key, path);
    }
}

// Empties root but keeps the directory itself, then moves the entries of image into it. Both must
// be on one file system, because rename cannot cross to another.
void replaceTree(const std::string& root, const std::string& image)
{
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        // A name that vanishes meanwhile (a trash bin emptied by its own process) is no failure.
        std::error_code error;
        // remove_all reports failure as the largest uintmax_t. If something vanished during the
        // removal it is started again, because the rest of the tree may still be there.
        while (fs::remove_all(entry.path(), error) == static_cast<std::uintmax_t>(-1) &&
               error == std::errc::no_such_file_or_directory) {
        }
        if (error && error != std::errc::no_such_file_or_directory) {
            throw fs::filesystem_error("cannot remove", entry.path(), error);
        }
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(image)) {
        fs::rename(entry.path(), fs::path(root) / entry.path().filename());
    }
}

} // namespace palisor::testing
