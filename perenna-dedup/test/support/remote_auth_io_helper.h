#pragma once

#include <atomic>
#include <memory>

#include "io_helper/local_io_helper.h"
#include "orvik/authinfo.h"
#include "orvik/scoped_resource/scoped_fd.h"

namespace dedup_test {

// Serves local files like the local helper but reports a remote destination, so that readers take
// the roads they take for a repository behind a server. It counts the readers asked for by
// freshness, so a test can tell which road was taken.
class RemoteAuthIoHelper : public DedupEngine::LocalIoHelper {
public:
    explicit RemoteAuthIoHelper(const orvik::Path& cacheBase = orvik::Path(),
                                orvik::AuthInfo::AuthType type = orvik::AuthInfo::Krt)
        : LocalIoHelper(remoteAuthInfo(type), cacheBase)
    {}

    std::unique_ptr<orvik::ScopedFd> getCachedSequenceIdScopedFdReader(const orvik::Path& path, FileType type) override
    {
        ++_cachedReaders;
        return LocalIoHelper::getLatestSequenceIdScopedFdReader(path, type);
    }

    std::unique_ptr<orvik::ScopedFd> getLatestSequenceIdScopedFdReader(const orvik::Path& path, FileType type) override
    {
        ++_latestReaders;
        return LocalIoHelper::getLatestSequenceIdScopedFdReader(path, type);
    }

    int cachedReaders() const { return _cachedReaders; }
    int latestReaders() const { return _latestReaders; }

    static orvik::AuthInfo remoteAuthInfo(orvik::AuthInfo::AuthType type)
    {
        orvik::AuthInfo::DestinationInfo destination;
        destination.type = type;
        destination.address = "127.0.0.1";
        const orvik::AuthCredential credential("", "", "", "", "", "", std::nullopt, orvik::AzureEntraId{}, "",
                                               orvik::AuthCredential::NONE);
        return orvik::AuthInfo("testaccount", "", credential, destination);
    }

private:
    std::atomic<int> _cachedReaders{0};
    std::atomic<int> _latestReaders{0};
};

} // namespace dedup_test
