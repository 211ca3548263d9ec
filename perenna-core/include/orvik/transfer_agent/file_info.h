// The record of one remote file or directory.
#pragma once

#include <time.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "orvik/path.h"

namespace orvik {

class FileInfo {
public:
    enum FileInfoType { NOTYPE = 0, REGULAR = 1, DIRECTORY = 2 };

    FileInfo() : FileInfo(Path()) {}
    explicit FileInfo(const Path& rpath) : _rpath(rpath) {}

    void setRpath(const Path& rpath) { _rpath = rpath; }
    void setSize(int64_t size) { _size = static_cast<uint64_t>(size); }
    void setMtime(time_t mtime) { _mtime = mtime; }
    // Local time in `format` (std::get_time); InvalidArgument for unparsable text. The time stays
    // unchanged on any failure.
    void setMtime(const std::string& text, const std::string& format);
    void setETag(const std::string& etag) { _etag = etag; }
    void setVersionId(const std::string& versionId) { _versionId = versionId; }
    void setMetadata(const std::map<std::string, std::string>& metadata) { _metadata = metadata; }
    void setRegType() { _type = REGULAR; }
    void setDirType() { _type = DIRECTORY; }
    // Back to the fresh state; the path stays.
    void clear();

    const Path& getRpath() const { return _rpath; }
    FileInfoType getType() const { return _type; }
    std::optional<uint64_t> getSize() const { return _size; }
    std::optional<time_t> getMtime() const { return _mtime; }
    std::optional<std::string> getETag() const { return _etag; }
    std::optional<std::string> getVersionId() const { return _versionId; }
    const std::map<std::string, std::string>& getMetadata() const { return _metadata; }

    bool isUnknowType() const { return _type == NOTYPE; }
    bool isRegType() const { return _type == REGULAR; }
    bool isDirType() const { return _type == DIRECTORY; }

    static std::string _toString(FileInfoType type);

private:
    Path _rpath;
    FileInfoType _type = NOTYPE;
    std::optional<uint64_t> _size;
    std::optional<time_t> _mtime;
    std::optional<std::string> _etag;
    std::optional<std::string> _versionId;
    std::map<std::string, std::string> _metadata;
};

// One line: type, local time, size, path and entity tag separated by TABs ("nullopt" for absent).
std::ostream& operator<<(std::ostream& out, const FileInfo& info);

} // namespace orvik
