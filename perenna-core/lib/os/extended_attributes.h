// Small named binary values kept beside a file: "user." extended attributes where the file
// system takes them, otherwise members of the hidden JSON side file ".orvik_<name>.json", which is
// readable by no more users than the file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "orvik/path.h"

namespace orvik::os {

// The extended-attribute system calls the manager makes, replaceable so that tests can make a
// file system refuse what a real one refuses (EOPNOTSUPP, ERANGE, ENOSPC). Replace them before
// other threads use a manager.
struct XattrCalls {
    int (*set)(const char* path, const char* name, const void* value, size_t size, int flags);
    ssize_t (*get)(const char* path, const char* name, void* value, size_t size);
    ssize_t (*list)(const char* path, char* list, size_t size);
    int (*remove)(const char* path, const char* name);
};

XattrCalls systemXattrCalls();
// Returns the calls in use before.
XattrCalls setXattrCalls(const XattrCalls& calls);

class ExtendedAttributesManager {
public:
    // Both limits are inclusive.
    static constexpr uint32_t MaxNameSize = 127;
    static constexpr uint32_t MaxValueSize = 1000;

    // The file must exist.
    explicit ExtendedAttributesManager(const Path& path);

    void setString(const std::string& name, const std::string& value) const;
    void setBytes(const std::string& name, const std::vector<std::byte>& value) const;
    // (value, true) when found, (empty, false) when not.
    std::pair<std::string, bool> getString(const std::string& name) const;
    std::pair<std::vector<std::byte>, bool> getBytes(const std::string& name) const;
    // Extended attributes first, then the side file's members.
    std::vector<std::string> listNames() const;
    bool removeName(const std::string& name) const;

private:
    void _setRaw(const std::string& name, const void* value, size_t size) const;
    // The value's length, or -1 when not found.
    int32_t _getRaw(const std::string& name, void* value, uint32_t size) const;

    // False when the file system refuses the attribute; the caller then uses the side file.
    bool _setRawLinux(const std::string& name, const void* value, size_t size) const;
    // -1 when the attribute is absent or the file system has none.
    int32_t _getRawLinux(const std::string& name, void* value, uint32_t size) const;
    std::vector<std::string> _listNamesLinux() const;
    bool _removeNameLinux(const std::string& name) const;

    void _setRawByHiddenFile(const std::string& name, const void* value, size_t size) const;
    int32_t _getRawByHiddenFile(const std::string& name, void* value, uint32_t size) const;
    std::vector<std::string> _listNamesByHiddenFile() const;
    bool _removeNameByHiddenFile(const std::string& name) const;
    Path _getHiddenFilePath() const;
    // The side file's mode: that of the file, without any write or execute bit but the owner's write.
    mode_t _sideFileMode() const;

    template <typename Result> static Result _ignoreInterruptIOWrapper(const std::function<Result()>& call);

    const Path _path;
};

} // namespace orvik::os
