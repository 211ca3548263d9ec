#include "orvik/scoped_resource/scoped_temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "orvik/exception/throw.h"

namespace orvik {

namespace {

constexpr const char* kUniqueSuffix = "XXXXXX";
constexpr const char* kDefaultDirectory = "/tmp";
constexpr const char* kDefaultNameTemplate = "scoped_temp_file.XXXXXX";

Path nameTemplate(const Path& path)
{
    if (path.empty()) {
        return Path(kDefaultDirectory).join(kDefaultNameTemplate);
    }
    if (path.str().ends_with(kUniqueSuffix)) {
        return path;
    }
    return Path(path).concat(".").concat(kUniqueSuffix);
}

} // namespace

ScopedTempFile::ScopedTempFile(const Path& path, bool closeFirst)
{
    const Path pattern = nameTemplate(path);
    const std::unique_ptr<char, decltype(&::free)> name(::strdup(pattern.c_str()), &::free);
    if (!name) {
        ORVIK_THROW_ERRNO("failed to get strdup[%s]", pattern.c_str());
    }
    // Close-on-exec so that the descriptor does not leak into child processes.
    const int fd = ::mkostemp(name.get(), O_CLOEXEC);
    if (fd < 0) {
        ORVIK_THROW_ERRNO("Can not mkstemp [%s]", pattern.c_str());
    }
    if (closeFirst) {
        ::close(fd);
    } else {
        _fd = fd;
    }
    _path = Path(name.get());
}

ScopedTempFile::~ScopedTempFile()
{
    close();
    unlink();
}

void ScopedTempFile::close() noexcept
{
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

void ScopedTempFile::unlink() noexcept
{
    if (isValid()) {
        ::unlink(_path.c_str());
        _path.clear();
    }
}

Path ScopedTempFile::preserve()
{
    if (!isValid()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid temp file");
    }
    Path kept = std::exchange(_path, Path());
    close();
    return kept;
}

void ScopedTempFile::rename(const Path& target)
{
    if (!isValid()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid temp file");
    }
    if (target == _path) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "rename to the same path[%s]", _path.c_str());
    }
    if (::rename(_path.c_str(), target.c_str()) != 0) {
        ORVIK_THROW_ERRNO("failed to rename[%s -> %s]", _path.c_str(), target.c_str());
    }
    _path.clear();
    close();
}

} // namespace orvik
