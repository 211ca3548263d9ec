#pragma once

#include <db-proxy/oracle/oracle-client.h>

#include <memory>
#include <string>

namespace oracleclient {

// The client of the backend module that `oracleHome` holds, loaded now; nullptr when the home holds none. A module
// the trusted-path rule refuses, or one that cannot be loaded or has no entry point, throws InternalError
// "Oracle client backend [<path>] refused: <reason>".
std::shared_ptr<OracleClient> loadOracleBackend(const std::string& oracleHome);

} // namespace oracleclient
