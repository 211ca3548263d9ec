/*
 * Holds a path as text and answers questions about it, mostly by building a std::filesystem::path
 * for the moment of the call. The lexical operations never touch the disk, so links are not
 * resolved. Only a few methods ask the system, and those report failure by throwing with errno.
 * Text is kept as given; normalize, contain and split are the ones that reduce it to a normal form
 * first.
 */
#include "orvik/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "orvik/exception/throw.h"
#include "orvik/os/unix_io.h"

namespace orvik {

namespace fs = std::filesystem;

namespace {

Path fromLexical(const fs::path& value)
{
    return Path(value.native());
}

// The library keeps a root-only text such as "///" as it is; the normal form has one separator.
fs::path normalForm(const std::string& text)
{
    const fs::path path(text);
    if (path.has_root_directory() && !path.has_relative_path()) {
        return path.root_path();
    }
    return path.lexically_normal();
}

// A normal form that already ends in a separator (the root, or 'a/b/') gets no second one, so
// that a base such as '/' or '/data/' still contains the paths below it.
std::string withTrailingSeparator(std::string text)
{
    if (text.empty() || text.back() != '/') {
        text.push_back('/');
    }
    return text;
}

} // namespace

Path::Path(const std::string& value) : _u8Path(value) {}

Path::Path(const char* value) : _u8Path(value) {}

Path Path::normalize(const std::string& value)
{
    return fromLexical(normalForm(value));
}

Path Path::cwd()
{
    return fromLexical(fs::current_path());
}

Path Path::exePath()
{
    std::array<char, 4096> target{};
    const ssize_t length = ::readlink("/proc/self/exe", target.data(), target.size());
    if (length < 0) {
        ORVIK_THROW_ERRNO("readlink failed");
    }
    // readlink adds no terminating zero, so the returned length decides where the text ends.
    return Path(std::string(target.data(), static_cast<size_t>(length)));
}

std::wstring Path::wstr() const
{
    return fs::path(_u8Path).wstring();
}

std::string Path::posix_str() const
{
    return fs::path(_u8Path).generic_string();
}

bool Path::operator==(const Path& other) const
{
    // Compares element by element without normalizing: 'a//b' equals 'a/b', but 'a/./b' and 'a/b/'
    // do not.
    return fs::path(_u8Path).compare(other._u8Path) == 0;
}

bool Path::operator!=(const Path& other) const
{
    return !(*this == other);
}

bool Path::operator<(const Path& other) const
{
    return fs::path(_u8Path).compare(other._u8Path) < 0;
}

bool Path::isAbsPath() const
{
    return fs::path(_u8Path).has_root_directory();
}

// A trailing slash counts as an empty last element: 'a/b/' has the dirname 'a/b' and an empty
// basename.
Path Path::dirname() const
{
    return fromLexical(fs::path(_u8Path).parent_path());
}

Path Path::basename() const
{
    return fromLexical(fs::path(_u8Path).filename());
}

Path Path::rootPath() const
{
    return fromLexical(fs::path(_u8Path).root_path());
}

Path Path::relative(const Path& basePath) const
{
    // Works on the text alone: '/a/b' relative to '/a/c' is '../b'. Mixing an absolute and a
    // relative path gives an empty result.
    return fromLexical(fs::path(_u8Path).lexically_relative(fs::path(basePath._u8Path)));
}

std::string Path::extension() const
{
    return fs::path(_u8Path).extension().native();
}

bool Path::contain(const Path& basePath) const
{
    // An empty base would become '/' below and so contain every absolute path.
    if (empty() != basePath.empty()) {
        return false;
    }
    const std::string norSelf = withTrailingSeparator(normalForm(_u8Path).native());
    const std::string norBasePath = withTrailingSeparator(normalForm(basePath._u8Path).native());
    // The added separators make the prefix test stop at whole names: '/data/ab/' does not start
    // with '/data/a/'. A path contains itself.
    return norSelf.starts_with(norBasePath);
}

std::vector<Path> Path::split() const
{
    std::vector<Path> elements;
    // '/a//b/../c' yields '/', 'a' and 'c'; the root is an element of its own.
    for (const fs::path& element : normalForm(_u8Path)) {
        elements.push_back(fromLexical(element));
    }
    return elements;
}

bool Path::isContainDoubleDot() const
{
    const fs::path doubleDot("..");
    // Looks at the text before normalization, which would fold 'a/../b' to 'b'. Only a whole
    // element counts, so 'a..b' does not match.
    for (const fs::path& element : fs::path(_u8Path)) {
        if (element == doubleDot) {
            return true;
        }
    }
    return false;
}

Path& Path::join(const Path& other)
{
    fs::path joined(_u8Path);
    // An absolute right side replaces the left: '/a' joined with '/b' is '/b', while 'a' with 'b'
    // is 'a/b'.
    joined /= other._u8Path;
    _u8Path = joined.native();
    return *this;
}

Path& Path::join(const std::string& value)
{
    return join(Path(value));
}

Path& Path::join(const char* value)
{
    return join(Path(value));
}

Path& Path::concat(const Path& other)
{
    return concat(other._u8Path);
}

Path& Path::concat(const std::string& value)
{
    // Plain text append without a separator: 'a' and '.txt' give 'a.txt'.
    _u8Path += value;
    return *this;
}

Path& Path::concat(const char* value)
{
    _u8Path += value;
    return *this;
}

Path& Path::removeExtension()
{
    fs::path path(_u8Path);
    // Drops only the last extension: 'a.tar.gz' becomes 'a.tar', and '.profile' stays whole.
    path.replace_extension();
    _u8Path = path.native();
    return *this;
}

bool Path::exists() const
{
    if (::access(c_str(), F_OK) == 0) {
        return true;
    }
    // access follows links, so a dangling link counts as absent. Other errors throw, such as
    // ENOTDIR for a path below a regular file.
    if (errno == ENOENT) {
        return false;
    }
    ORVIK_THROW_ERRNO("access file failed. path=[%s]", c_str());
}

uint64_t Path::getFileSize() const
{
    struct stat status {};
    // lstat does not follow a link: for one, the size is the length of its target text.
    if (::lstat(c_str(), &status) != 0) {
        ORVIK_THROW_ERRNO("failed to lstat[%s]", c_str());
    }
    return static_cast<uint64_t>(status.st_size);
}

void Path::unlink() const
{
    if (os::unlink(c_str()) != 0) {
        ORVIK_THROW_ERRNO("unlink failed. path=[%s]", c_str());
    }
}

void Path::touch(bool existOK) const
{
    if (!existOK && exists()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "touch file is existed.");
    }
    // Opened for writing only to create the name: nothing is truncated or written.
    const int fd = ::open(c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        // A directory cannot be opened for writing (EISDIR), but its name exists, which is all
        // touch has to ensure.
        if (errno == EISDIR || errno == EINVAL || errno == EPERM) {
            return;
        }
        ORVIK_THROW_ERRNO("open file failed. path=[%s]", c_str());
    }
    ::close(fd);
}

} // namespace orvik
