/*
 * Runs one statement against a fake instance that holds it, breaks the session from the test's own
 * thread until the worker finishes, and checks that the error number carried back through the
 * future is 1013.
 */
#include "support/fake_instance.h"

#include <db-proxy/oracle/oracle-error.h>
#include <db-proxy/oracle/oracle-oci.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

// A held statement returns ORA-01013 once another thread breaks it.
TEST(OracleBreakTest, BreakFromAnotherThreadCancelsTheHeldStatement)
{
    FakeInstance instance("OPEN");
    instance.state().update([](Json::Value& state) { state["hold_statements"] = true; });
    ipc::AuthInfo auth;
    auth.set_type(ipc::OS_AUTH);
    auto session = oracleclient::oracleClient()->open(auth, "sysdba");

    auto result = std::async(std::launch::async, [&] {
        try {
            session->execute("BEGIN DBMS_LOCK.SLEEP(15); END;", {});
        } catch (const oracleclient::OracleError& error) {
            return error.oraNumber();
        }
        return 0;
    });
    // Breaks repeatedly, because a single one could land before the worker has entered execute.
    while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        oracleoci::SQLBreak(session.get());
    }
    EXPECT_EQ(result.get(), 1013);
}

} // namespace
