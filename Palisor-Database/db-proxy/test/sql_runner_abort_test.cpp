#include "support/fake_instance.h"

#include "soci-sql-runner.h"
#include <db-proxy/oracle/oracle-error.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <pthread.h>

namespace {

// Raised as the process flag is: by a signal handler, here on the thread that runs the statement.
KSTUtils::abort_t abortFlag = 0;

void raiseAbortFlag(int)
{
    abortFlag = 1;
}

int runHeldStatement(dbproxy::SqlRunner& runner)
{
    try {
        runner.ExecuteSql("BEGIN DBMS_LOCK.SLEEP(15); END;");
    } catch (const oracleclient::OracleError& error) {
        return error.oraNumber();
    }
    return 0;
}

class SqlRunnerAbortTest : public ::testing::Test {
protected:
    SqlRunnerAbortTest() : instance("OPEN"), runner(abortFlag)
    {
        abortFlag = 0;
        struct sigaction action {};
        action.sa_handler = raiseAbortFlag;
        sigaction(SIGUSR1, &action, &previous);
        instance.state().update([](Json::Value& state) { state["hold_statements"] = true; });
        ipc::AuthInfo auth;
        auth.set_type(ipc::OS_AUTH);
        runner.connect(auth, "sysdba");
    }

    ~SqlRunnerAbortTest() override { sigaction(SIGUSR1, &previous, nullptr); }

    struct sigaction previous {};
    FakeInstance instance;
    dbproxy::SqlRunner runner;
};

// The held statement only ends when it is broken, so returning at all shows the break went out.
TEST_F(SqlRunnerAbortTest, FlagRaisedDuringAStatementBreaksIt)
{
    const pthread_t statementThread = pthread_self();
    std::thread raiser([statementThread] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(statementThread, SIGUSR1);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runHeldStatement(runner), 1013);
    raiser.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_TRUE(runner.isConnected());
}

TEST_F(SqlRunnerAbortTest, FlagRaisedBeforeTheStatementStillStartsAndBreaksIt)
{
    raise(SIGUSR1);
    EXPECT_EQ(runHeldStatement(runner), 1013);
    EXPECT_EQ(runner.get_last_query(), "BEGIN DBMS_LOCK.SLEEP(15); END;");
    EXPECT_TRUE(runner.isConnected());
}

} // namespace
