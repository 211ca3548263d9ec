// The error type of the Oracle client interface: an ORA number and Oracle's own text.
#pragma once

#include <agent-backup-utils/utils/exception.h>

#include <string>

namespace oracleclient {

// An error the Oracle server or client reported: the ORA number (1034 for ORA-01034) is the error code,
// Oracle's own message text is the message.
class OracleError : public agentbackuputils::exception::Exception {
public:
    OracleError(int oraNumber, const std::string& oracleText);

    int oraNumber() const { return getErrorCode(); }
};

} // namespace oracleclient
