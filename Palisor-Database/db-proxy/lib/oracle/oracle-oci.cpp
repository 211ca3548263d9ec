#include <db-proxy/oracle/oracle-error.h>
#include <db-proxy/oracle/oracle-oci.h>

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

namespace oracleoci {
namespace {

void requireSession(const oracleclient::OracleSession* session)
{
    if (session == nullptr) {
        throw agentbackuputils::exception::InvalidArgument("invalid backend pointer (nullptr)");
    }
}

// Runs one client call; a failure is logged with the place of the call and passed on unchanged.
template <typename Call> void checkOCIFail(Call&& call, const char* file, int line)
{
    try {
        call();
    } catch (const oracleclient::OracleError& error) {
        AB_LOG_ERR("default_component", "OCI Error: Code: %d, MSG: %s, in %s:%d", error.oraNumber(), error.what(), file,
                   line);
        throw;
    }
}

} // namespace

void startupOracle(oracleclient::OracleSession* session, unsigned int flags, std::string pfile_path)
{
    requireSession(session);
    checkOCIFail([&] { session->startup(flags, pfile_path); }, __FILE__, __LINE__);
}

void shutdownOracle(oracleclient::OracleSession* session, unsigned int mode)
{
    requireSession(session);
    checkOCIFail([&] { session->shutdown(mode); }, __FILE__, __LINE__);
}

void SQLBreak(oracleclient::OracleSession* session)
{
    requireSession(session);
    checkOCIFail([&] { session->breakCall(); }, __FILE__, __LINE__);
}

} // namespace oracleoci
