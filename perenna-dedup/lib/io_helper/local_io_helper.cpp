/*
 * Opens repository files straight from the local file system with one set of read flags. Apart
 * from requests for an explicit sequence id, the readers all end in
 * getLatestSequenceIdScopedFdReader, where the file type decides how the path is turned into a
 * file to open.
 */
#include "io_helper/local_io_helper.h"

#include <fcntl.h>

#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_seq_id_file.h"
#include "orvik/util/sequence_id.h"
#include "transfer_data.pb.h"

namespace DedupEngine {

namespace {

// Reading a repository file must not dirty its inode.
constexpr int ReadFlags = O_RDONLY | O_NOATIME | O_CLOEXEC;

} // namespace

LocalIoHelper::LocalIoHelper(const orvik::AuthInfo& authInfo, const orvik::Path& cacheBase)
    : IoHelper(authInfo, cacheBase)
{}

// This helper keeps no listing, so there is nothing to refresh.
void LocalIoHelper::syncMetaCache(const orvik::Path& /*path*/) {}

std::unique_ptr<orvik::ScopedFd> LocalIoHelper::getScopedFdReader(const orvik::Path& path, uint64_t seqId,
                                                                  FileType type)
{
    // Tested before the name is built, or the marker value would be appended to the path as if it
    // were a version.
    if (seqId == AnySequenceId) {
        return getCachedSequenceIdScopedFdReader(path, type);
    }
    // O_NOATIME in the flags makes Linux refuse the open with EPERM unless the process owns the
    // file or holds CAP_FOWNER.
    return std::make_unique<orvik::ScopedFd>(orvik::SequenceIdUtility::concatSequenceId(path, seqId), ReadFlags);
}

std::unique_ptr<orvik::ScopedIo> LocalIoHelper::getCachedSequenceIdScopedIoReader(const orvik::Path& path,
                                                                                  FileType type)
{
    return getLatestSequenceIdScopedIoReader(path, type);
}

std::unique_ptr<orvik::ScopedFd> LocalIoHelper::getCachedSequenceIdScopedFdReader(const orvik::Path& path,
                                                                                  FileType type)
{
    // Cached and latest are the same here: whether an id cache is consulted depends on the file
    // type, not on which reader was called.
    return getLatestSequenceIdScopedFdReader(path, type);
}

std::unique_ptr<orvik::ScopedIo> LocalIoHelper::getLatestSequenceIdScopedIoReader(const orvik::Path& path,
                                                                                  FileType type)
{
    return getLatestSequenceIdScopedFdReader(path, type);
}

std::unique_ptr<orvik::ScopedFd> LocalIoHelper::getLatestSequenceIdScopedFdReader(const orvik::Path& path,
                                                                                  FileType type)
{
    using orvik::Grpc::DataChannel::RequestFileType;
    switch (type) {
    case RequestFileType::Bucket:
        return orvik::ScopedSeqIdFile::CreateScopedFdWithCache(path, ReadFlags);
    case RequestFileType::Composition:
        return std::make_unique<orvik::ScopedSeqIdFile>(path, ReadFlags);
    case RequestFileType::Default:
    case RequestFileType::TemporaryDeltaFile:
    case RequestFileType::CopyMetaFile:
    case RequestFileType::Collection:
        return std::make_unique<orvik::ScopedFd>(path, ReadFlags);
    // An unlisted type is refused rather than opened by its bare path, which would skip any
    // version lookup it needs.
    default:
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid File Type [%s]",
                    orvik::Grpc::DataChannel::RequestFileType_Name(type).c_str());
    }
}

} // namespace DedupEngine
