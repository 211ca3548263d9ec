/*
 * Runs the worker's side of a conversation as a chain of asynchronous reads on one socket: header,
 * body, optional raw payload, then the command's handler, then the next header. init must come
 * before start, which checks the peer, has the handlers registered and posts the first read. When
 * receiving is paused, the chain runs on until a command is complete, holds it back and halts;
 * startRecieveCommand runs it and takes up the chain again. The callbacks share the header,
 * handler table and pause flags in impl, and a failed step ends the session.
 */
#include "zelmdedup-engine/worker/session.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"

namespace DedupAgent::Worker {

namespace {

void logException(const orvik::exception::Exception& e)
{
    Logger::LogException(Logger::L_ERR, Logger::DEFAULT_COMPONENT, "[ERROR]", __FILE__, __LINE__,
                         static_cast<uint32_t>(::getpid()), static_cast<uint64_t>(::pthread_self()), e,
                         Logger::DEFAULT_FLAG, 0);
}

// The callbacks that run a step of the conversation; each logs a failure with lines of its own.
enum class Callback { Start, ReadHeader, ReadBody, ReadRawPayload, StartReceive };

void logFailure(Callback callback, const void* session, const orvik::exception::Exception& e)
{
    switch (callback) {
    case Callback::Start:
    case Callback::StartReceive:
        ORVIK_LOG_ERROR("[Server] err [%s] \n", e.what());
        break;
    case Callback::ReadHeader:
        ORVIK_LOG_ERROR("[Server][%p] err [%s] \n", session, e.what());
        break;
    case Callback::ReadBody:
        // No line of its own here: the exception log below is the whole record.
        break;
    case Callback::ReadRawPayload:
        ORVIK_LOG_ERROR("[Server] err [%s]", e.what());
        break;
    }
    logException(e);
}

void logDisconnect(Callback callback, const void* session, const orvik::exception::Disconnect& e)
{
    switch (callback) {
    case Callback::ReadHeader:
        // A peer that hangs up between requests is normal.
        ORVIK_LOG_DEBUG("[Server][%p] disconnect [%s] \n", session, e.what());
        break;
    case Callback::ReadBody:
    case Callback::ReadRawPayload:
        ORVIK_LOG_ERROR("[Server] disconnect [%s]", e.what());
        break;
    case Callback::Start:
    case Callback::StartReceive:
        // In these two callbacks a lost peer is logged like other failures.
        logFailure(callback, session, e);
        break;
    }
}

void logUnknownFailure(Callback callback)
{
    switch (callback) {
    case Callback::Start:
        ORVIK_LOG_ERROR("[Server] unknown err\n");
        break;
    case Callback::ReadHeader:
    case Callback::StartReceive:
        ORVIK_LOG_ERROR("[Server] unknown err \n");
        break;
    case Callback::ReadBody:
    case Callback::ReadRawPayload:
        ORVIK_LOG_ERROR("[Server] unknown err");
        break;
    }
}

// Runs one step of the conversation for `callback` of `session`. A failure leaves the stream out
// of step, so it is logged and ends the session.
template <typename Step, typename End>
void runEndingOnFailure(Callback callback, const void* session, const Step& step, const End& end)
{
    try {
        step();
        return;
    } catch (const orvik::exception::Disconnect& e) {
        // Caught ahead of Exception, whose handler would otherwise take it as well.
        logDisconnect(callback, session, e);
    } catch (const orvik::exception::Exception& e) {
        logFailure(callback, session, e);
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("[Server] std err [%s]\n", e.what());
    } catch (...) {
        logUnknownFailure(callback);
    }
    // Outside the try, so an exception thrown by end reaches the caller.
    end();
}

} // namespace

struct Session::impl {
    // Sized by CMD_MAX so that a command number below it is a valid index.
    explicit impl(bool isControlSession) : reqh(CMD_MAX), isControlSession(isControlSession) {}

    // Declared before the socket, so it is destroyed after it.
    std::shared_ptr<boost::asio::io_context> ioService;
    std::unique_ptr<ASIO_SOCKET> socket;
    std::unique_ptr<Parallel::Notify> sessionDoneNotify;
    // Filled by the pending header read, then consulted for the command and payload length. The
    // next header read must therefore wait until the current command is done.
    Header hdr;
    req_handlers reqh;
    rawdata_ptr_list rawPayload;
    // Pause flag, set by stopRecieveCommand and notifyProcessSessionDone and cleared by
    // startRecieveCommand.
    bool isStopRecv = false;
    bool isSessionDone = false;
    bool isControlSession;
    // True from the posting of a header read until the chain halts in readRequestDone.
    bool hasReadCallback = false;
    // A command that was fully read while paused. One slot is enough, because the halted chain
    // reads no further header until receiving resumes.
    std::optional<int> delayCommand;
};

Session::Session(bool isControlSession) : _pImpl(std::make_unique<impl>(isControlSession)) {}

Session::~Session()
{
    ORVIK_LOG_DEBUG("Session destruct. is control session[%d]", _pImpl->isControlSession);
    // The wrapper was built on the socket in _pImpl, so it goes while that socket still exists.
    _mw.reset();
}

void Session::init(std::shared_ptr<boost::asio::io_context> ioService, std::unique_ptr<ASIO_SOCKET>&& socket,
                   std::unique_ptr<Parallel::Notify>&& doneNotifier)
{
    // A wrapper from an earlier init goes before the socket it was built on is replaced.
    _mw.reset();
    _pImpl->ioService = std::move(ioService);
    _pImpl->socket = std::move(socket);
    _pImpl->sessionDoneNotify = std::move(doneNotifier);
    _mw = std::make_unique<MessageWrapper>(*_pImpl->socket);
}

void Session::start()
{
    runEndingOnFailure(
        Callback::Start, this,
        [&] {
            // Requests carry credentials and data keys: only root or the worker's own user may talk.
            if (!peerAllowed()) {
                // A refused peer is not an exception: the session ends without a read being
                // posted.
                endSession();
                return;
            }
            // Must run before the first header arrives, since readHeaderCB rejects a command whose
            // slot has no req.
            registerReq(_pImpl->reqh);
            postHeaderRead();
        },
        [this] { endSession(); });
}

bool Session::isControlSession() const
{
    return _pImpl->isControlSession;
}

ASIO_SOCKET& Session::socket()
{
    return *_pImpl->socket;
}

void Session::stopRecieveCommand()
{
    // A read already posted goes on; execReq then holds its command back.
    _pImpl->isStopRecv = true;
}

void Session::startRecieveCommand()
{
    if (!_pImpl->isStopRecv) {
        return;
    }
    // notifyProcessSessionDone sets the pause flag too, so without this test a finished session
    // would start reading again.
    if (_pImpl->isSessionDone) {
        ORVIK_LOG_DEBUG("session is done, stop recieving data");
        return;
    }
    runEndingOnFailure(
        Callback::StartReceive, this,
        [&] {
            ORVIK_LOG_DEBUG("[%p] startRecieveCommand, _pImpl->isStopRecv[%d]", static_cast<void*>(this),
                            _pImpl->isStopRecv);
            // Cleared before the held command runs, or execReq would hold it back again.
            _pImpl->isStopRecv = false;
            execDelayReq();
            // If receiving resumes before the chain has halted, one of its reads is still pending.
            // A second header read would then overwrite hdr and take bytes that belong to the
            // first.
            if (!_pImpl->hasReadCallback) {
                postHeaderRead();
            }
        },
        [this] { endSession(); });
}

void Session::notifyProcessSessionDone()
{
    // Both flags are set before the notification goes out, so its receiver finds the session
    // marked as done.
    _pImpl->isStopRecv = true;
    _pImpl->isSessionDone = true;
    _pImpl->sessionDoneNotify->send();
}

bool Session::isSessionDone() const
{
    return _pImpl->isSessionDone;
}

void Session::stopSocket()
{
    // Pending asio operations complete with operation_aborted; the socket itself stays open.
    _pImpl->socket->cancel();
}

bool Session::peerAllowed()
{
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(socket().native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        ORVIK_THROW_ERRNO("failed to get the peer of fd[%d]", socket().native_handle());
    }
    // SO_PEERCRED gives the ids recorded when the connection was made. For a worker with effective
    // uid 1000, peers with uid 0 or 1000 pass and 1001 is refused.
    if (peer.uid == 0 || peer.uid == ::geteuid()) {
        return true;
    }
    ORVIK_LOG_ERROR("[Server] refused peer: uid[%u], pid[%d]", static_cast<unsigned>(peer.uid),
                    static_cast<int>(peer.pid));
    return false;
}

void Session::postHeaderRead()
{
    _pImpl->hasReadCallback = true;
    // The callback holds a bare this and the read fills hdr, so the session must outlive the read.
    _mw->asyncDeserialize(_pImpl->hdr, [this](const boost::system::error_code& error) { readHeaderCB(error); });
}

void Session::readHeaderCB(const boost::system::error_code& error)
{
    runEndingOnFailure(
        Callback::ReadHeader, this,
        [&] {
            check_error_during_parsing_cmd(error);
            const int cmd = _pImpl->hdr.cmd;
            // Both bounds are excluded, and this test must precede the indexing of reqh below.
            if (cmd <= CMD_NONE || cmd >= CMD_MAX) {
                ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter: [%d], lower[%d], upper[%d]", cmd,
                            static_cast<int>(CMD_NONE), static_cast<int>(CMD_MAX));
            }
            if (!_pImpl->reqh[cmd].req) {
                ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "command not defined[%d]", cmd);
            }
            readReq(
                cmd, [this, cmd](const boost::system::error_code& e) { readBodyCB(cmd, e); }, _pImpl->reqh);
        },
        [this] { endSession(); });
}

void Session::readBodyCB(int cmd, const boost::system::error_code& error)
{
    runEndingOnFailure(
        Callback::ReadBody, this,
        [&] {
            check_error_during_parsing_cmd(error);
            // The payload has to be consumed first, or its bytes would be taken for the next
            // header. readRawPayloadCB then runs the command, so this path must neither run it nor
            // post a header read.
            if (_pImpl->hdr.lenRawPayLoad > 0) {
                _mw->asyncSplitListRead(_pImpl->rawPayload, _pImpl->reqh[cmd].splitSize,
                                        [this](const boost::system::error_code& e) { readRawPayloadCB(e); });
                return;
            }
            execReq(cmd);
            ORVIK_LOG_DEBUG("[%p] after _execRequest callback: cmd[%d], _pImpl->isStopRecv[%d]",
                            static_cast<void*>(this), cmd, _pImpl->isStopRecv);
            readRequestDone();
        },
        [this] { endSession(); });
}

void Session::readRawPayloadCB(const boost::system::error_code& error)
{
    runEndingOnFailure(
        Callback::ReadRawPayload, this,
        [&] {
            check_error_during_parsing_cmd(error);
            // hdr still describes this request, because the next header read is posted after the
            // command.
            execReq(_pImpl->hdr.cmd);
            readRequestDone();
        },
        [this] { endSession(); });
}

void Session::execReq(int cmd)
{
    RequestHandler& handler = _pImpl->reqh[cmd];
    // Checked up front because both modes below dereference req.
    if (!handler.req) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter");
    }
    // The request stays in its reqh slot, so the command number is enough for execDelayReq to run
    // it later.
    if (_pImpl->isStopRecv) {
        _pImpl->delayCommand = cmd;
        return;
    }
    // REQ_RESPONSE passes the handler a response object besides the request, REQ_ONLY passes the
    // request alone, and NONE cannot be executed.
    switch (handler.mode) {
    case REQ_RESPONSE:
        if (!handler.execResp) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "command[%d] has not specified exec handler",
                        cmd);
        }
        if (!handler.resp) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter");
        }
        handler.execResp(*handler.req, *handler.resp);
        break;
    case REQ_ONLY:
        if (!handler.exec) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "command[%d] has not specified exec handler",
                        cmd);
        }
        handler.exec(*handler.req);
        break;
    case NONE:
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "command[%d] has not specified exec handler", cmd);
    }
}

void Session::execDelayReq()
{
    if (_pImpl->delayCommand) {
        execReq(*_pImpl->delayCommand);
        _pImpl->delayCommand.reset();
    }
}

void Session::readRequestDone()
{
    // The handler may itself have paused receiving. Marking the chain as halted is what makes
    // startRecieveCommand post the next header read.
    if (_pImpl->isStopRecv) {
        _pImpl->hasReadCallback = false;
        return;
    }
    postHeaderRead();
}

} // namespace DedupAgent::Worker
