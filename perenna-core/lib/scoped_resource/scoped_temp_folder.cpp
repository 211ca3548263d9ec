#include "orvik/scoped_resource/scoped_temp_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "orvik/dir_util.h"
#include "orvik/exception/handle_exception.h"
#include "orvik/exception/throw.h"
#include "orvik/utility"

namespace orvik {

namespace {

constexpr const char* UniqueSuffix = "XXXXXX";
constexpr const char* DefaultDirectory = "/tmp";
constexpr const char* DefaultNameTemplate = "scoped_temp_folder.XXXXXX";
constexpr mode_t FolderMode = 0700;

Path nameTemplate(const Path& path)
{
    if (path.empty()) {
        return ScopedTempFolder::getDefaultTempName();
    }
    if (path.str().ends_with(UniqueSuffix)) {
        return path;
    }
    return Path(path).concat(".").concat(UniqueSuffix);
}

} // namespace

ScopedTempFolder::ScopedTempFolder(const Path& path)
{
    create(path);
}

ScopedTempFolder::~ScopedTempFolder()
{
    try {
        unlink();
    } catch (...) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "~ScopedTempFolder");
    }
}

Path ScopedTempFolder::getDefaultTempName()
{
    return Path(DefaultDirectory).join(DefaultNameTemplate);
}

ScopedTempFolder ScopedTempFolder::createDataVolumeScopedTempFolder(const Path& path)
{
    const Path tmpDir = getDataVolumeTmpPath();
    if (!tmpDir.exists()) {
        mkdirRecursive(getDataVolumeRootPath(), tmpDir.relative(getDataVolumeRootPath()));
    }
    return ScopedTempFolder(Path(tmpDir).join(path));
}

void ScopedTempFolder::create(const Path& path)
{
    unlink();
    const Path pattern = nameTemplate(path);
    const std::unique_ptr<char, decltype(&::free)> name(::strdup(pattern.c_str()), &::free);
    if (!name) {
        ORVIK_THROW_ERRNO("failed to get strdup[%s]", pattern.c_str());
    }
    if (::mkdtemp(name.get()) == nullptr) {
        ORVIK_THROW_ERRNO("failed to mkdtemp[%s]", pattern.c_str());
    }
    if (::chmod(name.get(), FolderMode) != 0) {
        const int err = errno;
        ::rmdir(name.get());
        ORVIK_THROW_ERRNO_VALUE(err, "failed to chmod[%s]", name.get());
    }
    _path = Path(name.get());
}

void ScopedTempFolder::unlink()
{
    if (isValid()) {
        rmdir_recursively(_path);
        _path.clear();
    }
}

Path ScopedTempFolder::preserve()
{
    if (!isValid()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid temp folder");
    }
    return std::exchange(_path, Path());
}

void ScopedTempFolder::rename(const Path& target)
{
    if (!isValid()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid temp folder");
    }
    if (target == _path) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "rename to the same path[%s]", _path.c_str());
    }
    if (::rename(_path.c_str(), target.c_str()) != 0) {
        ORVIK_THROW_ERRNO("failed to rename[%s -> %s]", _path.c_str(), target.c_str());
    }
    _path.clear();
}

} // namespace orvik
