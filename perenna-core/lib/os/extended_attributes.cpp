#include "os/extended_attributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "orvik/encoding.h"
#include "orvik/exception/throw.h"
#include "xattr_side_file.h"

namespace orvik::os {

namespace {

XattrCalls currentCalls{&::setxattr, &::getxattr, &::listxattr, &::removexattr};

constexpr const char* UserNamespace = "user.";
constexpr size_t UserNamespaceLength = 5;

std::string systemName(const std::string& name)
{
    return UserNamespace + name;
}

// ENOSPC: ext4 reports a full attribute block so, not as ERANGE.
bool isRefusedByFileSystem(int err)
{
    return err == EOPNOTSUPP || err == ERANGE || err == ENOSPC;
}

} // namespace

XattrCalls systemXattrCalls()
{
    return XattrCalls{&::setxattr, &::getxattr, &::listxattr, &::removexattr};
}

XattrCalls setXattrCalls(const XattrCalls& calls)
{
    return std::exchange(currentCalls, calls);
}

template <typename Result>
Result ExtendedAttributesManager::_ignoreInterruptIOWrapper(const std::function<Result()>& call)
{
    for (;;) {
        const Result result = call();
        if (!(result == -1 && errno == EINTR)) {
            return result;
        }
    }
}

ExtendedAttributesManager::ExtendedAttributesManager(const Path& path) : _path(path)
{
    if (!_path.exists()) {
        ORVIK_THROW(orvik::exception::FileNotExist,
                    "trying to manipulate the extended attributes of a non-existent file: path=%s", _path.c_str());
    }
}

void ExtendedAttributesManager::setString(const std::string& name, const std::string& value) const
{
    _setRaw(name, value.data(), value.size());
}

void ExtendedAttributesManager::setBytes(const std::string& name, const std::vector<std::byte>& value) const
{
    _setRaw(name, value.data(), value.size());
}

std::pair<std::string, bool> ExtendedAttributesManager::getString(const std::string& name) const
{
    std::string value(MaxValueSize, '\0');
    const int32_t length = _getRaw(name, value.data(), MaxValueSize);
    if (length < 0) {
        return {std::string(), false};
    }
    value.resize(static_cast<size_t>(length));
    return {value, true};
}

std::pair<std::vector<std::byte>, bool> ExtendedAttributesManager::getBytes(const std::string& name) const
{
    std::vector<std::byte> value(MaxValueSize);
    const int32_t length = _getRaw(name, value.data(), MaxValueSize);
    if (length < 0) {
        return {std::vector<std::byte>(), false};
    }
    value.resize(static_cast<size_t>(length));
    return {value, true};
}

std::vector<std::string> ExtendedAttributesManager::listNames() const
{
    std::vector<std::string> names = _listNamesLinux();
    const std::vector<std::string> hidden = _listNamesByHiddenFile();
    names.insert(names.end(), hidden.begin(), hidden.end());
    return names;
}

bool ExtendedAttributesManager::removeName(const std::string& name) const
{
    return _removeNameLinux(name);
}

void ExtendedAttributesManager::_setRaw(const std::string& name, const void* value, size_t size) const
{
    if (name.size() > MaxNameSize || size > MaxValueSize) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid argument name.size()=%zu, size=%zu", name.size(), size);
    }
    if (_setRawLinux(name, value, size)) {
        // An older copy in the side file would come back once the attribute is removed.
        _removeNameByHiddenFile(name);
        return;
    }
    _setRawByHiddenFile(name, value, size);
    // An older attribute of this name would shadow the value just stored in the side file.
    if (currentCalls.remove(_path.c_str(), systemName(name).c_str()) != 0 && errno != ENODATA && errno != EOPNOTSUPP) {
        ORVIK_THROW_ERRNO("error calling removexattr");
    }
}

int32_t ExtendedAttributesManager::_getRaw(const std::string& name, void* value, uint32_t size) const
{
    if (name.size() > MaxNameSize) {
        return -1;
    }
    const int32_t length = _getRawLinux(name, value, size);
    if (length != -1) {
        return length;
    }
    return _getRawByHiddenFile(name, value, size);
}

bool ExtendedAttributesManager::_setRawLinux(const std::string& name, const void* value, size_t size) const
{
    const std::string fullName = systemName(name);
    const int result = _ignoreInterruptIOWrapper<int>(
        [&] { return currentCalls.set(_path.c_str(), fullName.c_str(), value, size, 0); });
    if (result == 0) {
        return true;
    }
    if (isRefusedByFileSystem(errno)) {
        return false;
    }
    ORVIK_THROW_ERRNO("error calling setxattr");
}

int32_t ExtendedAttributesManager::_getRawLinux(const std::string& name, void* value, uint32_t size) const
{
    const std::string fullName = systemName(name);
    const ssize_t length = _ignoreInterruptIOWrapper<ssize_t>(
        [&] { return currentCalls.get(_path.c_str(), fullName.c_str(), value, size); });
    if (length != -1) {
        return static_cast<int32_t>(length);
    }
    if (errno == EOPNOTSUPP || errno == ENODATA) {
        return -1;
    }
    ORVIK_THROW_ERRNO("error calling getxattr");
}

std::vector<std::string> ExtendedAttributesManager::_listNamesLinux() const
{
    std::vector<char> buffer;
    ssize_t length = 0;
    // The list can grow between the size query and the read (ERANGE): ask again.
    for (;;) {
        const ssize_t needed =
            _ignoreInterruptIOWrapper<ssize_t>([&] { return currentCalls.list(_path.c_str(), nullptr, 0); });
        if (needed == -1) {
            if (errno == EOPNOTSUPP) {
                return {};
            }
            ORVIK_THROW_ERRNO("error calling listxattr");
        }
        if (needed == 0) {
            return {};
        }
        buffer.assign(static_cast<size_t>(needed), '\0');
        length = _ignoreInterruptIOWrapper<ssize_t>(
            [&] { return currentCalls.list(_path.c_str(), buffer.data(), buffer.size()); });
        if (length != -1) {
            break;
        }
        if (errno != ERANGE) {
            ORVIK_THROW_ERRNO("error calling listxattr");
        }
    }
    std::vector<std::string> names;
    const char* cursor = buffer.data();
    const char* const end = buffer.data() + length;
    while (cursor < end) {
        const size_t nameLength = strnlen(cursor, static_cast<size_t>(end - cursor));
        const std::string fullName(cursor, nameLength);
        if (fullName.starts_with(UserNamespace)) {
            names.push_back(fullName.substr(UserNamespaceLength));
        }
        cursor += nameLength + 1;
    }
    return names;
}

bool ExtendedAttributesManager::_removeNameLinux(const std::string& name) const
{
    if (currentCalls.remove(_path.c_str(), systemName(name).c_str()) == 0) {
        return true;
    }
    if (errno == ENODATA || errno == EOPNOTSUPP) {
        return _removeNameByHiddenFile(name);
    }
    ORVIK_THROW_ERRNO("error calling removexattr");
}

void ExtendedAttributesManager::_setRawByHiddenFile(const std::string& name, const void* value, size_t size) const
{
    const std::string encoded = toBase64(std::string(static_cast<const char*>(value), size), Base64Mode::STANDARD);
    detail::updateSideFile(_getHiddenFilePath(), _sideFileMode(), [&](Json::Value& root) {
        root[name] = encoded;
        return true;
    });
}

int32_t ExtendedAttributesManager::_getRawByHiddenFile(const std::string& name, void* value, uint32_t size) const
{
    const Json::Value root = detail::loadSideFile(_getHiddenFilePath());
    if (!root.isMember(name)) {
        return -1;
    }
    if (!root[name].isString()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "corrupted extended attributes side file member[%s]: path=%s",
                    name.c_str(), _getHiddenFilePath().c_str());
    }
    const std::string decoded = fromBase64(root[name].asString(), Base64Mode::STANDARD);
    if (decoded.size() > std::min<uint32_t>(size, MaxValueSize)) {
        ORVIK_THROW(orvik::exception::Exception, "corrupted extended attributes, path=%s", _path.c_str());
    }
    std::memcpy(value, decoded.data(), decoded.size());
    return static_cast<int32_t>(decoded.size());
}

std::vector<std::string> ExtendedAttributesManager::_listNamesByHiddenFile() const
{
    return detail::loadSideFile(_getHiddenFilePath()).getMemberNames();
}

bool ExtendedAttributesManager::_removeNameByHiddenFile(const std::string& name) const
{
    const Path sidePath = _getHiddenFilePath();
    if (!sidePath.exists()) {
        return false;
    }
    bool removed = false;
    detail::updateSideFile(sidePath, _sideFileMode(), [&](Json::Value& root) {
        removed = root.removeMember(name, nullptr);
        return removed;
    });
    return removed;
}

mode_t ExtendedAttributesManager::_sideFileMode() const
{
    // Readable by whoever may read the file it describes, and never by more.
    struct stat st {};
    if (::stat(_path.c_str(), &st) != 0) {
        ORVIK_THROW_ERRNO("failed to stat[%s]", _path.c_str());
    }
    return st.st_mode & 0644;
}

Path ExtendedAttributesManager::_getHiddenFilePath() const
{
    return Path(_path.dirname()).join(".orvik_" + _path.basename().str() + ".json");
}

} // namespace orvik::os
