#include "request_handler_fork/request_handler_fork.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>

#include "orvik/exception/handle_exception.h"
#include "orvik/exception/throw.h"

namespace orvik {

RequestHandlerFork::ServeInfoFork::ServeInfoFork(const SocketCtx& _sctx, uint32_t _threadCnt, uint32_t _queueSize,
                                                 const std::string& _magic, HandleForkFunc _func,
                                                 ConvertEndian _convertEndian)
    : sctx(_sctx), threadCnt(_threadCnt), queueSize(_queueSize), magic(_magic), func(std::move(_func)),
      convertEndian(_convertEndian)
{
    if (threadCnt == 0 || !sctx.isValid() || !func) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "socket[%s], port[%d], threadCnt[%u]", sctx.toString().c_str(),
                    sctx.port, threadCnt);
    }
}

RequestHandlerFork::RequestHandlerFork(const std::string& name, bool handleSigChild)
    : RequestHandler(name, std::numeric_limits<uint32_t>::max()), _handleSigChild(handleSigChild)
{
    if (handleSigChild) {
        _loop.setSignal(SIGCHLD, [this](int) {
            try {
                eraseAfterSIGCHID();
            } catch (...) {
                orvik::exception::handleException(orvik::exception::HandleType::Ignore, "reaping children");
            }
        });
    }
}

RequestHandlerFork::~RequestHandlerFork()
{
    const threads::MutexLock lock(_m);
    _forkProcessList.clear();
}

pid_t RequestHandlerFork::addForkProcess(orvik::process::SubProcess&& subprocess)
{
    const threads::MutexLock lock(_m);
    _forkProcessList.push_back(std::move(subprocess));
    const pid_t pid = _forkProcessList.back().getChildPid();
    // A child that ended before it was listed spent its SIGCHLD on a list without it: signal again
    // so the loop reaps it. One that ends later is found by the handler, which waits for _m.
    siginfo_t ended{};
    if (_handleSigChild && ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended.si_pid == pid) {
        ::kill(::getpid(), SIGCHLD);
    }
    return pid;
}

std::vector<pid_t> RequestHandlerFork::eraseAfterSIGCHID()
{
    const threads::MutexLock lock(_m);
    std::vector<pid_t> reaped;
    for (auto child = _forkProcessList.begin(); child != _forkProcessList.end();) {
        const pid_t pid = child->waitNoHang();
        if (pid >= 1) {
            reaped.push_back(pid);
            child = _forkProcessList.erase(child);
        } else {
            ++child;
        }
    }
    return reaped;
}

std::string RequestHandlerFork::_handle(const std::string& payload, const ServeInfoFork& si, int fd)
{
    if (!si.func) {
        return {};
    }
    try {
        return si.func(payload, fd);
    } catch (const orvik::exception::StopServeConnection&) {
        throw;
    } catch (...) {
        return _reportCurrentException(si.sctx);
    }
}

void RequestHandlerFork::serve(std::vector<ServeInfoFork>&& serveList, ReadyFunc readyFunc)
{
    if (serveList.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Empty serve list");
    }
    _prepareServe(readyFunc);
    if (serveList.size() == 1 && serveList.front().threadCnt == 1) {
        const ServeInfoFork& entry = serveList.front();
        _loop.setSocketResponser(entry.sctx, entry.magic, entry.sctx.path.empty(),
                                 AsyncLoop::ForkRequestHandler([this, &entry](int fd, std::string& payload) {
                                     return _handle(payload, entry, fd);
                                 }),
                                 entry.convertEndian);
        _loop.dispatch();
        return;
    }
    std::vector<PoolEntry> entries;
    for (const ServeInfoFork& entry : serveList) {
        entries.push_back({entry.sctx, entry.threadCnt, entry.queueSize, [this, &entry](int fd) {
                               _serveConnection(fd, entry.sctx, entry.magic, entry.convertEndian,
                                                [&](std::string& payload) { return _handle(payload, entry, fd); });
                           }});
    }
    _servePools(entries);
}

} // namespace orvik
