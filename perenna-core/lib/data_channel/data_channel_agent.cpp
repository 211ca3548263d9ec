/*
 * Uploads files over a gRPC stream that stays open from one file to the next. A file is sent as
 * open(), pwrite() calls and writeFinish(), whose close is the one request that gets an answer;
 * atomicWriteFile() and writeFromSourceFile() wrap that sequence in the retry decorator and repeat
 * it whole. _connect() sets up the stream, its context and the answer reader together, and
 * _endCall() or _dropStream() ends them. A null _stream means closed, and the next open() connects
 * again. The methods share the one _request, so each clears it before filling it.
 */
#include "orvik/data_channel/data_channel_agent.h"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "data_channel_stream.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/exception/throw.h"
#include "orvik/grpc/header.h"
#include "orvik/grpc/retry_decorator.h"
#include "orvik/grpc/util.h"
#include "orvik/logger.h"
#include "orvik/profiling/interrupt_point.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "progress_watch.h"
#include "upload_answer_reader.h"

namespace orvik {

namespace {

using Stream = Grpc::DataChannel::DataChannelStream;

} // namespace

DataChannelAgent::DataChannelAgent(const AuthInfo& auth, const std::shared_ptr<RateLimiter>& rateLimiter,
                                   std::shared_ptr<RetryPolicy> retryPolicy,
                                   const std::optional<std::map<std::string, std::string>>& metadata)
    : _auth(AuthInfo::PrepareBackupApiAuth(auth)), _rateLimiter(rateLimiter),
      _retryPolicy(retryPolicy
                       ? std::move(retryPolicy)
                       : RetryPolicy::GetGrpcDefaultRetryPolicy(auth.getAuthType(), Grpc::getSleepTime, std::nullopt))
{
    // Tests the prepared credentials that the stream will use, not the argument.
    if (_auth.getAccountId().empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "accountId empty");
    }
    if (metadata) {
        _metadata = *metadata;
    }
}

DataChannelAgent::~DataChannelAgent()
{
    // Nothing was opened, or the stream has already been ended, so there is nobody to disconnect
    // from.
    if (!_stream) {
        return;
    }
    // _endCall() reports a failed call by throwing, which must not leave a destructor, so the
    // failure is only logged.
    try {
        _request.Clear();
        _request.set_request_type(Stream::DISCONNECT);
        bool stalled = false;
        {
            const data_channel::ProgressWatch watch(_clientContext, data_channel::StatusGrace);
            // A false Write() means that the stream is already broken, and half-closing it would
            // be pointless.
            if (_stream->Write(_request)) {
                _stream->WritesDone();
            }
            stalled = watch.expired();
        }
        // A correct server now ends the call at once without another answer; one that keeps it
        // open has it cancelled, so that the destructor returns.
        const bool ended = _answers->waitForEnd(data_channel::StatusGrace);
        _endCall(stalled || !ended);
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("DataChannelAgent dtor exception: %s", e.what());
    }
}

void DataChannelAgent::open(const Path& filePath, RequestFileType fileType)
{
    // Keeps a live stream, so several files can follow one another on it.
    _connect();
    if (filePath.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "filePath empty");
    }
    _request.Clear();
    _request.set_request_type(Stream::META_REQUEST);
    _request.set_file_path(filePath.str());
    _request.set_file_type(fileType);
    // If this returns false the stream is gone, and the next pwrite() or writeFinish() throws from
    // _throwIfClosed().
    _writeDecorator(_request);
}

void DataChannelAgent::pwrite(const char* data, size_t len, uint64_t offset)
{
    _throwIfClosed();
    _request.Clear();
    _request.set_request_type(Stream::WRITE_REQUEST);
    // Two and a half chunks of data become three requests, each at offset plus what has been sent
    // so far. The request type stays set between them, and a len of 0 sends nothing.
    for (size_t written = 0; written < len;) {
        // A stream the server ended with OK is gone: the next piece must not use it.
        _throwIfClosed();
        const size_t piece = std::min(len - written, WriteRequestChunkSize);
        _request.set_offset(offset + written);
        _request.set_length(piece);
        _request.set_data(data + written, piece);
        _writeDecorator(_request);
        written += piece;
    }
}

void DataChannelAgent::pwrite(std::string&& data, uint64_t offset)
{
    _throwIfClosed();
    // The string is moved into a single request and not split, so it must fit one chunk. Unlike
    // the other overload, an empty string still sends a request.
    if (data.size() > WriteRequestChunkSize) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Data size [%zu] exceeds max chunk size [%zu]", data.size(),
                    WriteRequestChunkSize);
    }
    _request.Clear();
    _request.set_offset(offset);
    _request.set_request_type(Stream::WRITE_REQUEST);
    // Has to come before the move, after which data.size() no longer tells the length.
    _request.set_length(data.size());
    _request.set_data(std::move(data));
    _writeDecorator(_request);
}

void DataChannelAgent::writeFinish()
{
    _throwIfClosed();
    _request.Clear();
    _request.set_request_type(Stream::CLOSE_FILE_REQUEST);
    // Announced before the request goes out, so that the reader already expects an answer when a
    // quick one arrives.
    _answers->expectAnswer();
    // A server that ended the call with OK before answering the close has not confirmed the file:
    // report it as a lost stream so that the file is sent again.
    if (!_writeDecorator(_request)) {
        ORVIK_THROW(orvik::exception::server::GrpcUnavailable, "data channel stream ended before the file was closed");
    }
    _readResponseAndCheck();
    // _readResponseAndCheck() returns normally both for a proper answer and for a call that ended
    // without an error. Only the missing stream tells the second case, in which the file is
    // unconfirmed.
    if (!_stream) {
        ORVIK_THROW(orvik::exception::server::GrpcUnavailable,
                    "data channel stream ended before the close of the file was answered");
    }
}

// The same buffer is sent again on a retry, so data must stay valid until this returns.
void DataChannelAgent::atomicWriteFile(const Path& filePath, RequestFileType fileType, const char* data, size_t len)
{
    atomicWriteFile(filePath, fileType, [&] { pwrite(data, len, 0); });
}

// writeFunc runs once per attempt and must be able to send the full content each time. One that
// moves its only copy into pwrite(std::string&&) has nothing left for a second attempt.
void DataChannelAgent::atomicWriteFile(const Path& filePath, RequestFileType fileType,
                                       const std::function<void()>& writeFunc)
{
    _retried([&](int retry) {
        Util::InterruptPoint::setInterruptPoint("DataChannelAgent::BeforeAtomicWriteFile");
        // Must precede open(), because the metadata is sent when the stream is created.
        _setMetadataEnableOverwrite(retry);
        open(filePath, fileType);
        writeFunc();
        writeFinish();
    });
}

void DataChannelAgent::writeFromSourceFile(const Path& srcFilePath, const Path& dstFilePath, RequestFileType fileType)
{
    _retried([&](int retry) {
        _setMetadataEnableOverwrite(retry);
        open(dstFilePath, fileType);
        // Opened anew in each attempt, so a retry reads from the start of the file again.
        const ScopedFd source(srcFilePath, O_RDONLY | O_CLOEXEC);
        std::vector<char> buffer(WriteRequestChunkSize, 0);
        // The size is taken once, so bytes appended later are not sent. For an empty file the loop
        // is skipped, and only the open and close requests go out.
        const uint64_t size = source.getSize();
        for (uint64_t offset = 0; offset < size;) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(size - offset, WriteRequestChunkSize));
            if (source.read(buffer.data(), piece) != piece) {
                ORVIK_THROW(orvik::exception::Exception, "failed to read from srcFd");
            }
            pwrite(buffer.data(), piece, offset);
            offset += piece;
        }
        writeFinish();
    });
}

// Repeats whole attempts: a file sent halfway is not resumed, since every attempt begins with
// open(). The attempt number is passed on so that a repeat can ask for overwriting.
void DataChannelAgent::_retried(const std::function<void(int)>& attempt)
{
    Grpc::grpcServiceRetryDecorator(
        _auth, [&](int retry, grpc::ClientContext* /*unused: the stream has its own*/) { attempt(retry); },
        _retryPolicy, Grpc::Header());
}

void DataChannelAgent::_connect()
{
    if (_stream) {
        return;
    }
    _channel = data_channel::createChannel(_auth, _rateLimiter);
    _stub = Grpc::DataChannel::DataChannel::NewStub(_channel);
    // Reads _metadata at this point, so a later change reaches only the next stream.
    _clientContext = data_channel::createStreamContext(_auth, _metadata);
    _stream = _stub->UploadData(_clientContext.get());
    // Works on *_stream and so has to be destroyed before it, an order that _endCall() and
    // _dropStream() both keep.
    _answers = std::make_unique<data_channel::UploadAnswerReader>(*_stream, _clientContext);
}

void DataChannelAgent::_throwIfClosed() const
{
    if (!_stream) {
        ORVIK_THROW(orvik::exception::Exception, "DataChannelAgent is already closed");
    }
}

// true means that gRPC took the message, not that the server has processed it. false means that
// the call ended and _endCall() found nothing to throw; _stream is null then.
bool DataChannelAgent::_writeDecorator(Request& request)
{
    bool stalled = false;
    {
        const data_channel::ProgressWatch watch(_clientContext);
        if (_stream->Write(request)) {
            return true;
        }
        stalled = watch.expired();
    }
    // Called outside the block, so the watch on the write is gone before _endCall() sets up its
    // own.
    _endCall(stalled);
    return false;
}

void DataChannelAgent::_readResponseAndCheck()
{
    using Outcome = data_channel::UploadAnswerReader::Outcome;
    switch (_answers->waitForAnswer(_response)) {
    case Outcome::Answered:
        // The close is the only request the server answers.
        if (_response.response_type() != Stream::CLOSE_FILE_RESPONSE) {
            // A wrong answer leaves the call open. It is cancelled before the throw, so that a
            // later attempt starts on a fresh stream.
            _dropStream();
            data_channel::throwUnexpectedAnswer(data_channel::answerTypeName(_response),
                                                data_channel::answerTypeName(_response, Stream::CLOSE_FILE_RESPONSE));
        }
        return;
    case Outcome::Ended:
    case Outcome::Refused:
        // Throws for a refused answer or a bad final status; otherwise it returns with _stream
        // null, which writeFinish() checks.
        _endCall(false);
        return;
    case Outcome::Stalled:
        _endCall(true);
        return;
    }
}

void DataChannelAgent::_endCall(bool stalled)
{
    // Lets the reader reach the end of the stream first, since gRPC expects the incoming messages
    // to be drained before Finish().
    _answers->waitForEnd(data_channel::StatusGrace);
    // Copied out before the reset, as the reader that holds it is destroyed on the next line.
    const auto refused = _answers->refused();
    _answers.reset();
    grpc::Status status;
    {
        // The reading may have stopped at an answer the client could not parse, with the call still open.
        const data_channel::ProgressWatch grace(_clientContext, data_channel::StatusGrace);
        status = _stream->Finish();
    }
    // Cleared ahead of the checks that may throw, so the agent counts as closed whichever way this
    // ends.
    _stream.reset();
    if (refused) {
        data_channel::throwUnexpectedAnswer(*refused, "no answer");
    }
    data_channel::checkFinalStatus(*_clientContext, status, stalled);
}

void DataChannelAgent::_dropStream()
{
    // Without the cancel, Finish() could wait for a server that keeps the call open. The status is
    // ignored because the call is being abandoned.
    _clientContext->TryCancel();
    _answers.reset();
    _stream->Finish();
    _stream.reset();
}

void DataChannelAgent::_setMetadataEnableOverwrite(int retry)
{
    if (retry == 0) {
        return;
    }
    // The entry stays for later streams of this agent too. emplace() leaves an existing entry as
    // it is, so further retries change nothing.
    _metadata.emplace(OverwriteMetadataKey, "true");
    // A stream that outlived the failed attempt still has that file open and never carried the
    // flag: only a new stream tells the server to overwrite what the attempt left.
    if (_stream) {
        _dropStream();
    }
}

} // namespace orvik
