// The transfer agent of cloud repositories: files live as objects of the cloud's object store (the
// Swift object API), reached with the storage access the cloud backup service hands out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "orvik/transfer_agent/restclient/connection.h"
#include "orvik/transfer_agent/transfer_agent.h"
#include "transfer_agent/vyre_backup_agent.h"

namespace orvik {

class TransferAgentZelmCloud : public TransferAgent {
public:
    static constexpr int64_t DefaultReauthIntervalSeconds = 180;
    // The most entries the object store answers in one listing.
    static constexpr size_t DefaultListPageLimit = 10000;
    // The most entries one listing may hold; a store that answers more is refused as corrupt.
    static constexpr size_t DefaultListEntryLimit = 4000000;

    // Fetches the storage access from the cloud backup service.
    TransferAgentZelmCloud(const AuthInfo& auth, const DedupResourceContext& context);
    TransferAgentZelmCloud(const AuthInfo& auth, const DedupResourceContext& context, const SwiftInfo& swift);
    ~TransferAgentZelmCloud() override;

    bool isValid() const override { return _pSwift != nullptr; }
    AuthInfo::AuthType type() const override { return AuthInfo::VyreBackup; }
    // Remote paths given to the agent are full object names: the root is never prefixed.
    Path getRepoRoot() const override { return _swiftInfo.repoRoot; }

    FileInfo sendFile(const Path& localPath, const Path& remoteRPath, const Metadata& metaData,
                      const std::shared_ptr<RateLimiter>& rateLimiter) override;
    void sendEmptyFile(const Path& remoteRPath, const Metadata& metaData) override;
    FileInfo sendFileWithChecksum(const Path& localPath, const Path& remoteRPath, const Metadata& metaData,
                                  const std::shared_ptr<RateLimiter>& rateLimiter, bool forceVerify) override;
    FileInfo sendFileWithChecksum(const std::string& data, const Path& remoteRPath, const Metadata& metaData,
                                  const std::shared_ptr<RateLimiter>& rateLimiter) override;
    FileInfo sendFileWithChecksum(std::string&& data, const Path& remoteRPath, const Metadata& metaData,
                                  const std::shared_ptr<RateLimiter>& rateLimiter) override;
    FileInfo recvFile(const Path& remoteRPath, const Path& localPath) override;
    FileInfo recvFileRange(const Path& remoteRPath, const Path& localPath, uint64_t offset, uint64_t length) override;
    void copyFile(const Path& source, const Path& destination, const std::optional<Metadata>& metadata) override;
    void removeFile(const Path& remoteRPath) override;
    void removeFileIfExist(const Path& remoteRPath) override;
    FileInfo stat(const Path& remoteRPath) override;
    std::list<FileInfo> listDir(const Path& remoteRPath) override;
    std::list<FileInfo> listPrefix(const std::string& prefix) override;
    void removeDir(const Path& remoteRPath) override;

    // InvalidArgument for a negative interval; 0 re-authenticates on every refused token.
    void setReauthInterval(int64_t seconds);
    std::chrono::system_clock::time_point getLastReauthTime() const { return _lastAttemptReauthTime; }
    // InvalidArgument for 0.
    void setListPageLimit(size_t entries);
    // InvalidArgument for 0.
    void setListEntryLimit(size_t entries);
    // The connection is kept: a new URL has no effect; token, container and root apply to the next request.
    void setSwiftInfo(const SwiftInfo& swift);

    RestClient::HeaderFields _getDefaultHeader() const;
    std::string _getSwiftUri(const Path& remote) const;
    bool _checkReauth(RestClient::Request& request, const RestClient::Response& response);
    // Runs the exchange under re-authentication, answer checks and the transfer retry rules.
    void _retryDecorator(const std::function<void()>& execFunc, RestClient::Request& request,
                         RestClient::Response& response);

private:
    RestClient::Request _getBasicListRequest(const std::string& strippedPrefix) const;
    std::list<FileInfo> _list(RestClient::Request& request);
    FileInfo _sendFile(const Path& localPath, const Path& remoteRPath, const std::shared_ptr<RateLimiter>& rateLimiter,
                       const std::optional<std::string>& expectedMd5Hex);
    FileInfo _sendData(std::string&& data, const Path& remoteRPath, const std::shared_ptr<RateLimiter>& rateLimiter);
    // Deletes an object the store acknowledged with a wrong checksum; a failure is logged.
    void _dropCorruptObject(const Path& remoteRPath) noexcept;

    std::unique_ptr<RestClient::Connection> _pSwift;
    const AuthInfo _auth;
    SwiftInfo _swiftInfo;
    std::chrono::seconds _reauthInterval{DefaultReauthIntervalSeconds};
    std::chrono::system_clock::time_point _lastAttemptReauthTime{};
    size_t _listPageLimit = DefaultListPageLimit;
    size_t _listEntryLimit = DefaultListEntryLimit;
};

// Seconds since the epoch of an HTTP date ("Wed, 21 Oct 2015 07:28:00 GMT"), read as UTC;
// InvalidArgument for any other text.
int64_t convert_GMT_time_str(const std::string& text);
// The value of a header whatever the case of its name; std::out_of_range ("map::at") when absent.
const std::string& responseHeader(const RestClient::Response& response, const std::string& name);
// The record of an object answer: size from Content-Length, time from Last-Modified, ETag from Etag.
FileInfo get_finfo_from_response(const Path& remote, const RestClient::Response& response);

} // namespace orvik
