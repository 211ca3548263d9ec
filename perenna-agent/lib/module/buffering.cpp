#include "module/buffering.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent {

void BufferingModule::_handOn(std::unique_ptr<SequentialJob>&& job, const funcPushJob& emit)
{
    {
        std::lock_guard infoLock(_infoLock);
        ++_waitSeqID;
    }
    std::unique_ptr<Job> out(std::move(job));
    emit(out, -1);
}

uint64_t BufferingModule::run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report& report)
{
    std::unique_lock lock(_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Bug: invalid workflow");
    }
    if (dynamic_cast<SequentialJob*>(job.get()) == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Error: wrong input job type");
    }
    std::unique_ptr<SequentialJob> seqJob(static_cast<SequentialJob*>(job.release()));
    const uint64_t seqID = seqJob->seqID;
    if (seqID < _waitSeqID) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid sequence ID[%lu][%lu]", seqID, _waitSeqID);
    }
    if (seqID == _waitSeqID) {
        _handOn(std::move(seqJob), emit);
        while (!_buffer.empty() && _buffer.begin()->first == _waitSeqID) {
            std::unique_ptr<SequentialJob> next;
            {
                std::lock_guard infoLock(_infoLock);
                next = std::move(_buffer.begin()->second);
                _buffer.erase(_buffer.begin());
            }
            _bufferChunkNum -= next->allocChunkNum();
            _handOn(std::move(next), emit);
        }
        return 1;
    }
    _bufferChunkNum += seqJob->allocChunkNum();
    {
        std::lock_guard infoLock(_infoLock);
        _buffer.emplace(seqID, std::move(seqJob));
    }
    if (_buffer.size() >= BufferMaxJobNum || _bufferChunkNum >= BufferMaxChunkNum) {
        report.isMemoryFull = true;
    }
    return 1;
}

void BufferingModule::prepareResume()
{
    std::lock_guard lock(_lock);
    if (!_buffer.empty() || _bufferChunkNum != 0) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "buffer is not empty, cannot resume");
    }
}

std::string BufferingModule::info()
{
    std::vector<std::string> ids;
    uint64_t waitSeqID = 0;
    {
        std::lock_guard infoLock(_infoLock);
        waitSeqID = _waitSeqID;
        for (const auto& entry : _buffer) {
            ids.push_back(std::to_string(entry.first));
        }
    }
    boost::property_tree::ptree fileBuffer;
    fileBuffer.put("waitSeqID", std::to_string(waitSeqID));
    fileBuffer.put("buffer", orvik::fmt::join(ids, " "));
    boost::property_tree::ptree root;
    root.add_child("file_buffer", fileBuffer);
    std::ostringstream text;
    boost::property_tree::write_json(text, root, true);
    return text.str();
}

} // namespace DedupAgent
