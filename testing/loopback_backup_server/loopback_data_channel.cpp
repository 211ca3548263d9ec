/*
 * Serves an in-memory file store over two bidirectional gRPC streams, one for uploads and one for
 * downloads. Each stream gets a StreamReactor whose handler logs and counts a request, carries
 * upload data over a simulated link, and then applies it to the files or fills the answers. The
 * open path belongs to one stream and lives in its handler, while files, logs, the scheduled end
 * and the link are shared by all streams under _mutex. A client opens a file with a meta request
 * before it writes or reads, and closes it afterwards.
 */
#include "palisor/testing/loopback_data_channel.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/server_callback.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <functional>
#include <iterator>
#include <utility>

#include "service.grpc.pb.h"

namespace palisor::testing {

namespace {

namespace DataChannel = orvik::Grpc::DataChannel;
using Upload = DataChannel::DataChannelStream;
using Download = DataChannel::DataChannelReadStream;

// 2 MiB, the size of a read answer's pieces unless setReadPieceSizes gives others.
constexpr uint64_t DefaultPieceSize = 2097152;
// No test file comes near this; a larger offset is a client fault, not a file to allocate.
constexpr uint64_t MaxFileSize = uint64_t{1} << 30;

// One stream: read a request, let the handler answer it, send the answers one at a time, then read
// the next. Only one operation is ever outstanding, so the handler's state needs no lock. Every
// message in either direction is counted first; a status from the count ends the stream instead.
template <typename Request, typename Response> class StreamReactor : public grpc::ServerBidiReactor<Request, Response> {
public:
    // Fills the answers; a status refuses the request and ends the stream after the answers.
    using Handler = std::function<std::optional<grpc::Status>(Request&, std::vector<Response>&)>;
    using Counter = std::function<std::optional<grpc::Status>()>;

    StreamReactor(Handler handler, Counter countMessage)
        : _handler(std::move(handler)), _countMessage(std::move(countMessage))
    {
        // Comes last, because a reaction may run on another thread as soon as the read is started.
        this->StartRead(&_request);
    }

    void OnReadDone(bool ok) override
    {
        if (!ok) {
            this->Finish(grpc::Status::OK); // the client half-closed
            return;
        }
        std::vector<Response> answers;
        // The status is kept rather than sent here: answers filled along with a refusal still go
        // out first, and _next finishes once the queue is empty.
        _finishStatus = _handler(_request, answers);
        _pending.insert(_pending.end(), std::make_move_iterator(answers.begin()),
                        std::make_move_iterator(answers.end()));
        _next();
    }

    void OnWriteDone(bool ok) override
    {
        if (!ok) {
            this->Finish(grpc::Status(grpc::StatusCode::CANCELLED, "answer not delivered"));
            return;
        }
        // Popped only now, since StartWrite was given a pointer to this element and needed it
        // until the write was done.
        _pending.pop_front();
        _next();
    }

    void OnDone() override { delete this; }

private:
    // Picks the one next operation: write a waiting answer, else finish with the handler's status,
    // else read on. A request with three answers counts as four messages, one when it is recorded
    // and one before each write. If the count ends the stream, the answers still queued are
    // dropped.
    void _next()
    {
        if (!_pending.empty()) {
            if (auto scheduled = _countMessage()) {
                this->Finish(*scheduled);
                return;
            }
            this->StartWrite(&_pending.front());
        } else if (_finishStatus) {
            this->Finish(*_finishStatus);
        } else {
            this->StartRead(&_request);
        }
    }

    Handler _handler;
    Counter _countMessage;
    Request _request;
    std::deque<Response> _pending;
    std::optional<grpc::Status> _finishStatus;
};

// A piece is written to an open file and holds the length it names, within the size cap.
std::optional<grpc::Status> refusedWritePiece(const Upload::Request& request, size_t dataSize,
                                              const std::optional<std::string>& openPath)
{
    if (!openPath) {
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "write without an open file");
    }
    // Comparing the offset with the room left avoids adding two numbers from the client, whose sum
    // could wrap. With a length of 4096 the last accepted offset is 1073737728, which ends exactly
    // at the cap.
    if (request.length() != dataSize || request.offset() > MaxFileSize - request.length()) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad write piece");
    }
    return std::nullopt;
}

std::multimap<std::string, std::string> metadataOf(const grpc::CallbackServerContext& context)
{
    std::multimap<std::string, std::string> metadata;
    for (const auto& [key, value] : context.client_metadata()) {
        metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    return metadata;
}

// An upload request read from its wire bytes without its data, which is only measured: a benchmark's
// uploads are dropped, and copying megabytes into a message first would cost the stand-in more than
// the rest of the request. False when the bytes are no such request.
bool readWithoutData(grpc::ByteBuffer& bytes, Upload::Request& request, size_t& dataSize)
{
    using google::protobuf::internal::WireFormatLite;
    grpc::ProtoBufferReader reader(&bytes);
    google::protobuf::io::CodedInputStream in(&reader);
    in.SetTotalBytesLimit(INT_MAX);
    dataSize = 0;
    // ReadTag gives 0 both at the end of the input and on a bad tag; ConsumedEntireMessage after
    // the loop tells the two apart.
    for (uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
        uint64_t value = 0;
        uint32_t size = 0;
        switch (WireFormatLite::GetTagFieldNumber(tag)) {
        case Upload::Request::kRequestTypeFieldNumber:
            if (!in.ReadVarint64(&value)) {
                return false;
            }
            // A number outside the enum is kept as it is and ends up in the default case of the
            // upload handlers.
            request.set_request_type(static_cast<Upload::RequestResponseType>(static_cast<int>(value)));
            break;
        case Upload::Request::kFilePathFieldNumber:
            if (!in.ReadVarint32(&size) || !in.ReadString(request.mutable_file_path(), static_cast<int>(size))) {
                return false;
            }
            break;
        case Upload::Request::kOffsetFieldNumber:
            if (!in.ReadVarint64(&value)) {
                return false;
            }
            request.set_offset(value);
            break;
        case Upload::Request::kLengthFieldNumber:
            if (!in.ReadVarint64(&value)) {
                return false;
            }
            request.set_length(value);
            break;
        case Upload::Request::kDataFieldNumber:
            if (!in.ReadVarint32(&size) || !in.Skip(static_cast<int>(size))) {
                return false;
            }
            // Assigned, not added: when a field is repeated on the wire the last one counts, as in
            // a full parse.
            dataSize = size;
            break;
        default:
            // Fields this reader doesn't know are stepped over by their wire type, so they don't
            // make the request malformed.
            if (!WireFormatLite::SkipField(&in, tag)) {
                return false;
            }
        }
    }
    return in.ConsumedEntireMessage();
}

// The upload method is registered raw, so its answers have to be turned into bytes here instead of
// by gRPC.
grpc::ByteBuffer serialized(const Upload::Response& response)
{
    grpc::ByteBuffer bytes;
    bool ownBuffer = false;
    grpc::SerializationTraits<Upload::Response>::Serialize(response, &bytes, &ownBuffer);
    return bytes;
}

} // namespace

// Uploads take their request bytes raw, so that a benchmark's are counted without being parsed.
class LoopbackDataChannel::Service
    : public DataChannel::DataChannel::WithRawCallbackMethod_UploadData<
          DataChannel::DataChannel::WithCallbackMethod_DownloadData<DataChannel::DataChannel::Service>> {
public:
    explicit Service(LoopbackDataChannel& owner) : _owner(owner) {}

    grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>*
    UploadData(grpc::CallbackServerContext* context) override
    {
        Stream opened{UploadMethod, metadataOf(*context)};
        // Read before the stream is moved into the log on the next line.
        const bool overwrite = opened.metadataValue("data-channel-overwrite") == "true";
        const size_t stream = _owner._openStream(std::move(opened));
        // The closure holds what belongs to this one stream: its index in the log, the overwrite
        // choice and the path now open. It is mutable because the handler changes that path from
        // request to request.
        return new StreamReactor<grpc::ByteBuffer, grpc::ByteBuffer>(
            [this, context, stream, overwrite, openPath = std::optional<std::string>()](
                grpc::ByteBuffer& bytes,
                std::vector<grpc::ByteBuffer>& answers) mutable -> std::optional<grpc::Status> {
                Upload::Request request;
                size_t dataSize = 0;
                if (!_owner._readUpload(bytes, request, dataSize)) {
                    return grpc::Status(grpc::StatusCode::INTERNAL, "malformed upload request");
                }
                // A scheduled end comes before the link and the files, so the request that
                // triggers it is logged but uses no link time and changes no file.
                if (auto scheduled = _owner._recordUpload(stream, request, dataSize)) {
                    return scheduled;
                }
                // Blocks this stream until the link has taken the data. The client context is
                // asked for cancellation so that a stalled piece doesn't outlive its stream.
                if (!_owner._carry(dataSize, [context] { return context->IsCancelled(); })) {
                    return grpc::Status(grpc::StatusCode::CANCELLED, "the stream ended on the link");
                }
                auto refusal = _owner._handleUpload(request, dataSize, overwrite, openPath);
                // Only a close is answered. Opening and writing succeed silently, and a client
                // learns of their refusal from the stream's final status.
                if (!refusal && request.request_type() == Upload::CLOSE_FILE_REQUEST) {
                    Upload::Response answer;
                    answer.set_response_type(Upload::CLOSE_FILE_RESPONSE);
                    answers.push_back(serialized(answer));
                }
                return refusal;
            },
            [this] { return _owner._countMessage(); });
    }

    grpc::ServerBidiReactor<Download::Request, Download::Response>*
    DownloadData(grpc::CallbackServerContext* context) override
    {
        const size_t stream = _owner._openStream({DownloadMethod, metadataOf(*context)});
        return new StreamReactor<Download::Request, Download::Response>(
            [this, stream, openPath = std::optional<std::string>()](const Download::Request& request,
                                                                    std::vector<Download::Response>& answers) mutable {
                // Logged and counted before it is handled, so a request that is then refused still
                // shows in requests().
                if (auto scheduled = _owner._record({stream, std::nullopt, request, 0})) {
                    return scheduled;
                }
                return _owner._handleDownload(request, openPath, answers);
            },
            [this] { return _owner._countMessage(); });
    }

private:
    LoopbackDataChannel& _owner;
};

std::optional<std::string> LoopbackDataChannel::Stream::metadataValue(const std::string& key) const
{
    const auto found = metadata.find(key);
    return found == metadata.end() ? std::nullopt : std::optional<std::string>(found->second);
}

LoopbackDataChannel::LoopbackDataChannel() : _pieceSizes{DefaultPieceSize}, _service(std::make_unique<Service>(*this))
{}

// Defined here because deleting the service needs the complete Service type, which only this
// source has.
LoopbackDataChannel::~LoopbackDataChannel() = default;

// The channel keeps ownership, so it has to outlive the server the service is registered with.
grpc::Service* LoopbackDataChannel::service()
{
    return _service.get();
}

void LoopbackDataChannel::putFile(const std::string& path, std::string bytes)
{
    std::lock_guard lock(_mutex);
    _files.insert_or_assign(path, std::move(bytes));
}

// Returns a copy. An upload's file is present from its meta request on and grows with each piece,
// so a copy taken before the close may hold only part of it.
std::optional<std::string> LoopbackDataChannel::file(const std::string& path) const
{
    std::lock_guard lock(_mutex);
    const auto found = _files.find(path);
    return found == _files.end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::vector<std::string> LoopbackDataChannel::filePaths() const
{
    std::lock_guard lock(_mutex);
    std::vector<std::string> paths;
    paths.reserve(_files.size());
    for (const auto& [path, bytes] : _files) {
        paths.push_back(path);
    }
    return paths;
}

// Streams that have the file open keep its path: a later read is refused with FAILED_PRECONDITION,
// while a later write creates the file anew.
void LoopbackDataChannel::eraseFile(const std::string& path)
{
    std::lock_guard lock(_mutex);
    _files.erase(path);
}

// From here on uploads are checked and their bytes counted, but neither stored nor logged. Files
// and log entries from before stay, and downloads work as usual.
void LoopbackDataChannel::discardUploads()
{
    std::lock_guard lock(_mutex);
    _discardUploads = true;
}

uint64_t LoopbackDataChannel::discardedBytes() const
{
    std::lock_guard lock(_mutex);
    return _discardedBytes;
}

std::vector<LoopbackDataChannel::Stream> LoopbackDataChannel::streams() const
{
    std::lock_guard lock(_mutex);
    return _streams;
}

std::vector<LoopbackDataChannel::LoggedRequest> LoopbackDataChannel::requests() const
{
    std::lock_guard lock(_mutex);
    return _requests;
}

// Counts from now over all streams and both directions, and replaces an earlier schedule. With a
// count of 3 and one download, the meta request is 1, its answer 2, and the read request ends the
// stream.
void LoopbackDataChannel::endStreamAtMessage(size_t count, const grpc::Status& status)
{
    std::lock_guard lock(_mutex);
    _endAt.emplace(count, status);
}

void LoopbackDataChannel::setReadPieceSizes(std::vector<uint64_t> sizes)
{
    std::lock_guard lock(_mutex);
    // The list must never be empty, because _handleDownload repeats its last entry. An empty
    // argument therefore restores the default.
    _pieceSizes = sizes.empty() ? std::vector<uint64_t>{DefaultPieceSize} : std::move(sizes);
}

// Used up by the next read request on whichever download stream sends it, even one with no open
// file.
void LoopbackDataChannel::scriptReadAnswer(std::vector<ReadResponse> responses)
{
    std::lock_guard lock(_mutex);
    _scriptedAnswer = std::move(responses);
}

// Sets the rate that all uploads share, 0 meaning no limit. It also lifts a stall and forgets time
// already booked on the link, then wakes waiting pieces to see the change.
void LoopbackDataChannel::limitUploads(uint64_t bytesPerSecond)
{
    {
        std::lock_guard lock(_mutex);
        _linkRate = bytesPerSecond;
        _linkBytesBeforeStall.reset();
        _linkFreeAt = std::chrono::steady_clock::now();
    }
    _linkChanged.notify_all();
}

// Sets a fresh budget rather than adding to the old one. Pieces already waiting are not notified
// but notice it at their next cancel check.
void LoopbackDataChannel::stallUploadsAfter(uint64_t bytes)
{
    std::lock_guard lock(_mutex);
    _linkBytesBeforeStall = bytes;
}

size_t LoopbackDataChannel::stalledPieces() const
{
    std::lock_guard lock(_mutex);
    return _stalledPieces;
}

// Passes one piece over the link in two steps: first the stall budget, then the time its bytes
// take at the set rate. False means the stream was cancelled while waiting. The lock is given up
// during the waits, so other streams and the owner can go on.
bool LoopbackDataChannel::_carry(size_t dataSize, const std::function<bool()>& cancelled)
{
    // A cancelled stream is looked for at this pace, since nothing wakes a waiting piece at its stream's end.
    constexpr std::chrono::milliseconds CancelCheck{100};
    std::unique_lock lock(_mutex);
    // A piece passes whole or not at all. With a budget of 10 MiB and pieces of 4 MiB, two pass
    // and the third waits with 2 MiB left. Requests without data pass even at a budget of 0, so
    // files can still be opened and closed.
    while (_linkBytesBeforeStall && *_linkBytesBeforeStall < dataSize) {
        if (cancelled()) {
            return false;
        }
        // The lock is released only inside the wait, so stalledPieces sees this piece for as long
        // as it is stalled.
        ++_stalledPieces;
        _linkChanged.wait_for(lock, CancelCheck);
        --_stalledPieces;
    }
    if (_linkBytesBeforeStall) {
        *_linkBytesBeforeStall -= dataSize;
    }
    if (_linkRate == 0 || dataSize == 0) {
        return true;
    }
    const uint64_t rate = _linkRate;
    // A piece starts when the link is free, or now if it is idle, which puts concurrent streams in
    // line. At 1000000 bytes per second, two pieces of 500000 arriving together are through after
    // 0.5 and 1.0 seconds.
    const auto carried = std::max(_linkFreeAt, std::chrono::steady_clock::now()) +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(dataSize) / static_cast<double>(rate)));
    // Booked before waiting, so that the next piece to take the lock lines up behind this one. A
    // piece cancelled later leaves its time booked.
    _linkFreeAt = carried;
    // A changed rate makes the computed time meaningless, so pieces waiting under the old one pass
    // at once.
    while (_linkRate == rate && std::chrono::steady_clock::now() < carried) {
        if (cancelled()) {
            return false;
        }
        _linkChanged.wait_until(lock, std::min(carried, std::chrono::steady_clock::now() + CancelCheck));
    }
    return true;
}

std::optional<grpc::Status> LoopbackDataChannel::_record(LoggedRequest request)
{
    {
        std::lock_guard lock(_mutex);
        _requests.push_back(std::move(request));
    }
    // Called after the block has released the lock, because _countMessage takes it itself.
    return _countMessage();
}

bool LoopbackDataChannel::_readUpload(grpc::ByteBuffer& bytes, UploadRequest& request, size_t& dataSize) const
{
    // Only the flag is read under the lock; parsing happens outside it, so a large piece doesn't
    // hold up the other streams.
    bool discarding = false;
    {
        std::lock_guard lock(_mutex);
        discarding = _discardUploads;
    }
    if (discarding) {
        return readWithoutData(bytes, request, dataSize);
    }
    if (!grpc::SerializationTraits<UploadRequest>::Deserialize(&bytes, &request).ok()) {
        return false;
    }
    dataSize = request.data().size();
    return true;
}

// Logs the request with its data emptied and only the size kept, so the log doesn't hold a second
// copy of each file. Nothing is logged while discarding, but the message still counts towards a
// scheduled end.
std::optional<grpc::Status> LoopbackDataChannel::_recordUpload(size_t stream, const UploadRequest& request,
                                                               size_t dataSize)
{
    {
        std::lock_guard lock(_mutex);
        if (!_discardUploads) {
            LoggedRequest& logged = _requests.emplace_back(LoggedRequest{stream, UploadRequest(), std::nullopt, 0});
            logged.upload->CopyFrom(request);
            if (logged.upload->has_data()) {
                // Set to empty rather than cleared, so has_data() still tells whether the request
                // carried the field.
                logged.upload->set_data("");
            }
            logged.dataSize = dataSize;
        }
    }
    return _countMessage();
}

// Takes one message off the scheduled count and returns the status when it reaches zero. The
// schedule is then removed, so it ends a single stream.
std::optional<grpc::Status> LoopbackDataChannel::_countMessage()
{
    std::lock_guard lock(_mutex);
    if (!_endAt || --_endAt->first > 0) {
        return std::nullopt;
    }
    const grpc::Status status = _endAt->second;
    _endAt.reset();
    return status;
}

size_t LoopbackDataChannel::_openStream(Stream stream)
{
    std::lock_guard lock(_mutex);
    if (_discardUploads && stream.method == UploadMethod) {
        // No stream is added, and the index is of no consequence because _recordUpload logs
        // nothing while discarding.
        return 0;
    }
    _streams.push_back(std::move(stream));
    // The index ties logged requests to their stream.
    return _streams.size() - 1;
}

std::optional<grpc::Status> LoopbackDataChannel::_handleUpload(const UploadRequest& request, size_t dataSize,
                                                               bool overwrite, std::optional<std::string>& openPath)
{
    std::lock_guard lock(_mutex);
    // Has to come before the switch: in this mode the request may have been read without its data,
    // which the write below needs.
    if (_discardUploads) {
        return _discardUpload(request, dataSize, openPath);
    }
    switch (request.request_type()) {
    case Upload::META_REQUEST:
        if (_files.count(request.file_path()) != 0 && !overwrite) {
            return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "file exists: " + request.file_path());
        }
        // Opening creates the file empty, or cuts an existing one to nothing when overwriting is
        // allowed.
        _files.insert_or_assign(request.file_path(), std::string());
        openPath = request.file_path();
        return std::nullopt;
    case Upload::WRITE_REQUEST: {
        if (auto refusal = refusedWritePiece(request, dataSize, openPath)) {
            return refusal;
        }
        std::string& stored = _files[*openPath];
        // Pieces may come in any order and may overlap. A 4-byte piece at offset 8 of an empty
        // file grows it to 12 bytes, the first eight of them zero until another piece fills them.
        const size_t end = request.offset() + request.length();
        if (stored.size() < end) {
            stored.resize(end);
        }
        stored.replace(request.offset(), request.length(), request.data());
        return std::nullopt;
    }
    case Upload::CLOSE_FILE_REQUEST:
        // Every piece is already stored, so closing only forgets the path; a further write needs a
        // new meta request. UploadData makes the answer.
        openPath.reset();
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// Runs under the lock its caller holds. Writes get the same checks as stored ones, but no file is
// looked up or made, so opening is never refused as already existing.
std::optional<grpc::Status> LoopbackDataChannel::_discardUpload(const UploadRequest& request, size_t dataSize,
                                                                std::optional<std::string>& openPath)
{
    switch (request.request_type()) {
    case Upload::META_REQUEST:
        openPath = request.file_path();
        return std::nullopt;
    case Upload::WRITE_REQUEST:
        if (auto refusal = refusedWritePiece(request, dataSize, openPath)) {
            return refusal;
        }
        _discardedBytes += request.length();
        return std::nullopt;
    case Upload::CLOSE_FILE_REQUEST:
        openPath.reset();
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

std::optional<grpc::Status> LoopbackDataChannel::_handleDownload(const DownloadRequest& request,
                                                                 std::optional<std::string>& openPath,
                                                                 std::vector<ReadResponse>& answers)
{
    std::lock_guard lock(_mutex);
    switch (request.request_type()) {
    case Download::META_REQUEST: {
        const auto found = _files.find(request.file_path());
        if (found == _files.end()) {
            return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such file: " + request.file_path());
        }
        // The path is kept rather than a reference to the file, which could be replaced or erased
        // between two requests.
        openPath = request.file_path();
        ReadResponse& answer = answers.emplace_back();
        answer.set_response_type(Download::META_RESPONSE);
        answer.set_file_size(found->second.size());
        return std::nullopt;
    }
    case Download::READ_REQUEST: {
        // Checked before the open file and the range, so scripted answers go out whatever the
        // request asks for.
        if (_scriptedAnswer) {
            answers = std::move(*_scriptedAnswer);
            _scriptedAnswer.reset();
            return std::nullopt;
        }
        const auto found = openPath ? _files.find(*openPath) : _files.end();
        if (found == _files.end()) {
            return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "read without an open file");
        }
        const std::string& stored = found->second;
        // The offset is tested first so that the subtraction can't wrap. In a file of 10 bytes,
        // offset 8 with length 3 is refused because only 2 are left, while offset 10 with length 0
        // passes and gets no answer at all.
        if (request.offset() > stored.size() || request.length() > stored.size() - request.offset()) {
            return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "read past the end of the file");
        }
        const uint64_t end = request.offset() + request.length();
        // Cuts the range by the list of sizes, repeating the last one. Sizes 4 and 2 over 11 bytes
        // give pieces of 4, 2, 2, 2 and 1.
        for (uint64_t offset = request.offset(), piece = 0; offset < end; ++piece) {
            const uint64_t wanted = _pieceSizes[std::min<size_t>(piece, _pieceSizes.size() - 1)];
            // At least one byte, so that a size of 0 can't keep the loop from advancing, and at
            // most what is left of the range.
            const uint64_t size = std::min(std::max<uint64_t>(wanted, 1), end - offset);
            ReadResponse& answer = answers.emplace_back();
            answer.set_response_type(Download::READ_RESPONSE);
            answer.set_offset(offset);
            answer.set_length(size);
            answer.set_data(stored.substr(offset, size));
            offset += size;
        }
        return std::nullopt;
    }
    case Download::CLOSE_FILE_REQUEST:
        openPath.reset();
        // Answered even when no file is open.
        answers.emplace_back().set_response_type(Download::CLOSE_FILE_RESPONSE);
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

} // namespace palisor::testing
