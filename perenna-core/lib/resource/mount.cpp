#include "resource/mount.h"

#include <mntent.h>

#include <array>

#include "orvik/exception/throw.h"

namespace orvik::resource {

namespace {

constexpr size_t MountEntryBufferSize = 1024;

} // namespace

mntentPtr::mntentPtr(const Path& path) : _file(::setmntent(path.c_str(), "r"))
{
    if (_file == nullptr) {
        ORVIK_THROW_ERRNO("Failed to open mount info file[%s]", path.c_str());
    }
}

mntentPtr::~mntentPtr()
{
    ::endmntent(_file);
}

MountedMap::MountedMap(const Path& path) : _mountInfoPath(path)
{
    update();
}

void MountedMap::update()
{
    const mntentPtr table(_mountInfoPath);
    std::map<Path, unsigned int> mounted;
    mntent entry{};
    std::array<char, MountEntryBufferSize> buffer{};
    while (::getmntent_r(table, &entry, buffer.data(), static_cast<int>(buffer.size())) != nullptr) {
        ++mounted[Path(entry.mnt_dir)];
    }
    _mountedMap = std::move(mounted);
}

bool MountedMap::isMounted(const Path& mountPoint) const
{
    return _mountedMap.contains(mountPoint);
}

unsigned int MountedMap::count(const Path& mountPoint) const
{
    const auto found = _mountedMap.find(mountPoint);
    return found == _mountedMap.end() ? 0 : found->second;
}

} // namespace orvik::resource
