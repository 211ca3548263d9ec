#include "fake_oracle_session.h"

#include <db-proxy/oracle/oracle-error.h>

#include <pwd.h>
#include <unistd.h>

namespace palisor::testing {
namespace {

using oracleclient::OracleError;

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

// OS logon for the users the state lists as dba; account logon against the state's accounts; a preliminary
// logon needs no running instance.
void checkLogon(const Json::Value& state, const ipc::AuthInfo& auth)
{
    if (auth.type() == ipc::OS_AUTH) {
        if (!listed(state["dba_users"], processUser())) {
            throw OracleError(1031, "ORA-01031: insufficient privileges");
        }
        return;
    }
    const Json::Value& password = state["accounts"][auth.user()];
    if (!password.isString() || password.asString() != auth.password()) {
        throw OracleError(1017, "ORA-01017: invalid username/password; logon denied");
    }
}

} // namespace

std::unique_ptr<oracleclient::OracleSession> FakeOracleClient::open(const ipc::AuthInfo& auth, const std::string& mode)
{
    FakeInstanceState state;
    checkLogon(state.read(), auth);
    return std::make_unique<FakeOracleSession>(std::move(state), mode);
}

ScopedFakeOracleClient::ScopedFakeOracleClient()
{
    oracleclient::installOracleClient(std::make_shared<FakeOracleClient>());
}

ScopedFakeOracleClient::~ScopedFakeOracleClient()
{
    oracleclient::installOracleClient(nullptr);
}

} // namespace palisor::testing
