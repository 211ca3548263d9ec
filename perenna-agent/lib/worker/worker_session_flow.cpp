// The session's side of its chain: the no-job, detach and error notifications, the flush before a
// checkpoint or a suspension, and the stream's statistics.
#include <algorithm>
#include <iomanip>
#include <sstream>

#include "orvik/exception/handle_exception.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt.h"
#include "orvik/logger.h"
#include "worker/worker_session_impl.h"
#include "zelmdedup-agent/util/log_exception.h"
#include "zelmdedup-engine/parallel/exception_preserve.h"
#include "zelmdedup-engine/parallel/performance_records.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/worker/error_mapping.h"

namespace DedupAgent::Worker {

namespace {

using orvik::exception::DedupEngine::DedupException;

bool isBufferingStage(ModuleType type)
{
    return type == ModuleType::BUFFERING || type == ModuleType::BUFFERING_FILE_JOB ||
           type == ModuleType::BUFFERING_COMPRESS || type == ModuleType::BUFFERING_ENCRYPT ||
           type == ModuleType::BUFFERING_UPLOAD;
}

} // namespace

bool WorkerSession::_flush()
{
    WorkerStatus& st = _pImpl->st;
    if (st.isFlushing) {
        ORVIK_LOG_INFO("[%s] already in flushing mode", name().c_str());
        return false;
    }
    st.isFlushing = true;
    if (st.pCurJob) {
        _pImpl->enqueue();
    }
    return _stepFlush();
}

bool WorkerSession::_stepFlush()
{
    WorkerStatus& st = _pImpl->st;
    if (_hasErr()) {
        std::rethrow_exception(_getErr());
    }
    if (!st.isFlushing) {
        ORVIK_THROW(DedupException, "not in flushing mode, worker session have done already.");
    }
    ORVIK_LOG_DEBUG("[%s]flush modules", name().c_str());
    Parallel::JobChain& chain = *_pImpl->pChain;
    if (chain.hasJob()) {
        return false;
    }
    try {
        for (;;) {
            const auto [isEnqueue, isNeedFlush] = chain.flush();
            if (isEnqueue) {
                return false;
            }
            if (!isNeedFlush) {
                break;
            }
        }
        _pImpl->getStreamState().flush();
    } catch (...) {
        st.isFlushing = false;
        throw;
    }
    st.isFlushing = false;
    return true;
}

void WorkerSession::_doFlushDoneEvent(std::exception_ptr eptr)
{
    if (eptr) {
        skip_exception([&] { _setErr(eptr); });
    }
    // Copies: a callback may clear its own slot.
    const DoneCb checkpoint = _pImpl->st.flushDoneEvent.checkpoint;
    const DoneCb suspend = _pImpl->st.flushDoneEvent.suspend;
    if (checkpoint) {
        checkpoint(eptr);
    }
    if (suspend) {
        suspend(eptr);
    }
}

void WorkerSession::_noJobCb()
{
    if (isSessionDone()) {
        return;
    }
    WorkerStatus& st = _pImpl->st;
    ORVIK_LOG_DEBUG("[%s] Got no job notify! state:[%s]", name().c_str(), toStr(st.state));
    switch (st.state) {
    case CANCEL:
        ORVIK_LOG_INFO("No job here, already in cancel mode, detach again");
        try {
            _pImpl->detachFromThreadPool();
        } catch (...) {
            _commandError(true);
        }
        return;
    case NOT_OPENED:
        // Cannot happen: no chain exists before the stream opens.
        _failImpossible(toStr(st.state));
        return;
    case WRITING:
        if (st.isFlushing) {
            std::exception_ptr eptr;
            try {
                if (!_stepFlush()) {
                    return;
                }
            } catch (...) {
                eptr = _commandError(true);
            }
            _doFlushDoneEvent(eptr);
        } else if (st.flushDoneEvent.checkpoint || st.flushDoneEvent.suspend) {
            try {
                ORVIK_THROW(DedupException, "leak flush event");
            } catch (...) {
                _endOnImpossible(std::current_exception());
            }
        }
        return;
    case CLOSED:
        try {
            _pImpl->detachFromThreadPool();
        } catch (...) {
            _doResponseCloseStream(_commandError(true));
        }
        return;
    }
}

void WorkerSession::impl::detachFromThreadPool()
{
    if (!st.isAttachTpool) {
        ORVIK_LOG_DEBUG(
            "[WorkerSession] not attach threadpool yet ==> skip it, error occurs before preparing stream or "
            "during detaching.");
        return;
    }
    const bool hasJob = pChain->hasJob();
    ORVIK_LOG_INFO("Before detachFromThreadPool, has job[%d]", hasJob ? 1 : 0);
    if (hasJob) {
        return;
    }
    st.isAttachTpool = false;
    pChain->detach();
}

void WorkerSession::_detachDoneCb(int stageId)
{
    impl& d = *_pImpl;
    try {
        const size_t removed = d.st.attachStage.erase(stageId);
        if (removed != 1) {
            ORVIK_THROW(DedupException, "stageId doesn't exist or not just one entry: [%s, %d], ret=%zu",
                        d.pChain ? d.pChain->getName().c_str() : "", stageId, removed);
        }
        if (!d.st.attachStage.empty()) {
            return;
        }
        ORVIK_LOG_DEBUG("[%s] all stages are detached. isSessionDone[%d], state[%s], this[%p]", name().c_str(),
                        isSessionDone() ? 1 : 0, toStr(d.st.state), static_cast<void*>(this));
        switch (d.st.state) {
        case NOT_OPENED:
        case WRITING:
            ORVIK_THROW(DedupException,
                        "it's impossible that stream is in state [%s] here. Detach threadpool should be triggered by "
                        "close worker stream or disconnect [%s, %d]",
                        toStr(d.st.state), d.pChain ? d.pChain->getName().c_str() : "", stageId);
        case CLOSED:
            ORVIK_LOG_DEBUG("[%s]detach done and close stream done: err[%d]",
                            d.pChain ? d.pChain->getName().c_str() : "", _hasErr() ? 1 : 0);
            _doResponseCloseStream(_getErr());
            [[fallthrough]];
        case CANCEL:
            _stopSession();
            return;
        }
    } catch (...) {
        _commandError(true);
    }
}

void WorkerSession::_errCb(std::exception_ptr eptr)
{
    if (isSessionDone()) {
        return;
    }
    WorkerStatus& st = _pImpl->st;
    if (_hasErr()) {
        ORVIK_LOG_ERROR("[%s][WorkerSession] err already occurs, skip error handling again ", name().c_str());
        return;
    }
    _setErr(eptr);
    try {
        std::rethrow_exception(eptr);
    } catch (const orvik::exception::Exception& e) {
        if (!_pImpl->hasPrintErr) {
            logException(e);
            _pImpl->hasPrintErr = true;
        }
    } catch (...) {
        ORVIK_LOG_ERROR("[WorkerSession] unknown err from stage ");
    }
    const std::exception_ptr err = _getErr();
    switch (st.state) {
    case CLOSED:
        if (st.flushDoneEvent.checkpoint || st.flushDoneEvent.suspend) {
            try {
                ORVIK_THROW(DedupException, "it's impossible that flush and close at the same time.");
            } catch (...) {
                _endOnImpossible(std::current_exception());
            }
            return;
        }
        _doResponseCloseStream(err);
        return;
    case CANCEL:
        ORVIK_LOG_ERROR("already in cancel mode, skip error handling");
        return;
    case NOT_OPENED:
        _failImpossible(toStr(st.state));
        return;
    case WRITING:
        if (st.isReading) {
            Json::Value answer(Json::objectValue);
            answer["err"] = toResponseJsonErr(err);
            _readDoneCb(answer);
        } else if (st.flushDoneEvent.checkpoint) {
            _doFlushDoneEvent(err);
        } else {
            ResponseCmd::Notify notify;
            _doResponse(CMD_NOTIFY, err, notify);
        }
        return;
    }
}

// A notification in a state that cannot have one: the session keeps the error and ends, rather
// than let it leave the loop.
void WorkerSession::_failImpossible(const char* state)
{
    try {
        ORVIK_THROW(DedupException, "it's impossible that stream is in state here [%s].", state);
    } catch (...) {
        _endOnImpossible(std::current_exception());
    }
}

void WorkerSession::_endOnImpossible(std::exception_ptr eptr)
{
    try {
        std::rethrow_exception(eptr);
    } catch (...) {
        _commandError(false);
    }
    skip_exception([&] { _setErr(eptr); });
    endSession();
}

void WorkerSession::_getStatisticCb(Request& /*req*/, Response& resp)
{
    auto& response = static_cast<ResponseCmd::GetStatistic&>(resp);
    impl& d = *_pImpl;
    ORVIK_LOG_DEBUG("[%s][CMD] Query Speed", name().c_str());
    std::exception_ptr eptr;
    response.progress.clear();
    response.profilings.clear();
    try {
        const uint8_t streamId = d.getStreamID();
        const auto speeds = Parallel::loadSpeed(d.pEngineState->repo().getRootPath(), streamId);
        response.progress = orvik::fmt::to_string(getStreamProgress().toJson());
        for (const auto& [type, info] : speeds) {
            if (type == ModuleType::MAX) {
                ORVIK_THROW(orvik::exception::Exception, "bad module id [%d]", static_cast<int>(type));
            }
            const bool inChain = std::any_of(d.moduleProperties.begin(), d.moduleProperties.end(),
                                             [type = type](const ModuleProperties& p) { return p.type == type; });
            if (!inChain || isBufferingStage(type)) {
                continue;
            }
            double ratio = 0;
            if (info.totalTime != 0) {
                std::ostringstream text;
                text << std::fixed << std::setprecision(2) << 100 * info.runTime / info.totalTime;
                ratio = std::stod(text.str());
            }
            response.profilings.push_back(
                orvik::fmt::to_string(Backup::ModuleProfiling(strModuleType(type), ratio, info.speed).toJson()));
        }
    } catch (...) {
        eptr = _commandError(true);
    }
    _doResponse(CMD_GET_STATISTIC, eptr, response);
}

void WorkerSession::impl::logBeforeStreamStop()
{
    try {
        const auto speeds = Parallel::loadSpeed(pEngineState->repo().getRootPath(), getStreamID());
        std::string counts;
        for (int type = 0; type < static_cast<int>(ModuleType::MAX); ++type) {
            const auto found = speeds.find(static_cast<ModuleType>(type));
            const auto jobs = static_cast<int32_t>(found == speeds.end() ? 0 : found->second.jobCounts);
            counts += strModuleType(static_cast<ModuleType>(type)) + ":[" + std::to_string(jobs) + "], ";
        }
        ORVIK_LOG_INFO("[%s] Just end session. Disconnect when receiving data, client maybe cancel the stream, "
                       "coredump or been killed, shutdown the worker session, Job counts in queue: [%s]",
                       getStreamName().c_str(), counts.c_str());
    } catch (const orvik::exception::Exception& e) {
        logException(e);
    }
}

} // namespace DedupAgent::Worker
