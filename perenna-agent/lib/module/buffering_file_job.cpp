#include "module/buffering_file_job.h"

#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent {

void BufferingFileJobModule::_handOnHeld(const funcPushJob& emit)
{
    if (_pMergedFileJob) {
        std::unique_ptr<Job> out(std::move(_pMergedFileJob));
        emit(out, -1);
    }
}

uint64_t BufferingFileJobModule::run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report&)
{
    std::unique_lock lock(_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Bug: invalid workflow");
    }
    if (dynamic_cast<FileJob*>(job.get()) == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Error: wrong input job type");
    }
    std::unique_ptr<FileJob> fileJob(static_cast<FileJob*>(job.release()));
    if (fileJob->getType() != JobType::Data) {
        _handOnHeld(emit);
        std::unique_ptr<Job> out(std::move(fileJob));
        emit(out, -1);
        return 1;
    }
    if (!_pMergedFileJob) {
        _pMergedFileJob = std::move(fileJob);
    } else if (std::unique_ptr<FileJob> givenBack = _pMergedFileJob->mergeFileJob(std::move(fileJob))) {
        _handOnHeld(emit);
        _pMergedFileJob = std::move(givenBack);
    }
    if (_pMergedFileJob->allocChunkNum() >= MergedJobChunkNum || _pMergedFileJob->isEOF()) {
        _handOnHeld(emit);
    }
    return 1;
}

void BufferingFileJobModule::flush(const funcPushJob& emit)
{
    std::lock_guard lock(_lock);
    _handOnHeld(emit);
}

void BufferingFileJobModule::prepareResume()
{
    std::lock_guard lock(_lock);
    if (_pMergedFileJob) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "file job is not empty, cannot resume");
    }
}

} // namespace DedupAgent
