#include "oracle/unavailable-oracle-client.h"

#include <agent-backup-utils/utils/exception.h>

namespace oracleclient {

std::unique_ptr<OracleSession> UnavailableOracleClient::open(const ipc::AuthInfo&, const std::string&)
{
    throw agentbackuputils::exception::InternalError("%s", _reason.c_str());
}

} // namespace oracleclient
