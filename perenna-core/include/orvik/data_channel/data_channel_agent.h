// Uploads whole files to the backup server over one long-lived stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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

namespace data_channel {
class UploadAnswerReader;
}

// Sends whole files to the backup server over one long-lived upload stream, one file after the
// other: open names a file, pwrite sends its bytes, writeFinish closes it and waits for the answer.
// The atomic forms run all three as one attempt and send the whole file again on a retry, on a
// fresh stream that tells the server to overwrite. One thread at a time; no lock.
class DataChannelAgent {
public:
    static constexpr size_t WriteRequestChunkSize = 2097152;
    // Metadata of a stream whose files replace those of the same name ("true").
    static constexpr const char* OverwriteMetadataKey = "data-channel-overwrite";

    // A retry policy left empty becomes the destination's default. InvalidArgument "accountId empty".
    DataChannelAgent(const AuthInfo& auth, const std::shared_ptr<RateLimiter>& rateLimiter,
                     std::shared_ptr<RetryPolicy> retryPolicy,
                     const std::optional<std::map<std::string, std::string>>& metadata);
    // Ends the stream with DISCONNECT; never throws.
    ~DataChannelAgent();
    DataChannelAgent(const DataChannelAgent&) = delete;
    DataChannelAgent& operator=(const DataChannelAgent&) = delete;

    void open(const Path& filePath, RequestFileType fileType);
    // In pieces of at most WriteRequestChunkSize bytes at advancing offsets.
    void pwrite(const char* data, size_t len, uint64_t offset);
    // One piece of at most WriteRequestChunkSize bytes, moved into the request.
    void pwrite(std::string&& data, uint64_t offset);
    // Fails when the stream ended before the server answered the close, or answered it with another
    // type: the file is not known to be whole.
    void writeFinish();

    void atomicWriteFile(const Path& filePath, RequestFileType fileType, const char* data, size_t len);
    // `writeFunc` sends the file's bytes with pwrite.
    void atomicWriteFile(const Path& filePath, RequestFileType fileType, const std::function<void()>& writeFunc);
    void writeFromSourceFile(const Path& srcFilePath, const Path& dstFilePath, RequestFileType fileType);

private:
    using Request = Grpc::DataChannel::DataChannelStream::Request;
    using Response = Grpc::DataChannel::DataChannelStream::Response;

    void _connect();
    void _throwIfClosed() const;
    bool _writeDecorator(Request& request);
    // Waits for the answer to a close, which must be one.
    void _readResponseAndCheck();
    // Ends the call with the server's status, or as lost when it `stalled` or gives none in time.
    void _endCall(bool stalled);
    // Cancels the call of a stream whose answers cannot be trusted.
    void _dropStream();
    void _setMetadataEnableOverwrite(int retry);
    void _retried(const std::function<void(int)>& attempt);

    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<Grpc::DataChannel::DataChannel::Stub> _stub;
    std::unique_ptr<grpc::ClientReaderWriter<Request, Response>> _stream;
    // Reads the stream's answers as they come; gone with the stream.
    std::unique_ptr<data_channel::UploadAnswerReader> _answers;
    Request _request;
    Response _response;
    std::shared_ptr<grpc::ClientContext> _clientContext;
    AuthInfo _auth;
    std::map<std::string, std::string> _metadata;
    const std::shared_ptr<RateLimiter> _rateLimiter;
    const std::shared_ptr<RetryPolicy> _retryPolicy;
};

} // namespace orvik
