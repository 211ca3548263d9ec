// The answers of an upload stream, read by a thread of their own as they arrive. The server answers
// only the close of a file, so an answer that comes before its close was sent, or a second answer
// to one close, is refused at once instead of confirming a file the server never confirmed.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "service.grpc.pb.h"

namespace orvik::data_channel {

class UploadAnswerReader {
public:
    using Request = Grpc::DataChannel::DataChannelStream::Request;
    using Response = Grpc::DataChannel::DataChannelStream::Response;
    using Stream = grpc::ClientReaderWriter<Request, Response>;

    enum class Outcome {
        Answered, // the awaited answer, in the argument
        Ended,    // the call ended without it
        Refused,  // an answer came that was not awaited; the call is cancelled
        Stalled,  // nothing within the no-progress time-out; the call is cancelled
    };

    // Starts reading; the stream and the context outlive the reader.
    UploadAnswerReader(Stream& stream, std::shared_ptr<grpc::ClientContext> context);
    // Cancels the call unless it has ended, and waits for the reading thread.
    ~UploadAnswerReader();
    UploadAnswerReader(const UploadAnswerReader&) = delete;
    UploadAnswerReader& operator=(const UploadAnswerReader&) = delete;

    // Called before a close is sent, so that its answer, however fast, is awaited.
    void expectAnswer();
    Outcome waitForAnswer(Response& answer);
    // True when the call ended within `patience`; otherwise it is cancelled.
    bool waitForEnd(std::chrono::milliseconds patience);
    // The type of an answer that came when none was awaited.
    std::optional<std::string> refused() const;

private:
    void _run();

    Stream& _stream;
    const std::shared_ptr<grpc::ClientContext> _context;
    // Guards the answers read so far; the condition variable waits on it.
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    size_t _awaited = 0;
    std::deque<Response> _answers;
    std::optional<std::string> _refused;
    bool _ended = false;
    std::thread _thread;
};

} // namespace orvik::data_channel
