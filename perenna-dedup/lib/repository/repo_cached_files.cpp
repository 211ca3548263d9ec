#include "zelmdedup-engine/repository/repo_cached_files.h"

#include <fcntl.h>

#include <json/value.h>

#include <string>

#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/util/file_util.h"

namespace DedupEngine {

RepoCachedFilesHeader::RepoCachedFilesHeader() : RepoJsonFileHeader(_RepoCachedFilesMagic, 0, 0) {}

RepoCachedFilesHeader::RepoCachedFilesHeader(const orvik::ScopedFd& file, OpenAction action)
    : RepoJsonFileHeader(file, _RepoCachedFilesMagic, RepoCachedFilesVersion(), action)
{}

RepoCachedFiles::RepoCachedFiles(const orvik::Path& dir) : _filePath(orvik::Path(dir).join(FileName)) {}

void RepoCachedFiles::save(const std::set<uint64_t>& fileIds) const
{
    Json::Value ids(Json::arrayValue);
    for (const uint64_t id : fileIds) {
        ids.append(static_cast<Json::UInt64>(id));
    }
    const std::string text = orvik::fmt::to_string(ids);
    RepoCachedFilesHeader header;
    header.setData(text);
    const char* image = header.output();
    renameWrite(_filePath, O_WRONLY | O_CREAT | O_TRUNC, [&](orvik::ScopedFd& file) {
        file.write(image, RepoCachedFilesHeader::LENGTH);
        file.write(text.data(), text.size());
    });
}

std::set<uint64_t> RepoCachedFiles::load() const
{
    const orvik::ScopedFd file(_filePath, O_RDONLY | O_CLOEXEC);
    const RepoCachedFilesHeader header(file, OpenAction::Read);
    const uint64_t dataSize = header.getDataSize();
    if (dataSize == 0) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Empty data");
    }
    // The stored size is checked against the file before anything is allocated from it.
    const uint64_t available = file.getSize() - RepoCachedFilesHeader::LENGTH;
    if (dataSize > available) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "cbRead[%zu] not equal to cbBuf[%zu]",
                    static_cast<size_t>(available), static_cast<size_t>(dataSize));
    }
    std::string body(dataSize, '\0');
    file.secureRead(body.data(), body.size());
    header.checkDataCrc(body.data(), body.size());

    const Json::Value ids = orvik::fmt::to_json(body);
    if (!ids.isArray()) {
        ORVIK_THROW(orvik::exception::InvalidDataStructure, "repo_cached_files should be an array");
    }
    std::set<uint64_t> fileIds;
    for (const Json::Value& id : ids) {
        fileIds.insert(orvik::fmt::as_uint64(id));
    }
    return fileIds;
}

} // namespace DedupEngine
