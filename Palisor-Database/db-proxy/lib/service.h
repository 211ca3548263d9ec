#pragma once

#include <kst-utils/abort-flag.h>
#include <kst-utils/platform/linux/domain-ipc.h>

#include <string>

#include <sys/types.h>

namespace dbproxy {

// The proxy's socket: the service listens there before it starts the proxy.
inline constexpr const char* kProxySocketPath = "/tmp/Palisor-DataDase-ORACLE.sock";

// The proxy's request loop: connect back to the service, then receive, dispatch and answer one request at a time
// until the abort flag is raised or the connection ends.
class Service {
public:
    // `starter` is the parent the process had when `main` began: one that ends before the set-up is still seen.
    void run(const std::string& logDirectory, pid_t starter);

    static void signal_handler(int signal);
    // Raised by SIGTERM and SIGINT, never cleared; every Oracle session and runner of a request polls it.
    static KSTUtils::abort_t& getAbortFlag();

private:
    KSTUtils::DomainIpc::IpcClient m_ipc;
};

} // namespace dbproxy
