// The loopback backup server's data channel: uploads kept in memory and served back as downloads.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transfer_data.pb.h"

namespace grpc {
class ByteBuffer;
class Service;
} // namespace grpc

namespace palisor::testing {

// The data channel of the loopback backup server: uploads are stored per path, downloads served
// from there, and every request of every stream is logged in arrival order. An upload may replace
// an existing file only on a stream that carries "data-channel-overwrite" = "true". Knobs end a
// stream early or make the download answers wrong.
class LoopbackDataChannel {
public:
    using UploadRequest = orvik::Grpc::DataChannel::DataChannelStream::Request;
    using DownloadRequest = orvik::Grpc::DataChannel::DataChannelReadStream::Request;
    using ReadResponse = orvik::Grpc::DataChannel::DataChannelReadStream::Response;

    static constexpr const char* UploadMethod = "/orvik.Grpc.DataChannel.DataChannel/UploadData";
    static constexpr const char* DownloadMethod = "/orvik.Grpc.DataChannel.DataChannel/DownloadData";

    struct Stream {
        std::string method;
        std::multimap<std::string, std::string> metadata;

        std::optional<std::string> metadataValue(const std::string& key) const;
    };

    // One request; an upload's data is kept only as its size (the bytes land in the stored file).
    struct LoggedRequest {
        size_t stream = 0; // index into streams()
        std::optional<UploadRequest> upload;
        std::optional<DownloadRequest> download;
        size_t dataSize = 0;
    };

    LoopbackDataChannel();
    ~LoopbackDataChannel();
    LoopbackDataChannel(const LoopbackDataChannel&) = delete;
    LoopbackDataChannel& operator=(const LoopbackDataChannel&) = delete;

    grpc::Service* service();

    void putFile(const std::string& path, std::string bytes);
    std::optional<std::string> file(const std::string& path) const;
    // Paths of the stored files, in order.
    std::vector<std::string> filePaths() const;
    void eraseFile(const std::string& path);

    // Benchmark mode: upload pieces are checked (an open file, a length that matches the data, within
    // the size cap) and counted, then dropped; no stream, request or file is kept.
    void discardUploads();
    // Bytes of the upload pieces received while discarding.
    uint64_t discardedBytes() const;

    // The link the uploads come over, shared by every stream: from now on their data is taken at `bytesPerSecond`, a
    // piece once the link has carried it (0: as fast as it comes); a stall ends.
    void limitUploads(uint64_t bytesPerSecond);
    // Once the link has carried `bytes` more of upload data, it carries nothing more, as one whose path died: the
    // pieces wait unread until limitUploads or their stream's end.
    void stallUploadsAfter(uint64_t bytes);
    // Upload pieces waiting at the stall now.
    size_t stalledPieces() const;

    std::vector<Stream> streams() const;
    std::vector<LoggedRequest> requests() const;

    // The stream that carries the `count`-th message from now (1 for the next one; a request
    // received or an answer about to be sent) ends with `status` there instead: that request is
    // logged but not handled, that answer and the rest are not sent. OK ends a call early without
    // an error.
    void endStreamAtMessage(size_t count, const grpc::Status& status);
    // Download answers are cut into pieces of these sizes in turn, the last one repeating
    // (2 MiB pieces until set).
    void setReadPieceSizes(std::vector<uint64_t> sizes);
    // The next read request is answered with exactly these responses, right or wrong.
    void scriptReadAnswer(std::vector<ReadResponse> responses);

    class Service;

private:
    friend class Service;

    // Logs and counts the request; a status when the stream must end there.
    std::optional<grpc::Status> _record(LoggedRequest request);
    // An upload request from its bytes, with the size of its data; while discarding, the data is
    // measured, not copied. False when the bytes are no upload request.
    bool _readUpload(grpc::ByteBuffer& bytes, UploadRequest& request, size_t& dataSize) const;
    // An upload request is logged without its data, and not at all while discarding.
    std::optional<grpc::Status> _recordUpload(size_t stream, const UploadRequest& request, size_t dataSize);
    std::optional<grpc::Status> _countMessage();
    // Waits until the link has carried a piece of `dataSize` bytes; false when `cancelled` says the stream ended first.
    bool _carry(size_t dataSize, const std::function<bool()>& cancelled);
    size_t _openStream(Stream stream);
    std::optional<grpc::Status> _handleUpload(const UploadRequest& request, size_t dataSize, bool overwrite,
                                              std::optional<std::string>& openPath);
    std::optional<grpc::Status> _discardUpload(const UploadRequest& request, size_t dataSize,
                                               std::optional<std::string>& openPath);
    std::optional<grpc::Status> _handleDownload(const DownloadRequest& request, std::optional<std::string>& openPath,
                                                std::vector<ReadResponse>& answers);

    mutable std::mutex _mutex;
    bool _discardUploads = false;
    uint64_t _discardedBytes = 0;
    std::map<std::string, std::string> _files;
    std::vector<Stream> _streams;
    std::vector<LoggedRequest> _requests;
    std::optional<std::pair<size_t, grpc::Status>> _endAt;
    std::condition_variable _linkChanged;
    uint64_t _linkRate = 0;
    std::optional<uint64_t> _linkBytesBeforeStall;
    size_t _stalledPieces = 0;
    // When the shared link has carried what it was given.
    std::chrono::steady_clock::time_point _linkFreeAt;
    std::vector<uint64_t> _pieceSizes;
    std::optional<std::vector<ReadResponse>> _scriptedAnswer;
    std::unique_ptr<Service> _service;
};

} // namespace palisor::testing
