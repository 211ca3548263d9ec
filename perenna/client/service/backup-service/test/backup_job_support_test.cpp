// The outcome the jobs give a server call that threw: refusals end the backup, everything else is retried soon.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "event-handlers/backup/jobs/job_support.h"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "perenna-client/protocol/errors.h"

namespace {

// The factory returns the exception through its base class, so the function under test sees a base
// reference and has to recognise the failure by its dynamic type.
struct FailureCase {
    const char* name;
    std::function<std::unique_ptr<orvik::exception::Exception>()> make;
    JobOutcome outcome;
    // The ERROR line the failure leaves; empty when it leaves none.
    std::string logged;
};

// The lambda keeps only the pointer, so the text must outlive the returned function, as the string
// literals below do. The conversion on return compiles only for an Error that derives from
// orvik::exception::Exception.
template <typename Error> std::function<std::unique_ptr<orvik::exception::Exception>()> thrown(const char* text)
{
    return [text] { return std::make_unique<Error>(std::string(text)); };
}

class ServerFailureOutcome : public palisor::testing::CapturedLogTest<Logger> {};

TEST_F(ServerFailureOutcome, MapsEachKindOfFailure)
{
    // The maintenance and local failure rows share their outcome with the server error and
    // connection rows. They differ only in the log, where they must leave no ERROR line.
    const FailureCase cases[] = {
        {"suspended account", thrown<orvik::exception::AccountSuspended>("suspended"), JOB_REFUSED,
         "account been suspend"},
        {"bad request", thrown<Vyre::Http::BadRequest>("bad-request-text"), JOB_REFUSED, "exception: bad-request-text"},
        {"unauthorized", thrown<Vyre::Http::Unauthorized>("unauthorized-text"), JOB_REFUSED,
         "exception: unauthorized-text"},
        {"forbidden", thrown<Vyre::Http::Forbidden>("forbidden-text"), JOB_REFUSED, "exception: forbidden-text"},
        {"not found", thrown<Vyre::Http::NotFound>("not-found-text"), JOB_REFUSED, "exception: not-found-text"},
        {"conflict", thrown<Vyre::Http::Conflict>("conflict-text"), JOB_REFUSED, "exception: conflict-text"},
        {"server error", thrown<Vyre::Http::InternalServerError>("internal-text"), JOB_SERVER_CALL_FAILED,
         "exception: internal-text"},
        {"connection", thrown<Vyre::Http::ConnectionError>("connection-text"), JOB_SERVER_CALL_FAILED,
         "exception: connection-text"},
        {"maintenance", thrown<Vyre::Agent::ServerUnderMaintenance>("maintenance-text"), JOB_SERVER_CALL_FAILED, ""},
        {"local failure", thrown<orvik::exception::IOError>("io-text"), JOB_SERVER_CALL_FAILED, ""},
    };
    for (const FailureCase& failure : cases) {
        SCOPED_TRACE(failure.name);
        // The captured log grows across the rows. Cutting it at the earlier length keeps the ERROR
        // line of one row from failing a later row that expects none.
        const std::string before = log();
        const std::unique_ptr<orvik::exception::Exception> error = failure.make();
        EXPECT_EQ(JobSupport::serverFailureOutcome(*error), failure.outcome);
        const std::string added = log().substr(before.size());
        // Searching for an empty text succeeds at position 0 in whatever was logged, so a row
        // without a line needs this opposite check.
        if (failure.logged.empty()) {
            EXPECT_EQ(added.find("ERROR"), std::string::npos) << added;
        } else {
            EXPECT_NE(added.find(failure.logged), std::string::npos) << added;
        }
    }
}

} // namespace
