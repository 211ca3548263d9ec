#include <db-proxy/oracle/oracle-client.h>
#include <db-proxy/oracle/oracle-error.h>
#include <db-proxy/oracle/oracle-oci.h>

#include <agent-backup-utils/utils/exception.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using agentbackuputils::exception::InternalError;
using agentbackuputils::exception::InvalidArgument;

TEST(OracleErrorTest, CarriesOracleNumberAndText)
{
    const oracleclient::OracleError error(1034, "ORA-01034: ORACLE not available");
    EXPECT_EQ(error.oraNumber(), 1034);
    EXPECT_EQ(error.getErrorCode(), 1034);
    EXPECT_STREQ(error.what(), "ORA-01034: ORACLE not available");
}

// Without the Oracle client every mode is refused, for both kinds of logon.
TEST(OracleClientTest, BuiltInClientRefusesEveryOpenWhenNoOracleClientIsBuiltIn)
{
    ipc::AuthInfo osAuth;
    osAuth.set_type(ipc::OS_AUTH);
    ipc::AuthInfo account;
    account.set_type(ipc::ACCOUNT_AUTH);
    account.set_user("system");
    account.set_password("secret");
    for (const auto* auth : {&osAuth, &account}) {
        for (const std::string mode : {"sysdba", "sysasm", "prelim"}) {
            SCOPED_TRACE(mode);
            try {
                oracleclient::oracleClient()->open(*auth, mode);
                FAIL() << "open succeeded";
            } catch (const InternalError& error) {
                EXPECT_STREQ(error.what(), "Oracle client not built in");
            }
        }
    }
}

TEST(OracleClientTest, EmptyInstallRestoresBuiltInClient)
{
    const auto builtIn = oracleclient::oracleClient();
    oracleclient::installOracleClient(nullptr);
    EXPECT_EQ(oracleclient::oracleClient(), builtIn);
}

// A session-less call must not reach the client at all.
TEST(OracleOciTest, NullSessionIsRefusedByEveryOperation)
{
    const auto expectRefused = [](auto&& call) {
        try {
            call();
            FAIL() << "call succeeded";
        } catch (const InvalidArgument& error) {
            EXPECT_STREQ(error.what(), "invalid backend pointer (nullptr)");
        }
    };
    expectRefused([] { oracleoci::startupOracle(nullptr, 0, ""); });
    expectRefused([] { oracleoci::startupOracle(nullptr, 0, "/tmp/init.ora"); });
    expectRefused([] { oracleoci::shutdownOracle(nullptr, oracleoci::kShutdownAbort); });
    expectRefused([] { oracleoci::SQLBreak(nullptr); });
}

} // namespace
