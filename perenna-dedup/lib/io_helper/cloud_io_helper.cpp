/*
 * Turns reader requests for repository paths into remote file objects that fetch through one
 * shared downloader. The public readers all funnel into _getScopedFd, which picks whole-file or
 * block-wise reading from the file type; they differ in the sequence id they pass and in the
 * update flag, which the latest readers set. The listing cache and the local copies both live
 * inside the downloader, so the maintenance calls are passed on to it.
 */
#include "io_helper/cloud_io_helper.h"

#include "io_helper/cloud_downloader.h"
#include "io_helper/scoped_remote_file.h"
#include "orvik/exception/throw.h"
#include "transfer_data.pb.h"

namespace DedupEngine {

CloudIoHelper::CloudIoHelper(const orvik::AuthInfo& authInfo, const orvik::DedupResourceContext& context,
                             const orvik::Path& cacheBase, uint64_t listCacheSize, uint64_t cacheSize, Mode mode)
    : IoHelper(authInfo, cacheBase),
      _pDownloader(std::make_unique<CloudDownloader>(authInfo, context, cacheBase, listCacheSize, cacheSize, mode))
{}

CloudIoHelper::CloudIoHelper(const orvik::AuthInfo& authInfo, const orvik::DedupResourceContext& context,
                             const orvik::Path& cacheBase, Mode mode)
    : CloudIoHelper(authInfo, context, cacheBase, DefaultListCacheSize, DefaultCacheSize, mode)
{}

// Defined here because CloudDownloader is only forward-declared in the header, and unique_ptr
// needs the complete type to delete it.
CloudIoHelper::~CloudIoHelper() = default;

void CloudIoHelper::syncMetaCache(const orvik::Path& path)
{
    // The listing cache is keyed by repository-relative paths, so the cache base is stripped
    // first. The returned entry is dropped, but FileNotExist from the refresh still reaches the
    // caller.
    _pDownloader->getSeqIdCache().refresh(path.relative(_pDownloader->getLocalBase()));
}

std::unique_ptr<orvik::ScopedFd> CloudIoHelper::getScopedFdReader(const orvik::Path& path, uint64_t seqId,
                                                                  FileType type)
{
    return _getScopedFd(path, seqId, type, false);
}

std::unique_ptr<orvik::ScopedIo> CloudIoHelper::getCachedSequenceIdScopedIoReader(const orvik::Path& path,
                                                                                  FileType type)
{
    return getCachedSequenceIdScopedFdReader(path, type);
}

std::unique_ptr<orvik::ScopedFd> CloudIoHelper::getCachedSequenceIdScopedFdReader(const orvik::Path& path,
                                                                                  FileType type)
{
    return _getScopedFd(path, std::nullopt, type, false);
}

std::unique_ptr<orvik::ScopedIo> CloudIoHelper::getLatestSequenceIdScopedIoReader(const orvik::Path& path,
                                                                                  FileType type)
{
    return getLatestSequenceIdScopedFdReader(path, type);
}

std::unique_ptr<orvik::ScopedFd> CloudIoHelper::getLatestSequenceIdScopedFdReader(const orvik::Path& path,
                                                                                  FileType type)
{
    return _getScopedFd(path, std::nullopt, type, true);
}

void CloudIoHelper::setMaxCommittedSequenceId(uint64_t maxCommittedSeqId)
{
    // Tables already cached are not filtered again: an id above a new, lower limit can still be
    // served from them, for example until clearMeta drops them.
    _pDownloader->getSeqIdCache().setMaxCommittedSequenceId(maxCommittedSeqId);
}

void CloudIoHelper::clearMeta()
{
    // Local copies stay. Their names carry the version, so they can be used again when the next
    // listing gives the same one.
    _pDownloader->getSeqIdCache().clear();
}

void CloudIoHelper::clearCache()
{
    _pDownloader->clear();
}

std::unique_ptr<orvik::ScopedFd> CloudIoHelper::_getScopedFd(const orvik::Path& path, std::optional<uint64_t> seqId,
                                                             FileType type, bool update)
{
    using orvik::Grpc::DataChannel::RequestFileType;
    switch (type) {
    case RequestFileType::Default:
    case RequestFileType::Composition:
    case RequestFileType::TemporaryDeltaFile:
    case RequestFileType::CopyMetaFile:
        return std::make_unique<ScopedRemoteFile>(*_pDownloader, path, update, DownloadAttempts);
    case RequestFileType::Bucket:
    case RequestFileType::Collection:
        // With blocks of 4194304 bytes, byte 10,000,000 lies in the third block (10,000,000 /
        // 4194304 is about 2.4).
        return std::make_unique<ScopedPartitionRemoteFile>(*_pDownloader, path, seqId, update, 0, PartitionSize,
                                                           DownloadAttempts);
    // A type newly added to the protobuf enum ends here until it is given a reading style above.
    default:
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid File Type [%s]",
                    orvik::Grpc::DataChannel::RequestFileType_Name(type).c_str());
    }
}

} // namespace DedupEngine
