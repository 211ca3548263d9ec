#include "support/captured_log.h"
#include "support/fake_instance.h"

#include "soci-sql-runner.h"
#include <db-proxy/oracle/oracle-error.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using agentbackuputils::exception::InternalError;
using agentbackuputils::exception::InvalidArgument;
using dbproxy::SqlRunner;
using oracleclient::OracleError;

ipc::AuthInfo account(const std::string& user, const std::string& password)
{
    ipc::AuthInfo auth;
    auth.set_type(ipc::ACCOUNT_AUTH);
    auth.set_user(user);
    auth.set_password(password);
    return auth;
}

ipc::AuthInfo osAuth()
{
    ipc::AuthInfo auth;
    auth.set_type(ipc::OS_AUTH);
    return auth;
}

TEST(SqlRunnerTest, ConnectStringsOfEachAuthType)
{
    KSTUtils::abort_t abort = 0;
    const SqlRunner runner(abort);
    EXPECT_EQ(runner.createConnString(osAuth(), "sysdba"), "mode=sysdba");
    EXPECT_EQ(runner.createConnString(account("system", "manager"), "sysasm"),
              "user=\"system\" password=\"manager\" mode=sysasm");

    ipc::AuthInfo unknown;
    unknown.set_type(static_cast<ipc::AuthType>(7));
    EXPECT_THROW(runner.createConnString(unknown, "sysdba"), InternalError);
    for (const auto& auth : {account("sys\"tem", "manager"), account("system", "man\"ager")}) {
        try {
            runner.createConnString(auth, "sysdba");
            FAIL() << "double quote accepted";
        } catch (const InvalidArgument& error) {
            EXPECT_STREQ(error.what(), "user name or password holds a double quote");
        }
    }
}

TEST(SqlRunnerTest, NotConnectedRunsNothingAndLogsNothing)
{
    KSTUtils::abort_t abort = 0;
    SqlRunner runner(abort);
    CapturedLog log;
    const auto expectNullSql = [](auto&& call) {
        try {
            call();
            FAIL() << "ran without a session";
        } catch (const InternalError& error) {
            EXPECT_STREQ(error.what(), "null sql ptr");
            EXPECT_EQ(error.getErrorCode(), 0);
        }
    };
    std::string text;
    expectNullSql([&] { runner.ExecuteSql("SELECT 1 FROM DUAL", dbproxy::into(text)); });
    expectNullSql([&] { runner.ExecuteSqlCB("SELECT 1 FROM DUAL", [](const oracleclient::Rows&) {}); });
    expectNullSql([&] { runner.ExecuteReplaceSql("ALTER SYSTEM SET %s", "x"); });
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(runner.isConnected());
    EXPECT_EQ(runner.get_last_query(), "");
    try {
        runner.get_backend();
        FAIL() << "backend without a session";
    } catch (const OracleError& error) {
        EXPECT_EQ(error.oraNumber(), 0);
        EXPECT_STREQ(error.what(), "invalid soci pointer (nullptr)");
    }
}

TEST(SqlRunnerTest, FailedConnectLeavesTheRunnerNotConnected)
{
    FakeInstance instance("OPEN");
    KSTUtils::abort_t abort = 0;
    SqlRunner runner(abort);
    CapturedLog log;

    runner.connect(account("system", "manager"), "sysdba");
    EXPECT_TRUE(runner.isConnected());
    ipc::AuthInfo unknown;
    unknown.set_type(static_cast<ipc::AuthType>(7));
    EXPECT_THROW(runner.connect(unknown, "sysdba"), InternalError);
    EXPECT_FALSE(runner.isConnected());

    try {
        runner.connect(account("system", "secret-word"), "sysdba");
        FAIL() << "logon accepted";
    } catch (const OracleError& error) {
        EXPECT_EQ(error.oraNumber(), 1017);
    }
    EXPECT_FALSE(runner.isConnected());
    EXPECT_FALSE(log.contains("manager")) << log.text();
    EXPECT_FALSE(log.contains("secret-word")) << log.text();
}

TEST(SqlRunnerTest, StatementsAreLoggedBeforeTheyRunAndTheirErrorsReachTheCaller)
{
    FakeInstance instance("OPEN");
    KSTUtils::abort_t abort = 0;
    SqlRunner runner(abort);
    runner.connect(osAuth(), "sysdba");
    CapturedLog log;

    std::string text;
    uint64_t number = 0;
    struct Case {
        std::function<void()> run;
        std::string logged;
    };
    const Case cases[] = {
        {[&] { runner.ExecuteSql("SELECT A FROM T WHERE N = :n", dbproxy::use(uint64_t{5}, "n")); },
         "SQL EXEC: [SELECT A FROM T WHERE N = :n, args: n = 5]"},
        {[&] { runner.ExecuteSql("SELECT A FROM T", dbproxy::into(text)); }, "SQL EXEC: [SELECT A FROM T, args: ]"},
        {[&] { runner.ExecuteSql("SELECT A, B FROM T", dbproxy::into(number), dbproxy::into(text)); },
         "SQL EXEC: [SELECT A, B FROM T, args: , ]"},
        {[&] { runner.ExecuteSql("ALTER SYSTEM FLUSH SHARED_POOL"); }, "SQL EXEC: [ALTER SYSTEM FLUSH SHARED_POOL]"},
        {[&] { runner.ExecuteReplaceSql("ALTER SYSTEM SET %s=%llu", "processes", uint64_t{300}); },
         "SQL EXEC: [ALTER SYSTEM SET processes=300]"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.logged);
        try {
            testCase.run();
            FAIL() << "statement accepted";
        } catch (const OracleError& error) {
            EXPECT_EQ(error.oraNumber(), 900);
        }
        EXPECT_TRUE(log.contains(testCase.logged + "\n")) << log.text();
    }
    EXPECT_TRUE(runner.isConnected());
    EXPECT_EQ(runner.get_last_query(), "ALTER SYSTEM SET processes=300");
}

TEST(SqlRunnerTest, ReplacedStatementsAreNeverCutAndAnEmptyOneLogsNothing)
{
    FakeInstance instance("OPEN");
    KSTUtils::abort_t abort = 0;
    SqlRunner runner(abort);
    runner.connect(osAuth(), "sysdba");
    CapturedLog log;

    const std::string name(5000, 'a');
    EXPECT_THROW(runner.ExecuteReplaceSql("ALTER SYSTEM SET %s='x'", name.c_str()), OracleError);
    EXPECT_EQ(runner.get_last_query(), "ALTER SYSTEM SET " + name + "='x'");

    const std::string before = log.text();
    EXPECT_THROW(runner.ExecuteReplaceSql(""), OracleError);
    EXPECT_EQ(log.text(), before);
}

} // namespace
