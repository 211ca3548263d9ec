#include "support/captured_log.h"
#include "support/fake_instance.h"

#include <db-proxy/oracle/oracle-error.h>
#include <db-proxy/oracle/oracle-oci.h>

#include <palisor/testing/file_io.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using oracleclient::OracleError;

ipc::AuthInfo osAuth()
{
    ipc::AuthInfo auth;
    auth.set_type(ipc::OS_AUTH);
    return auth;
}

int oraNumberOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const OracleError& error) {
        return error.oraNumber();
    }
    return 0;
}

TEST(OracleOciTest, StartupFromPfileStartsAnIdleInstanceAndRefusesARunningOne)
{
    FakeInstance instance("SHUTDOWN");
    CapturedLog log;
    auto session = oracleclient::oracleClient()->open(osAuth(), "prelim");

    oracleoci::startupOracle(session.get(), 0, instance.pfile());
    EXPECT_EQ(instance.read()["status"].asString(), "STARTED");
    EXPECT_EQ(instance.read()["startup_pfile"].asString(), instance.pfile());

    EXPECT_EQ(oraNumberOf([&] { oracleoci::startupOracle(session.get(), 0, ""); }), 1081);
    EXPECT_TRUE(log.contains("OCI Error: Code: 1081, MSG: ORA-01081")) << log.text();
}

TEST(OracleOciTest, ShutdownAbortStopsTheInstanceAndAnOrderlyOneEndsWithItsFinalStep)
{
    FakeInstance instance("OPEN");
    auto session = oracleclient::oracleClient()->open(osAuth(), "sysdba");

    oracleoci::shutdownOracle(session.get(), oracleoci::kShutdownImmediate);
    EXPECT_EQ(instance.read()["status"].asString(), "OPEN");
    oracleoci::shutdownOracle(session.get(), oracleoci::kShutdownFinal);
    EXPECT_EQ(instance.read()["status"].asString(), "SHUTDOWN");

    FakeInstance running("MOUNTED");
    auto prelim = oracleclient::oracleClient()->open(osAuth(), "prelim");
    oracleoci::shutdownOracle(prelim.get(), oracleoci::kShutdownAbort);
    EXPECT_EQ(running.read()["status"].asString(), "SHUTDOWN");
}

TEST(OracleOciTest, IdleInstanceFailuresAreLoggedWithTheDecimalOracleCode)
{
    FakeInstance instance("SHUTDOWN");
    CapturedLog log;
    auto session = oracleclient::oracleClient()->open(osAuth(), "sysdba");

    EXPECT_EQ(oraNumberOf([&] { oracleoci::shutdownOracle(session.get(), oracleoci::kShutdownAbort); }), 1034);
    EXPECT_TRUE(log.contains("OCI Error: Code: 1034, MSG: ORA-01034: ORACLE not available, in ")) << log.text();
    EXPECT_EQ(oraNumberOf([&] { session->execute("SELECT STATUS FROM V$INSTANCE", {}); }), 1034);
}

TEST(OracleOciTest, MissingPfileFailsTheStartupAndLeavesTheInstanceIdle)
{
    FakeInstance instance("SHUTDOWN");
    auto session = oracleclient::oracleClient()->open(osAuth(), "prelim");

    EXPECT_NE(oraNumberOf([&] { oracleoci::startupOracle(session.get(), 0, instance.pfile() + ".missing"); }), 0);
    EXPECT_EQ(instance.read()["status"].asString(), "SHUTDOWN");
}

TEST(FakeOracleLogonTest, RefusedLogonsCarryTheOracleNumbers)
{
    FakeInstance instance("OPEN");
    ipc::AuthInfo account;
    account.set_type(ipc::ACCOUNT_AUTH);
    account.set_user("system");
    account.set_password("manager");
    EXPECT_NE(oracleclient::oracleClient()->open(account, "sysdba"), nullptr);

    account.set_password("wrong");
    EXPECT_EQ(oraNumberOf([&] { oracleclient::oracleClient()->open(account, "sysdba"); }), 1017);

    instance.state().update([](Json::Value& state) { state["dba_users"] = Json::arrayValue; });
    EXPECT_EQ(oraNumberOf([&] { oracleclient::oracleClient()->open(osAuth(), "sysdba"); }), 1031);

    // SYS logs on against the home's password file, not the accounts.
    account.set_user("SYS");
    account.set_password("Ch4nge_on");
    EXPECT_EQ(oraNumberOf([&] { oracleclient::oracleClient()->open(account, "sysdba"); }), 1017);
    std::filesystem::create_directories(instance.home() + "/dbs");
    palisor::testing::writeFile(instance.home() + "/dbs/orapwORCL", palisor::testing::fakePasswordFile("Ch4nge_on"));
    EXPECT_NE(oracleclient::oracleClient()->open(account, "sysdba"), nullptr);
    account.set_password("manager");
    EXPECT_EQ(oraNumberOf([&] { oracleclient::oracleClient()->open(account, "sysdba"); }), 1017);
}

TEST(FakeOracleKnobTest, FailsTheNthStatementWithTheGivenNumber)
{
    FakeInstance instance("OPEN");
    instance.state().update([](Json::Value& state) {
        state["fail_statement"]["number"] = 2;
        state["fail_statement"]["ora"] = 1157;
    });
    auto session = oracleclient::oracleClient()->open(osAuth(), "sysdba");
    EXPECT_EQ(oraNumberOf([&] { session->execute("first", {}); }), 900);
    try {
        session->execute("second", {});
        FAIL() << "second statement ran";
    } catch (const OracleError& error) {
        EXPECT_EQ(error.oraNumber(), 1157);
        EXPECT_STREQ(error.what(), "ORA-01157: fake failure");
    }
    EXPECT_EQ(session->lastQuery(), "second");
}

} // namespace
