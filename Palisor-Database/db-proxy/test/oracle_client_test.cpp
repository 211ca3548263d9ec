#include <db-proxy/oracle/oracle-client.h>
#include <db-proxy/oracle/oracle-error.h>
#include <db-proxy/oracle/oracle-oci.h>

#include <agent-backup-utils/utils/exception.h>

#include <palisor/testing/environment.h>
#include <palisor/testing/expect_error.h>
#include <palisor/testing/temp_dir.h>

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

// With no client installed the home chooses the backend; one without a module has none. Loading a module is tested
// in the proxy program, which links no fake client of its own.
TEST(OracleBackendTest, AHomeWithoutAModuleRefusesEveryLogon)
{
    const palisor::testing::TempDir home;
    const palisor::testing::ScopedEnv oracleHome("ORACLE_HOME", home.path());
    ipc::AuthInfo osAuth;
    osAuth.set_type(ipc::OS_AUTH);
    const std::string message =
        palisor::testing::messageOf<InternalError>([&] { oracleclient::oracleClient()->open(osAuth, "sysdba"); });
    EXPECT_EQ(message, "Oracle client not built in");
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
