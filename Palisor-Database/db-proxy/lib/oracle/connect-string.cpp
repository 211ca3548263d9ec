#include "oracle/connect-string.h"

#include <agent-backup-utils/utils/exception.h>

namespace oracleclient {

std::string createConnString(const ipc::AuthInfo& auth, const std::string& mode)
{
    switch (auth.type()) {
    case ipc::OS_AUTH:
        return "mode=" + mode;
    case ipc::ACCOUNT_AUTH:
        if (auth.user().find('"') != std::string::npos || auth.password().find('"') != std::string::npos) {
            throw agentbackuputils::exception::InvalidArgument("user name or password holds a double quote");
        }
        return "user=\"" + auth.user() + "\" password=\"" + auth.password() + "\" mode=" + mode;
    default:
        throw agentbackuputils::exception::InternalError("Unknown Auth type");
    }
}

} // namespace oracleclient
