// Stand-in for the management service's internal gRPC API.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "palisor/testing/loopback_backup_server.h"
#include "storage_connection.pb.h"

namespace palisor::testing {

// Stand-in for the management service's internal gRPC API on the scripted loopback engine. It keeps
// storage connections: GetCred answers a stored connection by its id or its storage uuid and
// GetBasicExternalStorage a stored storage, NOT_FOUND otherwise; other methods take scripted
// outcomes. Who may ask is never judged by "x-real-ip" or "x-forwarded-for": they are only recorded.
class LoopbackManagementService {
public:
    // `host` is a literal address of this machine.
    explicit LoopbackManagementService(const std::string& host = "127.0.0.1");

    std::string address() const { return _engine.address(); }
    // "/api.<service>/<rpc>"
    static std::string method(const std::string& service, const std::string& rpc);

    // Answered for its connection id and, when given, for the storage uuid.
    void addConnection(const api::GetCredResponse& credentials, const std::optional<std::string>& storageUuid = {});

    void script(const std::string& method, std::vector<Outcome> outcomes)
    {
        _engine.script(method, std::move(outcomes));
    }
    void setStanding(const std::string& method, const Outcome& outcome) { _engine.setStanding(method, outcome); }
    std::vector<CapturedCall> calls() const { return _engine.calls(); }
    std::vector<CapturedCall> callsOf(const std::string& method) const { return _engine.callsOf(method); }

private:
    Outcome _getCred(const CapturedCall& call) const;
    Outcome _getBasicExternalStorage(const CapturedCall& call) const;

    mutable std::mutex _mutex;
    std::map<std::string, api::GetCredResponse> _byConnectionId;
    std::map<std::string, api::GetCredResponse> _byStorageUuid;
    LoopbackBackupServer _engine;
};

} // namespace palisor::testing
