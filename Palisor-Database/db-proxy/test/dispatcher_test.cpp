/*
 * Checks in-process how BaseHandler's dispatcher turns what a handler does into a response and log
 * lines. ScriptedHandler puts a test's own lambda behind a request type, and dispatch() sends a
 * request of that type and hands back the response. The handler map is shared by the whole
 * process, so a scripted handler has to go out of scope before the next test relies on its type
 * having none.
 */
#include "support/captured_log.h"

#include "base-handler.h"
#include <db-proxy/oracle/oracle-error.h>

#include <agent-backup-utils/utils/exception.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using dbproxy::BaseHandler;

// A handler of `type` that runs `body` while it is registered.
class ScriptedHandler : public BaseHandler {
public:
    // Constructing the object is what registers it: the tests add nothing to the handler map
    // themselves, so an instance has to live for as long as its type is dispatched.
    ScriptedHandler(ipc::RequestType type, std::function<void(ipc::Response&)> body)
        : BaseHandler(type), _body(std::move(body))
    {}
    void Handle(const ipc::Request&, ipc::Response& response) override { _body(response); }

private:
    std::function<void(ipc::Response&)> _body;
};

ipc::Response dispatch(ipc::RequestType type)
{
    ipc::Request request;
    request.set_type(type);
    ipc::Response response;
    BaseHandler::dispatcher(request, response);
    return response;
}

TEST(DispatcherTest, EveryOutcomeOfAHandlerBecomesATypedResponse)
{
    // In `logged`, an empty string means that no exception line may appear. `code` is the number
    // carried by OracleError and InternalError, and 0 for the other outcomes. The last two rows
    // end their log text with a newline right after the bracket, which shows that no code is
    // logged for them.
    const struct {
        std::function<void(ipc::Response&)> body;
        ipc::ResponseType type;
        std::string text;
        int code;
        std::string logged;
    } cases[] = {
        {[](ipc::Response& response) { response.set_error_string("kept"); }, ipc::OK, "kept", 0, ""},
        {[](ipc::Response& response) {
             response.set_type(ipc::ERR);
             response.set_error_string("set sid failed");
         },
         ipc::ERR, "set sid failed", 0, ""},
        {[](ipc::Response&) { throw oracleclient::OracleError(1109, "database not open"); }, ipc::ERR_ORACLE,
         "database not open", 1109, "[TEST] execption, what: [database not open], code: [1109]"},
        {[](ipc::Response&) { throw agentbackuputils::exception::InternalError(7, "broken %s", "pipe"); }, ipc::ERR,
         "broken pipe", 7, "[TEST] execption, what: [broken pipe], code: [7]"},
        {[](ipc::Response&) { throw agentbackuputils::exception::InvalidArgument("bad"); }, ipc::ERR, "bad", 0,
         "[TEST] execption, what: [bad], code: [0]"},
        {[](ipc::Response&) { throw std::runtime_error("backup log in NOARCHIVELOG mode"); }, ipc::ERR,
         "backup log in NOARCHIVELOG mode", 0, "[TEST] execption, what: [backup log in NOARCHIVELOG mode]\n"},
        {[](ipc::Response&) { throw 42; }, ipc::ERR, "unknown exception", 0,
         "[TEST] execption, what: [unknown exception]\n"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        // Handler and log capture are new for each row, so one row's registration or exception
        // line cannot decide the next row's checks.
        ScriptedHandler handler(ipc::TEST, testCase.body);
        CapturedLog log;
        const ipc::Response response = dispatch(ipc::TEST);
        EXPECT_EQ(response.type(), testCase.type);
        EXPECT_EQ(response.error_string(), testCase.text);
        EXPECT_EQ(response.error_code(), testCase.code);
        EXPECT_TRUE(log.contains("===== start TEST =====")) << log.text();
        EXPECT_TRUE(log.contains("===== end TEST =====")) << log.text();
        // A handler that throws nothing logs no exception.
        if (testCase.logged.empty()) {
            EXPECT_FALSE(log.contains("execption")) << log.text();
        } else {
            EXPECT_TRUE(log.contains(testCase.logged)) << log.text();
        }
    }
}

TEST(DispatcherTest, TypesWithoutHandlerAreAnsweredWithoutLogging)
{
    // Capturing starts before the loop and is checked once after it, so a line logged by one of
    // the three dispatches fails the test.
    CapturedLog log;
    const struct {
        // An int, so that 99 can stand beside the enumerators; the expected text for it has
        // nothing after "type: ".
        int type;
        std::string text;
    } cases[] = {{ipc::TEST_CONNECTION, "Not found handler, type: TEST_CONNECTION"},
                 {ipc::ORACLE_APPEND_ARC_LOG, "Not found handler, type: ORACLE_APPEND_ARC_LOG"},
                 {99, "Not found handler, type: "}};
    for (const auto& testCase : cases) {
        const ipc::Response response = dispatch(static_cast<ipc::RequestType>(testCase.type));
        EXPECT_EQ(response.type(), ipc::ERR);
        EXPECT_EQ(response.error_string(), testCase.text);
    }
    EXPECT_EQ(log.text(), "");
}

TEST(DispatcherTest, RegistrationLastsAsLongAsTheHandler)
{
    {
        ScriptedHandler first(ipc::BACKUP_LOG, [](ipc::Response& response) { response.set_error_string("first"); });
        {
            // A second handler of the same type takes the place of the first one instead of being
            // refused.
            ScriptedHandler second(ipc::BACKUP_LOG,
                                   [](ipc::Response& response) { response.set_error_string("second"); });
            EXPECT_EQ(dispatch(ipc::BACKUP_LOG).error_string(), "second");
            EXPECT_EQ(BaseHandler::GetHandlerMap().at(ipc::BACKUP_LOG), &second);
        }
        // The end of `second` removes the entry and does not put `first` back, although `first`
        // still exists.
        EXPECT_EQ(BaseHandler::GetHandlerMap().count(ipc::BACKUP_LOG), 0u);
    }
    // `first` has ended with no entry left for its type, and the dispatcher still answers, with an
    // error.
    EXPECT_EQ(dispatch(ipc::BACKUP_LOG).type(), ipc::ERR);
}

} // namespace
