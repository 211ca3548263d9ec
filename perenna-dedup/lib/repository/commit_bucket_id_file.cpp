#include "zelmdedup-engine/repository/commit_bucket_id_file.h"

#include <fcntl.h>
#include <sys/types.h>

#include <json/value.h>

#include <string>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/util/file_util.h"

namespace DedupEngine {

namespace {

// The committed state of backed-up data.
constexpr mode_t CommitBucketIdFileMode = 0600;

} // namespace

CommitBucketIdFileHeader::CommitBucketIdFileHeader() : RepoJsonFileHeader(_CommitBucketIdFileMagic, 0, 0) {}

CommitBucketIdFileHeader::CommitBucketIdFileHeader(const orvik::ScopedIo& file, OpenAction action)
    : RepoJsonFileHeader(file, _CommitBucketIdFileMagic, CommitBucketIdFileVersion(), action)
{}

CommitBucketIdFile::CommitBucketIdFile(const orvik::Path& dirPath) : _filePath(orvik::Path(dirPath).join(FileName)) {}

void CommitBucketIdFile::save(const CommitIDArray& commitBucketIdArray) const
{
    Json::Value array(Json::arrayValue);
    for (const uint64_t id : commitBucketIdArray) {
        array.append(Json::UInt64(id));
    }
    const std::string text = orvik::fmt::to_string(array);
    CommitBucketIdFileHeader header;
    header.setData(text);
    const char* image = header.output();
    renameWrite(
        _filePath, O_WRONLY | O_CREAT | O_TRUNC,
        [&](orvik::ScopedFd& file) {
            file.write(image, IndexHeader::LENGTH);
            file.write(text.data(), text.size());
        },
        CommitBucketIdFileMode);
}

CommitIDArray CommitBucketIdFile::load() const
{
    const orvik::ScopedFd file(_filePath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const CommitBucketIdFileHeader header(file, OpenAction::Read);
    const uint64_t dataSize = header.getDataSize();
    if (dataSize == 0) {
        ORVIK_THROW(orvik::exception::InvalidDataStructure, "Empty data");
    }
    // The stored length is checked against the file before anything is allocated from it.
    const uint64_t available = file.getSize() - IndexHeader::LENGTH;
    if (dataSize > available) {
        ORVIK_THROW(orvik::exception::InvalidDataStructure, "Failed to read CommitBucketIdArray[%zd][%zd]",
                    static_cast<ssize_t>(available), static_cast<ssize_t>(dataSize));
    }
    std::string body(dataSize, '\0');
    const size_t count = file.read(body.data(), body.size());
    if (count != dataSize) {
        ORVIK_THROW(orvik::exception::InvalidDataStructure, "Failed to read CommitBucketIdArray[%zd][%zd]",
                    static_cast<ssize_t>(count), static_cast<ssize_t>(dataSize));
    }
    header.checkDataCrc(body.data(), body.size());
    const Json::Value array = orvik::fmt::to_json(body);
    if (!array.isArray() || array.size() != CommitIDArray().size()) {
        ORVIK_THROW(orvik::exception::InvalidDataStructure, "Invalid CommitBucketIdArray format");
    }
    CommitIDArray ids{};
    for (Json::ArrayIndex i = 0; i < array.size(); ++i) {
        if (!array[i].isUInt64()) {
            ORVIK_THROW(orvik::exception::InvalidDataStructure, "Invalid CommitBucketIdArray format");
        }
        ids[i] = array[i].asUInt64();
    }
    return ids;
}

} // namespace DedupEngine
