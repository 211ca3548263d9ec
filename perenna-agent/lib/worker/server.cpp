/*
 * Accepts control connections on a socket file and keeps the sessions of the process. setup() arms
 * the first accept and run() drives the io_context; each accept callback whose session is found
 * starts it and arms the next accept. Control and backup sessions live in two maps that share one
 * lock and one id counter. When a session ends, its entry is erased between two hooks of the
 * derived class, the first under the lock and the second without it. setup() must come before
 * run(), or no accept is pending for a client to reach.
 */
#include "zelmdedup-agent/worker/server.h"

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/deadline_timer.hpp>
#include <cerrno>
#include <utility>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/threads/annotated_mutex.h"
#include "worker/async_listener.h"
#include "zelmdedup-agent/util/log_exception.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent::Worker {

namespace {

// Logs the exception in flight; `unknown` stands for one outside the error model.
void logCurrentException(const char* unknown)
{
    // The bare rethrow needs an exception being handled, so call this only from inside a catch
    // block; elsewhere it would terminate the process.
    try {
        throw;
    } catch (const orvik::exception::Exception& e) {
        logException(e);
    } catch (...) {
        ORVIK_LOG_ERROR("%s", unknown);
    }
}

} // namespace

struct Server::impl {
    orvik::threads::Mutex _lock;
    // Declared before the listener, the timer and the session maps, so that this reference to the
    // io_context is dropped after they are destroyed.
    std::shared_ptr<boost::asio::io_context> io;
    std::unique_ptr<AsyncListener> ctrlListener;
    std::unique_ptr<boost::asio::deadline_timer> timer;
    SessionMap sessions ORVIK_GUARDED_BY(_lock);
    SessionMap controlSessions ORVIK_GUARDED_BY(_lock);
    std::string controlSockfile;
    // One counter serves both maps. If setup() takes 0 and the first accept arms a session with 1,
    // the first backup session added after that gets 2.
    uint64_t sessionId ORVIK_GUARDED_BY(_lock) = 0;
};

Server::Server(std::string controlSockfile) : _pImpl(std::make_unique<impl>())
{
    _pImpl->controlSockfile = std::move(controlSockfile);
    if (_pImpl->controlSockfile.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "no control socket path [%s]", _pImpl->controlSockfile.c_str());
    }
    _pImpl->io = std::make_shared<boost::asio::io_context>();
    ORVIK_LOG_DEBUG("init control sockfile: [%s]", _pImpl->controlSockfile.c_str());
    try {
        _pImpl->ctrlListener = std::make_unique<AsyncListener>(_pImpl->controlSockfile, _pImpl->io);
    } catch (const std::exception& e) {
        ORVIK_THROW_ERRNO("failed to bind [%s], err[%s]", _pImpl->controlSockfile.c_str(), e.what());
    }
}

Server::~Server() = default;

// Calls functions of the derived class, so it cannot move into the constructor, where that part of
// the object does not exist yet. The accept is armed before doBeforeRun(), but its callback waits
// for run().
void Server::setup()
{
    setNewControlSessionToWait(true);
    doBeforeRun();
}

void Server::run()
{
    _pImpl->io->run();
}

void Server::setNewControlSessionToWait(bool /*isFirstSession*/)
{
    if (!_pImpl->ctrlListener) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter");
    }
    // A worker session may take the next id meanwhile: the id is taken with the lock held, the session made
    // without it.
    uint64_t id = 0;
    {
        orvik::threads::MutexLock lock(_pImpl->_lock);
        id = _pImpl->sessionId++;
    }
    std::shared_ptr<Session> session = createControlSession(id);
    {
        orvik::threads::MutexLock lock(_pImpl->_lock);
        if (!_pImpl->controlSessions.emplace(id, session).second) {
            ORVIK_THROW(orvik::exception::Exception, "failed to emplace new session to controlSessions: [%lu]",
                        static_cast<unsigned long>(id));
        }
    }
    // The callback carries the id and not the session: the map keeps the session alive, and
    // handleAcceptCB() looks it up again.
    _pImpl->ctrlListener->asyncAccept(
        session->socket(), [this, id](const boost::system::error_code& error) { handleAcceptCB(id, error); });
}

void Server::handleAcceptCB(uint64_t sessionId, const boost::system::error_code& error)
{
    // The session may go away while it starts; the call keeps it.
    std::shared_ptr<Session> session;
    {
        orvik::threads::MutexLock lock(_pImpl->_lock);
        const auto found = _pImpl->controlSessions.find(sessionId);
        if (found != _pImpl->controlSessions.end()) {
            session = found->second;
        }
    }
    if (!session) {
        ORVIK_LOG_ERROR("[Server] session not found, stop service: [%lu]", static_cast<unsigned long>(sessionId));
        stopProcess();
        return;
    }
    if (error) {
        ORVIK_LOG_ERROR("[Server] failed to accept: [%s] \n", error.message().c_str());
    } else {
        try {
            session->start();
        } catch (...) {
            // The failed session leaves its map first. The exception of start() is still the one
            // in flight afterwards, so the next line logs it and not one handled inside the
            // callback.
            sessionDoneCB(SessionType::Controller, sessionId);
            logCurrentException("[Server] session failed to start: unknown err, remove it from server sessions \n");
            stopProcess();
        }
    }
    try {
        // An accept serves one connection, so the next is armed here, also after a failed accept;
        // otherwise no further client could connect.
        setNewControlSessionToWait(false);
    } catch (...) {
        logCurrentException("[Server] failed to create new session: unknown err \n");
        stopProcess();
    }
}

// An id that is in neither map, for example one reported done twice, takes the same path as a
// throwing hook: it is logged and the process is stopped.
void Server::sessionDoneCB(SessionType sessionType, uint64_t sessionId)
{
    {
        orvik::threads::MutexLock lock(_pImpl->_lock);
        try {
            bool found = false;
            if (sessionType == SessionType::Worker) {
                found = findAndRemoveSession(_pImpl->sessions, sessionId);
            } else if (sessionType == SessionType::Controller) {
                found = findAndRemoveSession(_pImpl->controlSessions, sessionId);
            }
            if (!found) {
                ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "not found any session, stop service");
            }
        } catch (...) {
            logCurrentException("[Server] session failed to start: unknown err, remove it from server sessions \n");
            stopProcess();
        }
        ORVIK_LOG_DEBUG("Session done: session count[%zd], control_session count [%zd] \n",
                        static_cast<ssize_t>(_pImpl->sessions.size()),
                        static_cast<ssize_t>(_pImpl->controlSessions.size()));
        if (_pImpl->sessions.empty()) {
            ORVIK_LOG_DEBUG("No Session exist");
        }
    }
    // The hook may block on the worker lock; the maps are not needed meanwhile.
    afterSessionRemove();
}

bool Server::findAndRemoveSession(SessionMap& sessions, uint64_t sessionId)
{
    const auto found = sessions.find(sessionId);
    if (found == sessions.end()) {
        return false;
    }
    // The hook runs while the caller holds the lock, so it must not call members that take it,
    // such as getSessions(). If it throws, the session stays in the map.
    beforeSessionRemove(found->second);
    ORVIK_LOG_DEBUG("remove session: [%p], use count[%ld], isControlSession[%d], session count[%zd]",
                    static_cast<void*>(found->second.get()), found->second.use_count(),
                    found->second ? found->second->isControlSession() : 0, static_cast<ssize_t>(sessions.size() - 1));
    sessions.erase(found);
    return true;
}

std::shared_ptr<boost::asio::io_context> Server::getIO()
{
    return _pImpl->io;
}

// Returns a copy, so callers can walk it without the lock, and its shared pointers keep the
// sessions alive for as long as the copy lives.
Server::SessionMap Server::getSessions() const
{
    orvik::threads::MutexLock lock(_pImpl->_lock);
    return _pImpl->sessions;
}

void Server::releaseAllSessions()
{
    orvik::threads::MutexLock lock(_pImpl->_lock);
    _pImpl->sessions.clear();
    _pImpl->controlSessions.clear();
}

void Server::setTimer(std::function<void(const boost::system::error_code&)> handler, int32_t sec)
{
    if (!_pImpl->timer) {
        _pImpl->timer = std::make_unique<boost::asio::deadline_timer>(*_pImpl->io);
    }
    // There is one timer: setting a new expiry cancels a wait still pending, whose handler then
    // runs with operation_aborted.
    _pImpl->timer->expires_from_now(boost::posix_time::seconds(sec));
    _pImpl->timer->async_wait(std::move(handler));
}

uint64_t Server::addBackupSession(const std::shared_ptr<Session>& newSession)
{
    orvik::threads::MutexLock lock(_pImpl->_lock);
    const uint64_t id = _pImpl->sessionId;
    if (!_pImpl->sessions.emplace(id, newSession).second) {
        ORVIK_THROW(orvik::exception::Exception, "failed to add new session to sessions: [%lu]",
                    static_cast<unsigned long>(id));
    }
    // Advanced only after the insert succeeded; both happen under one lock, so no control session
    // can take the same id in between.
    ++_pImpl->sessionId;
    return id;
}

// Searches by pointer because the caller may have no id when adding failed halfway. It runs
// neither removal hook, and a session that is not in the map is no error.
void Server::removeBackupSession(const std::shared_ptr<Session>& newSession)
{
    orvik::threads::MutexLock lock(_pImpl->_lock);
    std::erase_if(_pImpl->sessions, [&](const auto& entry) { return entry.second.get() == newSession.get(); });
}

orvik::Path Server::getControlSocketFile() const
{
    return orvik::Path(_pImpl->controlSockfile);
}

} // namespace DedupAgent::Worker
