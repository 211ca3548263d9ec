/*
 * Builds readers that fetch Bucket and Composition files over a data channel. The constructor
 * prepares the agent pool, a temporary folder and the page cache;
 * getLatestSequenceIdScopedIoReader then hands the pool and the cache to each new reader by shared
 * pointer. The cached generic reader forwards to it, while the descriptor readers end in
 * NoImplement.
 */
#include "io_helper/remote_io_helper.h"

#include "orvik/cache"
#include "orvik/data_channel/data_channel_read_agent_pool.h"
#include "orvik/data_channel/scoped_data_channel_read_file.h"
#include "orvik/exception/throw.h"
#include "orvik/resource_context/dedup_resource_context.h"
#include "path_expand/tmp.h"
#include "transfer_data.pb.h"

namespace DedupEngine {

namespace {

// Pages of 1 MiB.
constexpr size_t PageSizeShift = 20;

// Wider than the factory's choice: Local passes this check, but the factory gives Local a
// LocalIoHelper, so it gets here only through direct construction.
bool isDataChannelDest(orvik::AuthInfo::AuthType type)
{
    switch (type) {
    case orvik::AuthInfo::Local:
    case orvik::AuthInfo::Vault:
    case orvik::AuthInfo::Krt:
    case orvik::AuthInfo::PeerKrt:
        return true;
    default:
        return false;
    }
}

// /tmp/perennial/<account>, created and checked like every directory of that tree.
orvik::Path accountTmpDir(const orvik::AuthInfo& authInfo)
{
    return PathExpand::Tmp::prepareDedupResourceTmpPath(orvik::DedupResourceContext(authInfo.getAccountId(), {}));
}

} // namespace

// The shift of 20 gives pages of 1048576 bytes, so byte 3,500,000 falls in page 3, counted from 0
// (3,500,000 >> 20).
RemoteIoHelper::RemoteIoHelper(const orvik::AuthInfo& authInfo, const orvik::Path& cacheBase)
    : IoHelper(authInfo, cacheBase), _agentPool(std::make_shared<orvik::DataChannelReadAgentPool>(authInfo)),
      _tmpFolder(accountTmpDir(authInfo).join("ioHelper")),
      _cacheHelper(std::make_shared<orvik::CacheHelper>(PageSizeShift))
{
    // Runs after the members are initialised, so for a wrong type the pool, folder and cache are
    // already built; they are destroyed again as the exception leaves.
    if (!isDataChannelDest(authInfo.getAuthType())) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "RemoteIoHelper::RemoteIoHelper authType[%u] is not correct",
                    static_cast<unsigned>(authInfo.getAuthType()));
    }
}

RemoteIoHelper::~RemoteIoHelper() = default;

// No listing is kept on this side, so there is nothing to refresh.
void RemoteIoHelper::syncMetaCache(const orvik::Path& /*path*/) {}

std::unique_ptr<orvik::ScopedFd> RemoteIoHelper::getScopedFdReader(const orvik::Path& /*path*/, uint64_t /*seqId*/,
                                                                   FileType /*type*/)
{
    // Thrown whatever the arguments, AnySequenceId included; callers that may hold this helper
    // need the generic readers.
    ORVIK_THROW(orvik::exception::NoImplement, "not implemented");
}

std::unique_ptr<orvik::ScopedIo> RemoteIoHelper::getCachedSequenceIdScopedIoReader(const orvik::Path& path,
                                                                                   FileType type)
{
    return getLatestSequenceIdScopedIoReader(path, type);
}

std::unique_ptr<orvik::ScopedFd> RemoteIoHelper::getCachedSequenceIdScopedFdReader(const orvik::Path& path,
                                                                                   FileType type)
{
    // Ends in NoImplement as well, through the latest descriptor reader.
    return getLatestSequenceIdScopedFdReader(path, type);
}

std::unique_ptr<orvik::ScopedIo> RemoteIoHelper::getLatestSequenceIdScopedIoReader(const orvik::Path& path,
                                                                                   FileType type)
{
    // Checked first because the path sent to the reader is made relative to this base: with base
    // "/repo", "/repo/a/b" becomes "a/b".
    if (_cacheBase.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Using getScopedIoReader with no cache base setting");
    }
    using orvik::Grpc::DataChannel::RequestFileType;
    // Collection is refused here although the local and cloud helpers read it, so code working
    // with all three helpers cannot rely on that type. The refusal comes when the reader is
    // requested, before one is created.
    if (type != RequestFileType::Bucket && type != RequestFileType::Composition) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid File Type [%s]",
                    orvik::Grpc::DataChannel::RequestFileType_Name(type).c_str());
    }
    return std::make_unique<orvik::ScopedDataChannelReadFile>(path.relative(_cacheBase), _agentPool, _cacheHelper,
                                                              type);
}

std::unique_ptr<orvik::ScopedFd> RemoteIoHelper::getLatestSequenceIdScopedFdReader(const orvik::Path& /*path*/,
                                                                                   FileType /*type*/)
{
    ORVIK_THROW(orvik::exception::NoImplement, "not implemented");
}

} // namespace DedupEngine
