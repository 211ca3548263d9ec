#pragma once

#include <sys/types.h>

#include <list>
#include <vector>

#include "orvik/process/subprocess.h"
#include "orvik/socket/request_handler.h"
#include "orvik/threads/annotated_mutex.h"

namespace orvik {

// A request handler whose request functions receive the connection's descriptor, may hand
// started children over for reaping, and end their connection by throwing StopServeConnection.
// It has no practical lifetime limit.
// addForkProcess may run on any request thread while the loop reaps children: both hold the list's lock.
class RequestHandlerFork : public RequestHandler {
public:
    using HandleForkFunc = std::function<std::string(const std::string& request, int fd)>;

    struct ServeInfoFork {
        ServeInfoFork(const SocketCtx& _sctx, uint32_t _threadCnt, uint32_t _queueSize, const std::string& _magic,
                      HandleForkFunc _func, ConvertEndian _convertEndian = ConvertEndian::None);

        const SocketCtx sctx;
        const uint32_t threadCnt;
        const uint32_t queueSize;
        const std::string magic;
        const HandleForkFunc func;
        const ConvertEndian convertEndian;
    };

    // With `handleSigChild`, finished children are reaped whenever SIGCHLD arrives.
    RequestHandlerFork(const std::string& name, bool handleSigChild);
    // Stops the children still running.
    ~RequestHandlerFork() override;

    using RequestHandler::serve;
    virtual void serve(std::vector<ServeInfoFork>&& serveList, ReadyFunc readyFunc = nullptr);

    // Takes over a started child; returns its pid.
    pid_t addForkProcess(orvik::process::SubProcess&& subprocess);
    // The pids of the children this call reaped.
    std::vector<pid_t> eraseAfterSIGCHID();

private:
    std::string _handle(const std::string& payload, const ServeInfoFork& si, int fd);

    // Guards the children handed over; request threads add to them while the loop reaps.
    threads::Mutex _m;
    std::list<orvik::process::SubProcess> _forkProcessList ORVIK_GUARDED_BY(_m);
    const bool _handleSigChild;
};

} // namespace orvik
