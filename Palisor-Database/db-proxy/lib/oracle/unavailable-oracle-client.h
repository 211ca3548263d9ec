#pragma once

#include <db-proxy/oracle/oracle-client.h>

#include <string>
#include <utility>

namespace oracleclient {

// The client where no backend can be used: every open fails with InternalError `reason`.
class UnavailableOracleClient : public OracleClient {
public:
    explicit UnavailableOracleClient(std::string reason) : _reason(std::move(reason)) {}

    std::unique_ptr<OracleSession> open(const ipc::AuthInfo& auth, const std::string& mode) override;

private:
    const std::string _reason;
};

} // namespace oracleclient
