#include "orvik/data_channel/data_channel_read_agent.h"

#include <fcntl.h>

#include "data_channel_stream.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/grpc/header.h"
#include "orvik/grpc/retry_decorator.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/utility"

namespace orvik {

namespace {

using Stream = Grpc::DataChannel::DataChannelReadStream;
// A downloaded repository file holds backed-up data.
constexpr mode_t LocalFileMode = 0600;

void checkLocalPath(const Path& localPath)
{
    if (localPath.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "localPath empty");
    }
    if (localPath.exists()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "local file already exist, use fd to open");
    }
}

} // namespace

DataChannelReadAgent::DataChannelReadAgent(const AuthInfo& auth, const std::shared_ptr<RateLimiter>& rateLimiter,
                                           const std::shared_ptr<RetryPolicy>& retryPolicy)
    : _auth(AuthInfo::PrepareBackupApiAuth(auth)), _rateLimiter(rateLimiter),
      _retryPolicy(retryPolicy ? retryPolicy
                               : RetryPolicy::GetGrpcDefaultRetryPolicy(auth.getAuthType(),
                                                                        orvik::exponential_retry_seconds, std::nullopt))
{
    if (_auth.getAccountId().empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "accountId empty");
    }
}

DataChannelReadAgent::~DataChannelReadAgent()
{
    if (!_stream) {
        return;
    }
    try {
        _request.Clear();
        _request.set_request_type(Stream::DISCONNECT);
        data_channel::disconnect(_stream, _clientContext, _request);
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("exception: %s", e.what());
    }
}

uint64_t DataChannelReadAgent::open(const DataChannelReadTarget& readTarget)
{
    _open(readTarget);
    return _fileSize;
}

std::string DataChannelReadAgent::read(uint64_t offset, uint64_t len)
{
    _throwIfClosed();
    if (len == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "read length cannot be 0");
    }
    if (len > _fileSize || offset > _fileSize - len) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "offset [%lu], length [%lu] over file tail, file size [%lu]",
                    offset, len, _fileSize);
    }
    _request.Clear();
    _request.set_request_type(Stream::READ_REQUEST);
    _request.set_offset(offset);
    _request.set_length(len);
    _writeDecorator(_request);

    std::string result;
    for (uint64_t curOffset = offset; curOffset < offset + len;) {
        result += _recieveReadResponse(curOffset, offset + len);
    }
    return result;
}

uint64_t DataChannelReadAgent::readAndSave(const Path& localPath)
{
    checkLocalPath(localPath);
    return _readAndSave(localPath);
}

void DataChannelReadAgent::readFinish()
{
    _readFinish();
}

uint64_t DataChannelReadAgent::download(const DataChannelReadTarget& readTarget, const Path& localPath)
{
    checkLocalPath(localPath);
    Grpc::grpcServiceRetryDecorator(
        _auth,
        [&](int /*retry*/, grpc::ClientContext* /*unused: the stream has its own*/) {
            if (localPath.exists()) {
                localPath.unlink();
            }
            _open(readTarget);
            _readAndSave(localPath);
            _readFinish();
        },
        _retryPolicy, Grpc::Header());
    return _fileSize;
}

std::optional<Path> DataChannelReadAgent::getPath() const
{
    return _readTarget ? std::optional<Path>(_readTarget->getPath()) : std::nullopt;
}

void DataChannelReadAgent::_connect()
{
    if (_stream) {
        return;
    }
    _channel = data_channel::createChannel(_auth, _rateLimiter);
    _stub = Grpc::DataChannel::DataChannel::NewStub(_channel);
    _clientContext = data_channel::createStreamContext(_auth, {});
    _fileSize = 0;
    _stream = _stub->DownloadData(_clientContext.get());
}

void DataChannelReadAgent::_open(const DataChannelReadTarget& readTarget)
{
    _connect();
    if (readTarget.getPath().empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "filePath empty");
    }
    if (readTarget.getFileType() == Grpc::DataChannel::Default) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "file type not support");
    }
    _request.Clear();
    _request.set_request_type(Stream::META_REQUEST);
    _request.set_file_path(readTarget.getPath().str());
    _request.set_file_type(readTarget.getFileType());
    _writeDecorator(_request);
    _readResponseAndCheck(Stream::META_RESPONSE);
    _fileSize = _response.file_size();
    // Replaces a previous target without closing it.
    _readTarget = readTarget;
}

std::string DataChannelReadAgent::_recieveReadResponse(uint64_t& curOffset, uint64_t endOffset)
{
    _readResponseAndCheck(Stream::READ_RESPONSE);
    const uint64_t offset = _response.offset();
    const uint64_t length = _response.length();
    if (offset != curOffset) {
        _dropStream();
        ORVIK_THROW(orvik::exception::DataCorrupt, "DataChannelRead offset [%lu] not match the curent offset [%lu]",
                    offset, curOffset);
    }
    if (length == 0) {
        _dropStream();
        ORVIK_THROW(orvik::exception::DataCorrupt, "DataChannelRead response length 0");
    }
    if (_response.data().size() != length) {
        _dropStream();
        ORVIK_THROW(orvik::exception::DataCorrupt,
                    "DataChannelRead response data size [%zu] not match its length [%lu]", _response.data().size(),
                    length);
    }
    if (length > endOffset - curOffset) {
        _dropStream();
        ORVIK_THROW(orvik::exception::DataCorrupt,
                    "DataChannelRead response offset [%lu] length [%lu] over the requested end [%lu]", offset, length,
                    endOffset);
    }
    curOffset += length;
    return std::move(*_response.mutable_data());
}

void DataChannelReadAgent::_readResponseAndCheck(Stream::RequestResponseType expected)
{
    _throwIfClosed();
    data_channel::readOrFinish(_stream, _clientContext, _response, expected);
    // The server ended the call with OK before answering: there is no answer to use.
    _throwIfClosed();
}

uint64_t DataChannelReadAgent::_readAndSave(const Path& localPath)
{
    const ScopedFd localFile(localPath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, LocalFileMode);
    if (_fileSize == 0) {
        ORVIK_LOG_INFO("file [%s] size is 0, no data to read", localPath.c_str());
        return 0;
    }
    _throwIfClosed();
    _request.Clear();
    _request.set_request_type(Stream::READ_REQUEST);
    _request.set_offset(0);
    _request.set_length(_fileSize);
    _writeDecorator(_request);

    uint64_t total = 0;
    for (uint64_t curOffset = 0; curOffset < _fileSize;) {
        const uint64_t writeOffset = curOffset;
        const std::string bytes = _recieveReadResponse(curOffset, _fileSize);
        localFile.pwrite(bytes.data(), bytes.size(), writeOffset);
        total += bytes.size();
    }
    return total;
}

void DataChannelReadAgent::_readFinish()
{
    if (!_stream) {
        return;
    }
    _readTarget.reset();
    _request.Clear();
    _request.set_request_type(Stream::CLOSE_FILE_REQUEST);
    if (_writeDecorator(_request)) {
        data_channel::readOrFinish(_stream, _clientContext, _response, Stream::CLOSE_FILE_RESPONSE);
    }
}

bool DataChannelReadAgent::_writeDecorator(Request& request)
{
    return data_channel::writeOrFinish(_stream, _clientContext, request);
}

void DataChannelReadAgent::_throwIfClosed() const
{
    if (!_stream) {
        ORVIK_THROW(orvik::exception::ServiceUnavailable, "DataChannelReadAgent is already closed");
    }
}

void DataChannelReadAgent::_dropStream()
{
    data_channel::cancelAndDrop(_stream, *_clientContext);
}

} // namespace orvik
