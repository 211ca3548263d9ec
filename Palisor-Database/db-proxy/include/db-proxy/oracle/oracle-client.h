// The Oracle client interface of the proxy and the choice of its backend at run time.
#pragma once

#include <ipc.pb.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace oracleclient {

// One column value; empty when the value is NULL.
using Field = std::optional<std::string>;

struct Rows {
    std::vector<std::string> columns;
    std::vector<std::vector<Field>> rows;
};

// One logged-on session with an instance. Every failure the server reports is thrown as OracleError.
class OracleSession {
public:
    virtual ~OracleSession() = default;
    OracleSession(const OracleSession&) = delete;
    OracleSession& operator=(const OracleSession&) = delete;

    // Runs one statement with its bound input values; a statement without a result set returns no rows.
    virtual Rows execute(const std::string& text, const std::vector<Field>& binds) = 0;
    // Asks the server to abort the call running on this session; safe from a thread other than the one in
    // execute.
    virtual void breakCall() = 0;
    // Starts the instance in NOMOUNT state, from the parameter file at pfilePath (empty: the default one).
    virtual void startup(unsigned int flags, const std::string& pfilePath) = 0;
    virtual void shutdown(unsigned int mode) = 0;
    // The text of the last statement prepared on this session.
    virtual std::string lastQuery() const = 0;

protected:
    OracleSession() = default;
};

// Opens sessions with the local instance that ORACLE_SID and ORACLE_HOME select.
class OracleClient {
public:
    virtual ~OracleClient() = default;

    // mode is the privilege keyword: "sysdba", "sysasm" or "prelim".
    virtual std::unique_ptr<OracleSession> open(const ipc::AuthInfo& auth, const std::string& mode) = 0;
};

// A backend is a module that the Oracle home holds at kOracleBackendModule (relative to ORACLE_HOME), loaded under
// the trusted-path rule of loaded code; its C entry point kOracleBackendEntry answers the client it provides, which
// lives as long as the process.
inline constexpr const char* kOracleBackendModule = "lib/palisor-oracle-backend.so";
inline constexpr const char* kOracleBackendEntry = "palisor_oracle_backend";
using OracleBackendEntry = OracleClient* (*)();

// The installed client, else the backend of the home that ORACLE_HOME names (loaded once), else one that refuses
// every logon with "Oracle client not built in". A backend the trusted-path rule refuses, or that cannot be loaded,
// answers a client whose every logon fails with the reason.
std::shared_ptr<OracleClient> oracleClient();
// Replaces the process's client (an empty pointer restores the choice above); call before sessions are opened.
void installOracleClient(std::shared_ptr<OracleClient> client);

} // namespace oracleclient
