// The one way the engine opens a repository file for reading, wherever the repository lives: on
// local disk, behind the backup server's data channel or in cloud storage. A helper is made for a
// destination by `factory` and hands out readers that belong to their caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "orvik/resource_context/dedup_resource_context.h"

namespace orvik {
class ScopedFd;
class ScopedIo;
} // namespace orvik

// Declared with its fixed underlying type so that this header needs no generated protocol code;
// include "transfer_data.pb.h" for the enumerators and their names.
namespace orvik::Grpc::DataChannel {
enum RequestFileType : int;
}

namespace DedupEngine {

class IoHelper {
public:
    // How the file is stored: whole (Default, TemporaryDeltaFile, CopyMetaFile, Collection) or in
    // sequence-id versions "path.id" (Bucket, Composition).
    using FileType = orvik::Grpc::DataChannel::RequestFileType;

    // What the cloud backend does with downloaded copies; the other backends ignore it.
    enum class Mode : int32_t { Default = 0, OnDemand = 1, Persistent = 2 };

    // A sequence id that names no particular version.
    static constexpr uint64_t AnySequenceId = UINT64_MAX;

    // The backend for the destination's auth type; every call makes a new helper.
    static std::shared_ptr<IoHelper> factory(const orvik::AuthInfo& authInfo, const orvik::Path& cacheBase, Mode mode,
                                             const std::optional<orvik::DedupResourceContext>& context = std::nullopt);

    IoHelper(const IoHelper&) = delete;
    IoHelper& operator=(const IoHelper&) = delete;
    virtual ~IoHelper();

    // Refreshes what the helper caches about `path`.
    virtual void syncMetaCache(const orvik::Path& path) = 0;
    // Version `seqId` of `path`; AnySequenceId: the latest version the helper knows.
    virtual std::unique_ptr<orvik::ScopedFd> getScopedFdReader(const orvik::Path& path, uint64_t seqId,
                                                               FileType type) = 0;
    // The latest version as far as the helper already knows it.
    virtual std::unique_ptr<orvik::ScopedIo> getCachedSequenceIdScopedIoReader(const orvik::Path& path,
                                                                               FileType type) = 0;
    virtual std::unique_ptr<orvik::ScopedFd> getCachedSequenceIdScopedFdReader(const orvik::Path& path,
                                                                               FileType type) = 0;
    // The latest version, resolved afresh where the backend caches anything.
    virtual std::unique_ptr<orvik::ScopedIo> getLatestSequenceIdScopedIoReader(const orvik::Path& path,
                                                                               FileType type) = 0;
    virtual std::unique_ptr<orvik::ScopedFd> getLatestSequenceIdScopedFdReader(const orvik::Path& path,
                                                                               FileType type) = 0;

    orvik::AuthInfo::AuthType getAuthType() const { return _authInfo.getAuthType(); }
    orvik::Path getCacheBase() const { return _cacheBase; }
    bool isLocalDest() const;
    bool isCloudDest() const;

protected:
    IoHelper(const orvik::AuthInfo& authInfo, const orvik::Path& cacheBase);

    const orvik::AuthInfo _authInfo;
    // Requested paths are taken relative to this base by the remote and cloud backends.
    const orvik::Path _cacheBase;
};

} // namespace DedupEngine
