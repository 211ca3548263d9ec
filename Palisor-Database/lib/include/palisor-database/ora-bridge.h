// The service's end of the Oracle proxy: one `ora-bridge` child for one Oracle home, and its requests.
#pragma once

#include <ipc.pb.h>
#include <oracle.pb.h>

#include <agent-backup-utils/platform/unix/process.h>
#include <kst-utils/platform/linux/domain-ipc.h>
#include <orvik/threads/annotated_mutex.h>

#include <google/protobuf/message.h>

#include <memory>
#include <string>

namespace ZELMKSTB {

// Starts the proxy for `oracleHome` and waits for it to connect; test readiness before sending. Only one channel
// exists at a time in the process: a second constructor waits until the first channel is gone. Used by one thread.
class OraBridge {
public:
    OraBridge(const ipc::AuthInfo& auth, const std::string& oracleHome, const std::string& logPath);
    OraBridge(const OraBridge&) = delete;
    OraBridge& operator=(const OraBridge&) = delete;

    explicit operator bool() const { return m_ready; }
    bool operator!() const { return !m_ready; }

    // Each request raises OracleError with the proxy's code and text when the proxy answers with an error.
    void init(const google::protobuf::Message& oratab);
    oracle::Instance getMeta(const google::protobuf::Message& oratab);
    // `anyBytes` is the serialized google.protobuf.Any that becomes the request's message.
    void test(const std::string& anyBytes);
    void backupLog(oracle::Instance& instance);
    void backupBegin(oracle::Instance& instance);
    void backupEnd(const oracle::Instance& instance);
    void truncateLog(const oracle::Instance& instance);
    oracle::ASMInstance getASMMeta(const google::protobuf::Message& oratab);
    void recoverPreCheck(const ipc::OracleRecoverDatabaseRequest& request);
    void recoverDB(const ipc::OracleRecoverDatabaseRequest& request);
    void renameDG(const ipc::renameDGRequest& request);
    void mountASM(const ipc::MountASMRequest& request);
    void umountASM(const ipc::MountASMRequest& request);

private:
    ipc::Request request(ipc::RequestType type) const;
    ipc::Response exchange(ipc::RequestType type, const google::protobuf::Message& message);
    void _send(const ipc::Request& request, ipc::Response& response);
    // The library links into the proxy's library directory; false (logged) when they could not be made.
    bool linkClientLibraries(const std::string& oracleHome, const std::string& major);

    // The proxy socket path and the library links are one per host: held from construction to destruction.
    orvik::threads::MutexLock m_channel;
    ipc::AuthInfo m_auth_info;
    std::shared_ptr<agentbackuputils::process::SubProcess> m_proc;
    std::string m_log_path;
    KSTUtils::DomainIpc::IpcServer m_server;
    bool m_ready = false;
};

} // namespace ZELMKSTB
