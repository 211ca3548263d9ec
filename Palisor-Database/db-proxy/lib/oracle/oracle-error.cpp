#include <db-proxy/oracle/oracle-error.h>

namespace oracleclient {

OracleError::OracleError(int oraNumber, const std::string& oracleText)
{
    updateWhat(oracleText);
    _setErrorCode(oraNumber);
    _setBacktrace();
}

} // namespace oracleclient
