#include "upload_answer_reader.h"

#include <utility>

#include "data_channel/no_progress_timeout.h"
#include "data_channel_stream.h"

namespace orvik::data_channel {

UploadAnswerReader::UploadAnswerReader(Stream& stream, std::shared_ptr<grpc::ClientContext> context)
    : _stream(stream), _context(std::move(context)), _thread([this] { _run(); })
{}

UploadAnswerReader::~UploadAnswerReader()
{
    waitForEnd(std::chrono::milliseconds(0));
    _thread.join();
}

void UploadAnswerReader::expectAnswer()
{
    std::lock_guard lock(_mutex);
    ++_awaited;
}

UploadAnswerReader::Outcome UploadAnswerReader::waitForAnswer(Response& answer)
{
    std::unique_lock lock(_mutex);
    if (!_changed.wait_for(lock, noProgressTimeout(), [this] { return !_answers.empty() || _refused || _ended; })) {
        _context->TryCancel();
        return Outcome::Stalled;
    }
    if (!_answers.empty()) {
        answer = std::move(_answers.front());
        _answers.pop_front();
        return Outcome::Answered;
    }
    return _refused ? Outcome::Refused : Outcome::Ended;
}

bool UploadAnswerReader::waitForEnd(std::chrono::milliseconds patience)
{
    std::unique_lock lock(_mutex);
    if (_changed.wait_for(lock, patience, [this] { return _ended; })) {
        return true;
    }
    _context->TryCancel();
    _changed.wait(lock, [this] { return _ended; });
    return false;
}

std::optional<std::string> UploadAnswerReader::refused() const
{
    std::lock_guard lock(_mutex);
    return _refused;
}

void UploadAnswerReader::_run()
{
    Response answer;
    while (_stream.Read(&answer)) {
        std::lock_guard lock(_mutex);
        if (_awaited == 0) {
            if (!_refused) {
                _refused = answerTypeName(answer);
            }
            _context->TryCancel();
        } else {
            --_awaited;
            _answers.push_back(std::move(answer));
        }
        _changed.notify_all();
    }
    std::lock_guard lock(_mutex);
    _ended = true;
    _changed.notify_all();
}

} // namespace orvik::data_channel
