#include "soci-sql-runner.h"

#include "oracle/connect-string.h"
#include <db-proxy/oracle/oracle-error.h>
#include <db-proxy/oracle/oracle-oci.h>

#include <kst-utils/tasks.h>

#include <chrono>

namespace dbproxy {

void nullValueFetched()
{
    throw agentbackuputils::exception::InternalError("null value fetched and no indicator defined");
}

void SqlRunner::connect(const ipc::AuthInfo& auth, std::string mode)
{
    disconnect();
    // Refuses what the client could not be handed before any logon; the string itself never leaves here.
    createConnString(auth, mode);
    m_sql = oracleclient::oracleClient()->open(auth, mode);
}

std::string SqlRunner::createConnString(const ipc::AuthInfo& auth, const std::string& mode) const
{
    return oracleclient::createConnString(auth, mode);
}

oracleclient::OracleSession* SqlRunner::get_backend() const
{
    if (!m_sql) {
        throw oracleclient::OracleError(0, "invalid soci pointer (nullptr)");
    }
    return m_sql.get();
}

void SqlRunner::ExecuteTemplate(const std::function<void()>& log, const std::function<void()>& run)
{
    if (!m_sql) {
        throw agentbackuputils::exception::InternalError("null sql ptr");
    }
    log();
    const auto breakUntilDone = [this](std::future<void>& statement) {
        while (statement.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            oracleoci::SQLBreak(get_backend());
        }
    };
    KSTUtils::abortDecorator(m_abort_flag, run, breakUntilDone);
}

} // namespace dbproxy
