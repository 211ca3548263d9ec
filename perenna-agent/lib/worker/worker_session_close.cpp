// The end of a stream and its pauses: the server's automatic suspension and the resume after it,
// closing the stream, deleting it on the server and clearing its working files.
#include <google/protobuf/text_format.h>

#include "orvik/api_retry/retry_policy.h"
#include "orvik/exception/server/exception"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/profiling/interrupt_point.h"
#include "orvik/utility"
#include "worker/worker_session_impl.h"
#include "zelmdedup-agent/backup/backup_task.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-agent/util/log_exception.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent::Worker {

namespace {

using orvik::exception::DedupEngine::DedupException;

constexpr int ResumeAttempts = 60;
constexpr int64_t ResumePollMs = 10000;
constexpr int64_t MaxResumeJobWaitSeconds = 43200000;
constexpr int64_t StopCheckMs = 100;

} // namespace

void WorkerSession::_suspendCb()
{
    _queueSequentialCommand([this] { _suspendStartCb(); });
}

void WorkerSession::_suspendStartCb()
{
    try {
        stopRecieveCommand();
        orvik::Util::InterruptPoint::setInterruptPoint("WorkerSession::DuringSuspendCB");
        if (_flush()) {
            _suspendFlushDoneCb(nullptr);
        } else {
            _pImpl->st.flushDoneEvent.suspend = [this](std::exception_ptr e) { _suspendFlushDoneCb(std::move(e)); };
        }
    } catch (...) {
        // A session that already failed cannot flush; the suspension ends like any other that failed.
        _suspendResumeEndCb(std::current_exception());
    }
}

void WorkerSession::_suspendFlushDoneCb(std::exception_ptr eptr)
{
    if (eptr) {
        _suspendResumeEndCb(eptr);
        return;
    }
    ORVIK_LOG_INFO("stream[%s] suspend", name().c_str());
    _pImpl->launchServerSuspend([this](std::exception_ptr outcome) { _suspendResumeEndCb(std::move(outcome)); });
}

void WorkerSession::impl::launchServerSuspend(DoneCb cb)
{
    asyncSuspendDone.callback = std::move(cb);
    asyncSuspendDone.result = std::async(std::launch::async, [this] {
        if (pKeepAlive) {
            pKeepAlive->stop();
        }
        std::exception_ptr eptr;
        try {
            Grpc::BackupApi::DeleteStream(getAuth(), true, nullptr);
            resume();
        } catch (const orvik::exception::Exception& e) {
            logException(e);
            eptr = std::current_exception();
        } catch (...) {
            eptr = std::current_exception();
        }
        asyncSuspendDone.notifier->send(eptr);
    });
}

void WorkerSession::impl::resume()
{
    const orvik::AuthInfo auth = getAuth();
    Grpc::BackupApi api(auth, orvik::RetryPolicy::GetGrpcDefaultRetryPolicy(
                                  auth.getAuthType(), orvik::exponential_retry_seconds, std::nullopt));
    api.setServerRepositoryId(getStreamState().getDedupResourceContext().getServerRepositoryId());
    const auto stopIfEnding = [this] {
        if (stopping.load()) {
            ORVIK_THROW(orvik::exception::Cancel, "session ends, stop resuming stream: [%s]", getStreamName().c_str());
        }
    };
    bool permitted = false;
    for (int attempt = 0; attempt < ResumeAttempts && !permitted; ++attempt) {
        stopIfEnding();
        try {
            api.keepAlive();
        } catch (const orvik::exception::server::NeedResume&) {
            ORVIK_LOG_INFO("start to resume stream: [%s]", getStreamName().c_str());
            permitted = true;
            break;
        } catch (...) {
        }
        ORVIK_LOG_INFO("wait to resume stream... [%s]", getStreamName().c_str());
        for (int64_t left = ResumePollMs; left > 0; left -= StopCheckMs) {
            stopIfEnding();
            orvik::msleep(static_cast<int>(std::min(left, StopCheckMs)));
        }
    }
    if (!permitted) {
        ORVIK_THROW(DedupException, "failed to resume stream: [%s]", getStreamName().c_str());
    }
    const Grpc::BackupApi::ResumeTask_Response answer = api.resumeTask();
    orvik::TargetInfo target;
    if (answer.has_target_info()) {
        target.targetType = answer.target_info().target_type();
        target.targetId = answer.target_info().target_id();
    }
    Backup::TokenJobTask job(auth, target, answer.job_id());
    job.setStopFlag(&stopping);
    job.wait(MaxResumeJobWaitSeconds);
    ORVIK_LOG_INFO("resume stream");
    StreamState& stream = getStreamState();
    stream.autoResume();
    auto fresh = std::make_unique<SuspendResume::KeepAlive>(stream, pSuspendNotifier);
    pKeepAlive.swap(fresh);
    fresh.reset();
    const auto mismatch = [&] {
        std::string text;
        google::protobuf::TextFormat::PrintToString(answer, &text);
        ORVIK_THROW(DedupException, "resume file id status not matched: [%s, %d]", text.c_str(),
                    st.curOpenFile ? 1 : 0);
    };
    const bool hasOpenFile = st.curOpenFile && st.curOpenFile->fileID;
    if (answer.has_last_write_file() && !answer.last_write_file().is_closed()) {
        const auto& last = answer.last_write_file();
        if (!hasOpenFile) {
            mismatch();
        }
        if (last.end_offset() != stream.getUploadOffset()) {
            ORVIK_THROW(DedupException, "resume file offset not matched: server[%lu], agent[%lu]",
                        static_cast<unsigned long>(last.end_offset()),
                        static_cast<unsigned long>(stream.getUploadOffset()));
        }
        st.curOpenFile->fileID = api.resume(orvik::Path(last.file_path()), orvik::Path(last.reference_path()));
    } else {
        if (hasOpenFile) {
            mismatch();
        }
        if (stream.getUploadOffset() != 0) {
            ORVIK_THROW(DedupException, "resume file offset not matched: server[%lu], agent[%lu]", 0ul,
                        static_cast<unsigned long>(stream.getUploadOffset()));
        }
    }
    pChain->prepareResume(stream.getStreamID());
    ORVIK_LOG_INFO("resume stream done: [%s]", getStreamName().c_str());
}

void WorkerSession::_suspendResumeEndCb(std::exception_ptr eptr)
{
    if (isSessionDone()) {
        return;
    }
    _pImpl->st.flushDoneEvent.suspend = nullptr;
    if (eptr) {
        ORVIK_LOG_WARNING("auto suspend resume failed");
        skip_exception([&] { _setErr(eptr); });
    }
    startRecieveCommand();
    _popNextCommand();
}

void WorkerSession::_closeStreamCb(Request& req, Response& /*resp*/)
{
    const auto& request = static_cast<const RequestCmd::CloseWorkerStream&>(req);
    impl& d = *_pImpl;
    ORVIK_LOG_INFO("[%s] Worker: close stream: err[%d], isSessionDone[%d]", name().c_str(), _hasErr() ? 1 : 0,
                   isSessionDone() ? 1 : 0);
    try {
        if (isSessionDone()) {
            ORVIK_THROW(orvik::exception::DedupEngine::InvalidStream, "session is already closed");
        }
        _beforeExecCommand(CMD_CLOSE_WORKER_STREAM);
        if (_hasErr()) {
            _doResponseCloseStream(_getErr());
            return;
        }
        d.isSuspended = request.is_suspended;
        if (d.st.isDirty) {
            ORVIK_THROW(orvik::exception::DedupEngine::NeedCheckpoint, "should do checkpoint before stream closed");
        }
        d.st.state = CLOSED;
        ORVIK_LOG_DEBUG("[%s] Worker = finish job chain [%s], io[%p], session ptr[%p]", name().c_str(),
                        d.pChain ? d.pChain->getName().c_str() : "", static_cast<void*>(d.pStreamIO.get()),
                        static_cast<void*>(this));
        if (d.pChain) {
            d.pChain->finish();
        }
        d.detachFromThreadPool();
    } catch (...) {
        _doResponseCloseStream(_commandError(true));
    }
}

void WorkerSession::_doResponseCloseStream(std::exception_ptr eptr)
{
    _doResponseSessionDone(CMD_CLOSE_WORKER_STREAM, std::move(eptr));
}

void WorkerSession::_doResponseSessionDone(Command cmd, std::exception_ptr eptr)
{
    if (isSessionDone()) {
        ORVIK_LOG_ERROR("[%s] [%s] already disconnected, skip response[%s]", name().c_str(), name().c_str(),
                        cmdToStr(cmd));
        return;
    }
    ResponseCmd::CloseWorkerStream response;
    if (eptr) {
        skip_exception([&] { _setErr(eptr); });
        response.err = toResponseErr(eptr);
    }
    _outhdr.cmd = cmd;
    _outhdr.isReq = false;
    _outhdr.lenRawPayLoad = 0;
    try {
        _mw->serialize(_outhdr, response);
    } catch (const orvik::exception::Exception& e) {
        logException(e);
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("failed to send response [%s], exception[%s], just stop", cmdToStr(cmd), e.what());
    }
}

void WorkerSession::impl::tryCloseStream()
{
    if (pStream) {
        try {
            const uint8_t streamId = getStreamID();
            const orvik::AuthInfo auth = getAuth();
            const auto policy = orvik::RetryPolicy::GetGrpcDefaultRetryPolicy(
                auth.getAuthType(), orvik::exponential_retry_seconds, streamId);
            Grpc::BackupApi::DeleteStream(auth, isSuspended, policy);
            pEngineState->removeStreamId(streamId);
        } catch (const orvik::exception::Exception& e) {
            logException(e);
        } catch (const std::exception& e) {
            ORVIK_LOG_ERROR("failed to delete stream err[%s]", e.what());
        }
    }
    pGrpcRetryStopper.reset();
}

void WorkerSession::clearWorkingFiles()
{
    if (_hasErr()) {
        ORVIK_LOG_ERROR("Has error, skip to clear working files");
        return;
    }
    _pImpl->getStreamState().clearWorkingFile();
}

} // namespace DedupAgent::Worker
