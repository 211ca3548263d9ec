/*
 * Opens fake Oracle sessions after checking the logon against the instance's state file. The
 * instance is found through the environment at each open, the logon is checked, and the state
 * handle then moves into the new session. The scoped class installs this client for the program
 * and takes it out again when it is destroyed.
 */
#include "fake_oracle_session.h"

#include <db-proxy/oracle/oracle-error.h>

#include <cctype>
#include <fstream>
#include <optional>

#include <pwd.h>
#include <unistd.h>

namespace palisor::testing {
namespace {

using oracleclient::OracleError;

// Goes by the effective user; one without a passwd entry gives an empty name.
std::string processUser()
{
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : "";
}

bool listed(const Json::Value& list, const std::string& name)
{
    for (const auto& item : list) {
        if (item.asString() == name) {
            return true;
        }
    }
    return false;
}

bool isSys(const std::string& user)
{
    // The length is tested first, which keeps the three index reads in range. Case does not
    // matter: "Sys" matches, "SYSTEM" does not.
    return user.size() == 3 && std::tolower(user[0]) == 's' && std::tolower(user[1]) == 'y' &&
           std::tolower(user[2]) == 's';
}

// OS logon for the users the state lists as dba; SYS against the password file; other accounts against the state's
// accounts. Any logon, preliminary ones too, works on an idle instance.
void checkLogon(const FakeInstanceState& instance, const ipc::AuthInfo& auth)
{
    const Json::Value state = instance.read();
    if (auth.type() == ipc::OS_AUTH) {
        if (!listed(state["dba_users"], processUser())) {
            throw OracleError(1031, "ORA-01031: insufficient privileges");
        }
        return;
    }
    if (isSys(auth.user())) {
        if (!sysPasswordAdmits(instance, auth.password())) {
            throw OracleError(1017, "ORA-01017: invalid username/password; logon denied");
        }
        return;
    }
    // `state` is const, so looking up an unknown account yields a null value and adds nothing.
    // Null is not a string, so an unknown account and a wrong password give the same error.
    const Json::Value& password = state["accounts"][auth.user()];
    if (!password.isString() || password.asString() != auth.password()) {
        throw OracleError(1017, "ORA-01017: invalid username/password; logon denied");
    }
}

} // namespace

std::unique_ptr<oracleclient::OracleSession> FakeOracleClient::open(const ipc::AuthInfo& auth, const std::string& mode)
{
    // Throws std::runtime_error when ORACLE_HOME or ORACLE_SID is unset or empty.
    FakeInstanceState state;
    checkLogon(state, auth);
    return std::make_unique<FakeOracleSession>(std::move(state), mode);
}

ScopedFakeOracleClient::ScopedFakeOracleClient()
{
    oracleclient::installOracleClient(std::make_shared<FakeOracleClient>());
}

ScopedFakeOracleClient::~ScopedFakeOracleClient()
{
    // Installs null; a client that was installed before this one is not put back.
    oracleclient::installOracleClient(nullptr);
}

} // namespace palisor::testing
