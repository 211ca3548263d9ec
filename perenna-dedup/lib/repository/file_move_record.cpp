/*
 * Stores a batch of file moves as one record file and reads it back. Writing turns the list into a
 * text archive, describes it in a header and brings both under the record name with one rename.
 * Reading goes the other way and checks the header, the stored length, the number of bytes read
 * and the checksum before the archive is parsed. The two sides share no state but the path from
 * get_movefile_path, so both have to take it from there.
 */
#include "repository/file_move_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/list.hpp>
#include <boost/serialization/string.hpp>
#include <cerrno>
#include <sstream>
#include <string>

#include "engine_repo_log.h"
#include "move_list_archive_bounds.h"
#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/file_util.h"

namespace boost::serialization {

// Boost calls this for saving and loading alike, so the order of the three fields is part of the
// body's format: a changed order no longer fits records already on disk.
template <class Archive> void serialize(Archive& ar, DedupEngine::FileMoved& f, const unsigned int /*version*/)
{
    ar& f.srcPath;
    ar& f.dstPath;
    ar& f.action;
}

} // namespace boost::serialization

namespace DedupEngine {

namespace {

using orvik::exception::DedupEngine::DedupException;

constexpr size_t HeaderLength = RepoMoveFileHeader::LENGTH;

std::string serializeList(const FileMovedList& list)
{
    std::ostringstream out;
    try {
        boost::archive::text_oarchive archive(out);
        archive << list;
        // Taken before the archive closes: the body carries no final newline.
        return out.str();
    } catch (const std::exception& e) {
        ORVIK_THROW(DedupException, "exception from archive: [%s]", e.what());
    }
}

FileMovedList parseList(const std::string& body, const orvik::Path& recordPath)
{
    // This check stands outside the try block, so its exceptions reach the caller unchanged. It
    // comes before the parsing because Boost takes the number of list items from the text itself.
    checkMoveListArchiveBounds(body, recordPath);
    FileMovedList list;
    try {
        std::istringstream in(body);
        boost::archive::text_iarchive archive(in);
        archive >> list;
    } catch (const std::exception& e) {
        ORVIK_THROW(DedupException, "[%s] exception from archive: [%s]", recordPath.c_str(), e.what());
    }
    return list;
}

// Written beside and renamed into place (renameWrite syncs the content and then the directory): a
// record under its name is always whole, and a writer killed half-way blocks no later record.
void writeRecord(const orvik::Path& recordPath, const std::string& body)
{
    RepoMoveFileHeader header;
    // The header has to be filled from the body before output() is written, as it is what listAll
    // later measures and checks the body by.
    header.setData(body);
    renameWrite(
        recordPath, O_WRONLY | O_CREAT | O_EXCL,
        [&](orvik::ScopedFd& file) {
            file.pwrite(body.data(), body.size(), HeaderLength);
            file.pwrite(header.output(), HeaderLength, 0);
        },
        0644);
}

} // namespace

orvik::Path get_movefile_path(const orvik::Path& repoWritePath)
{
    return orvik::Path(repoWritePath).join(MOVE_FILE_NAME);
}

RepoMoveFileHeader::RepoMoveFileHeader() : RepoJsonFileHeader(REPO_MOVEFILE_MAGIC, 0, 0) {}

RepoMoveFileHeader::RepoMoveFileHeader(const orvik::ScopedFd& file, OpenAction action)
    : RepoJsonFileHeader(file, REPO_MOVEFILE_MAGIC, DefaultVersion(), action)
{}

void FileMoveRecordWrite::write(const orvik::Path& repoWritePath, const FileMovedList& list)
{
    // The record is what a replay after a crash starts from: it is on disk, name included, before
    // any move of its batch is carried out.
    writeRecord(get_movefile_path(repoWritePath), serializeList(list));
}

void FileMoveRecordWrite::removeRecordFile(const orvik::Path& repoWritePath)
{
    const orvik::Path recordPath = get_movefile_path(repoWritePath);
    ENGINE_REPO_LOG_DEBUG("Safe unlink [%s]", recordPath.c_str());
    safeUnlink(recordPath);
}

orvik::Path FileMoveRecordWrite::getRecordFilePath(const orvik::Path& repoWritePath)
{
    return get_movefile_path(repoWritePath);
}

orvik::Path FileMoveRecordRead::path(const orvik::Path& repoWritePath)
{
    return get_movefile_path(repoWritePath);
}

bool FileMoveRecordRead::exist(const orvik::Path& repoWritePath)
{
    const orvik::Path recordPath = get_movefile_path(repoWritePath);
    if (::access(recordPath.c_str(), F_OK) == 0) {
        return true;
    }
    // Only ENOENT means that there is no record. Other failures throw, since answering false would
    // let a caller pass over a batch that still waits for its replay.
    if (errno != ENOENT) {
        ORVIK_THROW_ERRNO("access [%s] failed", recordPath.c_str());
    }
    return false;
}

FileMovedList FileMoveRecordRead::listAll(const orvik::Path& repoWritePath)
{
    const orvik::Path recordPath = get_movefile_path(repoWritePath);
    const orvik::ScopedFd file(recordPath, O_RDONLY | O_CLOEXEC);
    const RepoMoveFileHeader header(file, OpenAction::Control);
    const uint64_t dataSize = header.getDataSize();
    const uint64_t fileSize = file.getSize();
    // The stored size is checked against the file before anything is allocated from it.
    const uint64_t available = fileSize > HeaderLength ? fileSize - HeaderLength : 0;
    // With a 64-byte header and a 100-byte file, 36 bytes are available: a stored size of 36
    // passes and 37 is refused. A file shorter than the header counts as 0 available, where a
    // plain unsigned subtraction would wrap round to a huge number.
    if (dataSize > available) {
        ORVIK_THROW(DedupException, "failed to read from [%s], ret[%lu], dataSize[%lu]", recordPath.c_str(), available,
                    dataSize);
    }
    std::string body(dataSize, '\0');
    const size_t got = dataSize == 0 ? 0 : file.pread(body.data(), body.size(), HeaderLength);
    // A short read is refused here, so the checksum and the parser do not work on a body whose
    // tail is still the zeros it was created with.
    if (got != dataSize) {
        ORVIK_THROW(DedupException, "failed to read from [%s], ret[%lu], dataSize[%lu]", recordPath.c_str(),
                    static_cast<uint64_t>(got), dataSize);
    }
    header.checkDataCrc(body.data(), body.size());
    return parseList(body, recordPath);
}

} // namespace DedupEngine
