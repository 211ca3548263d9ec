// Reads files of the backup server over one long-lived download stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvik/api_retry/retry_policy.h"
#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "service.grpc.pb.h"
#include "transfer_data.pb.h"

namespace orvik {

class RateLimiter;
using Grpc::DataChannel::RequestFileType;

// Reads files of the backup server over one long-lived download stream: open a target, read byte
// ranges of it or copy it whole, close it and open the next on the same stream. Every answer is
// checked against the requested range before it is used. One thread at a time; no lock.
class DataChannelReadAgent {
public:
    // A file on the server side; ordered by file type, then path.
    class DataChannelReadTarget {
    public:
        DataChannelReadTarget() = default;
        DataChannelReadTarget(const Path& path, RequestFileType fileType) : _path(path), _fileType(fileType) {}

        const Path& getPath() const { return _path; }
        RequestFileType getFileType() const { return _fileType; }

        bool operator==(const DataChannelReadTarget& other) const
        {
            return _fileType == other._fileType && _path == other._path;
        }
        bool operator<(const DataChannelReadTarget& other) const
        {
            return _fileType != other._fileType ? _fileType < other._fileType : _path < other._path;
        }

    private:
        Path _path;
        RequestFileType _fileType = Grpc::DataChannel::Default;
    };

    // A retry policy left empty becomes the destination's default. InvalidArgument "accountId empty".
    DataChannelReadAgent(const AuthInfo& auth, const std::shared_ptr<RateLimiter>& rateLimiter,
                         const std::shared_ptr<RetryPolicy>& retryPolicy);
    // Ends the stream with DISCONNECT; never throws.
    ~DataChannelReadAgent();
    DataChannelReadAgent(const DataChannelReadAgent&) = delete;
    DataChannelReadAgent& operator=(const DataChannelReadAgent&) = delete;

    // Opens a stream when there is none, then the target; returns its size.
    uint64_t open(const DataChannelReadTarget& readTarget);
    // `len` bytes from `offset` of the open file, which must lie inside it.
    std::string read(uint64_t offset, uint64_t len);
    // Copies the open file into a new local file; returns the bytes written.
    uint64_t readAndSave(const Path& localPath);
    // Closes the open target and keeps the stream.
    void readFinish();
    // open, readAndSave and readFinish as one retried unit; returns the size.
    uint64_t download(const DataChannelReadTarget& readTarget, const Path& localPath);

    const uint64_t& getSize() const { return _fileSize; }
    const std::optional<DataChannelReadTarget>& getReadTarget() const { return _readTarget; }
    std::optional<Path> getPath() const;
    bool isOpened() const { return _readTarget.has_value(); }
    bool isDisconnect() const { return !_stream; }

private:
    using Request = Grpc::DataChannel::DataChannelReadStream::Request;
    using Response = Grpc::DataChannel::DataChannelReadStream::Response;

    void _connect();
    void _open(const DataChannelReadTarget& readTarget);
    // Checks one answer against the expected offset and the end of the range, advances the offset.
    std::string _recieveReadResponse(uint64_t& curOffset, uint64_t endOffset);
    // One answer, which must be of the expected type.
    void _readResponseAndCheck(Grpc::DataChannel::DataChannelReadStream::RequestResponseType expected);
    uint64_t _readAndSave(const Path& localPath);
    void _readFinish();
    bool _writeDecorator(Request& request);
    void _throwIfClosed() const;
    // Drops a stream whose answer cannot be trusted.
    void _dropStream();

    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<Grpc::DataChannel::DataChannel::Stub> _stub;
    std::unique_ptr<grpc::ClientReaderWriter<Request, Response>> _stream;
    Request _request;
    Response _response;
    std::shared_ptr<grpc::ClientContext> _clientContext;
    AuthInfo _auth;
    uint64_t _fileSize = 0;
    std::optional<DataChannelReadTarget> _readTarget;
    const std::shared_ptr<RateLimiter> _rateLimiter;
    const std::shared_ptr<RetryPolicy> _retryPolicy;
};

} // namespace orvik
