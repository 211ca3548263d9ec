// The Unix-socket front of the worker process: the process's I/O context, the control socket with
// one control session always waiting in accept, and the books of the live sessions. What a
// session is and what happens when one ends is left to the derived class's hooks.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "orvik/path.h"
#include "zelmdedup-engine/worker/session.h"

namespace DedupAgent::Worker {

enum class SessionType { Controller = 0, Worker = 1 };

class Server {
public:
    using SessionMap = std::map<uint64_t, std::shared_ptr<Session>>;

    // Listens on `controlSockfile`, which must exist as a file.
    explicit Server(std::string controlSockfile);
    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Arms the first control accept, then `doBeforeRun`.
    void setup();
    void run();
    // Posted by every session's done-notification onto the I/O context.
    void sessionDoneCB(SessionType sessionType, uint64_t sessionId);

    std::shared_ptr<boost::asio::io_context> getIO();
    // A copy: sessions come and go on other threads.
    SessionMap getSessions() const;
    void releaseAllSessions();
    void setTimer(std::function<void(const boost::system::error_code&)> handler, int32_t sec);
    uint64_t addBackupSession(const std::shared_ptr<Session>& newSession);
    void removeBackupSession(const std::shared_ptr<Session>& newSession);
    orvik::Path getControlSocketFile() const;

protected:
    // A session whose socket exists but is not connected.
    virtual std::shared_ptr<Session> createControlSession(uint64_t sessionId) = 0;
    virtual void doBeforeRun() = 0;
    virtual void beforeSessionRemove(const std::shared_ptr<Session>& session) = 0;
    virtual void afterSessionRemove() = 0;
    // Ends the process; the server's unrecoverable errors call it.
    virtual void stopProcess() = 0;

private:
    void setNewControlSessionToWait(bool isFirstSession);
    bool findAndRemoveSession(SessionMap& sessions, uint64_t sessionId);
    void handleAcceptCB(uint64_t sessionId, const boost::system::error_code& error);

    struct impl;
    std::unique_ptr<impl> _pImpl;
};

} // namespace DedupAgent::Worker
