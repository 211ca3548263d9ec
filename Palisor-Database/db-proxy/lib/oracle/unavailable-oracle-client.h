#pragma once

#include <db-proxy/oracle/oracle-client.h>

namespace oracleclient {

// The backend of a build without the Oracle client: every open fails.
class UnavailableOracleClient : public OracleClient {
public:
    std::unique_ptr<OracleSession> open(const ipc::AuthInfo& auth, const std::string& mode) override;
};

} // namespace oracleclient
