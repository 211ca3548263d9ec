/*
 * Stores a list of commit bucket ids in one file under a given directory, as a header followed by
 * the id array. Saving hands the header and the ids to writeIdArrayFile. Loading goes through the
 * header, the length, the CRC and the parser in that order and throws at the first that does not
 * fit.
 */
#include "zelmdedup-engine/repository/commit_bucket_id_file.h"

#include <fcntl.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "repository/id_array_file.h"

namespace DedupEngine {

CommitBucketIdFileHeader::CommitBucketIdFileHeader() : RepoJsonFileHeader(_CommitBucketIdFileMagic, 0, 0) {}

CommitBucketIdFileHeader::CommitBucketIdFileHeader(const orvik::ScopedIo& file, OpenAction action)
    : RepoJsonFileHeader(file, _CommitBucketIdFileMagic, CommitBucketIdFileVersion(), action)
{}

CommitBucketIdFile::CommitBucketIdFile(const orvik::Path& dirPath) : _filePath(orvik::Path(dirPath).join(FileName)) {}

void CommitBucketIdFile::save(const CommitIDArray& commitBucketIdArray) const
{
    CommitBucketIdFileHeader header;
    writeIdArrayFile(_filePath, header, commitBucketIdArray);
}

CommitIDArray CommitBucketIdFile::load() const
{
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    const orvik::ScopedFd file(_filePath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const CommitBucketIdFileHeader header(file, OpenAction::Read);
    const uint64_t dataSize = header.getDataSize();
    // A file without a body is an error, not an empty list.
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
    // A short read would leave the rest of the body as zero bytes, so it is rejected before the
    // CRC is computed.
    if (count != dataSize) {
        ORVIK_THROW(orvik::exception::InvalidDataStructure, "Failed to read CommitBucketIdArray[%zd][%zd]",
                    static_cast<ssize_t>(count), static_cast<ssize_t>(dataSize));
    }
    // The CRC comes before parsing, so that damaged bytes are not interpreted as ids.
    header.checkDataCrc(body.data(), body.size());
    const std::optional<CommitIDArray> ids = parseIdArray(body);
    if (!ids) {
        ORVIK_THROW(orvik::exception::InvalidDataStructure, "Invalid CommitBucketIdArray format");
    }
    return *ids;
}

} // namespace DedupEngine
