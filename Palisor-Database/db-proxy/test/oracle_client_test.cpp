#include <db-proxy/oracle-command.h>
#include <db-proxy/oracle/oracle-client.h>
#include <db-proxy/oracle/oracle-error.h>
#include <db-proxy/oracle/oracle-oci.h>

#include <agent-backup-utils/utils/exception.h>

#include <palisor/testing/environment.h>
#include <palisor/testing/expect_error.h>
#include <palisor/testing/fake_oracle.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/temp_dir.h>

#include <json/writer.h>

#include <gtest/gtest.h>

#include <filesystem>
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

// The sample instance in a scratch Oracle home, with no client installed: the home chooses the backend.
class OracleBackendTest : public ::testing::Test {
protected:
    OracleBackendTest()
    {
        std::filesystem::create_directories(home / "fake-instance");
        const Json::Value state = palisor::testing::sampleInstanceState("OPEN", home / "oradata");
        palisor::testing::writeFile(home / "fake-instance/ORCL.json",
                                    Json::writeString(Json::StreamWriterBuilder(), state));
    }

    std::string module() const { return home / oracleclient::kOracleBackendModule; }

    palisor::testing::TempDir home;
    palisor::testing::ScopedEnv oracleHome{"ORACLE_HOME", home.path()};
    palisor::testing::ScopedEnv oracleSid{"ORACLE_SID", std::string("ORCL")};
};

ipc::AuthInfo osAuth()
{
    ipc::AuthInfo auth;
    auth.set_type(ipc::OS_AUTH);
    return auth;
}

bool mapped(const std::string& path)
{
    return palisor::testing::readFile("/proc/self/maps").find(path) != std::string::npos;
}

TEST_F(OracleBackendTest, TheBackendIsTheModuleOfTheOracleHomeLoadedOnce)
{
    palisor::testing::installFakeOracleClient(home.path(), PALISOR_FAKE_ORACLE_BACKEND);
    const auto client = oracleclient::oracleClient();
    const auto session = client->open(osAuth(), "sysdba");
    const oracleclient::Rows rows = session->execute(oraclecommand::STATUS, {});
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0][0], "OPEN");
    EXPECT_EQ(oracleclient::oracleClient(), client);
}

TEST_F(OracleBackendTest, AHomeWithoutAModuleRefusesEveryLogon)
{
    const std::string message =
        palisor::testing::messageOf<InternalError>([] { oracleclient::oracleClient()->open(osAuth(), "sysdba"); });
    EXPECT_EQ(message, "Oracle client not built in");
}

// Whoever can change the module or a folder above it could choose the code the proxy runs.
TEST_F(OracleBackendTest, AModuleTheTrustedPathRuleRefusesIsNeverLoaded)
{
    std::filesystem::create_directories(std::filesystem::path(module()).parent_path());
    std::filesystem::copy_file(PALISOR_FAKE_ORACLE_BACKEND, module());
    const std::string message =
        palisor::testing::messageOf<InternalError>([] { oracleclient::oracleClient()->open(osAuth(), "sysdba"); });
    EXPECT_EQ(message, "Oracle client backend [" + module() +
                           "] refused: /tmp: not owned by root or writable by group or others");
    EXPECT_FALSE(mapped(module()));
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
