/*
 * Sends JSON requests through the one ServiceCommandDispatcher and checks its return value, the
 * response and what reaches the log. The registered handlers serve as prototypes: each handled
 * request runs on an instance of its own, which is gone afterwards. As the tests cannot reach
 * those instances, RecordingHandler reports through the global trace, which also tells it which
 * result to return or whether to throw. The dispatcher outlives each test, so the fixture
 * registers its handlers anew and clears the trace afterwards.
 */
#include <gtest/gtest.h>
#include <json/reader.h>

#include <stdexcept>
#include <string>

#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "perenna-client/base/service_handler.h"

namespace {

// What the handlers of one test saw and did.
struct Trace {
    // Counted in the default constructor only, so an instance made by copying would raise just the
    // destroyed count and the two would no longer match.
    int constructed = 0;
    int destroyed = 0;
    std::string password;
    int result = 0;
    bool throws = false;
    bool wroteState = false;
};
Trace trace;

class RecordingHandler : public ClonableServiceHandler<RecordingHandler> {
public:
    RecordingHandler() { ++trace.constructed; }
    ~RecordingHandler() override { ++trace.destroyed; }
    int handle(const Json::Value& request, Json::Value& response) override
    {
        // Fails if one instance gets two requests, or if a new one is copied from an instance that
        // has already handled one.
        EXPECT_FALSE(_touched) << "every request gets a fresh instance";
        _touched = true;
        trace.password = request.get("password", "").asString();
        // The throw comes before anything is written to the response, so what the caller finds
        // there afterwards is the dispatcher's own answer.
        if (trace.throws) {
            // A member of the wrong type, as a handler reading a request may meet it.
            return request["count"].asInt();
        }
        response["id"] = "access-token-value";
        response["token"] = "jwt-value";
        response["status"] = trace.result;
        if (trace.result < 0) {
            response["error"]["code"] = 5;
        }
        return trace.result;
    }

private:
    bool _touched = false;
};

class OtherHandler : public ClonableServiceHandler<OtherHandler> {
public:
    int handle(const Json::Value&, Json::Value& response) override
    {
        response = "other";
        return 0;
    }
};

Json::Value parse(const std::string& text)
{
    Json::Value value;
    // EXPECT and not ASSERT, because the fatal form needs a function returning void. After a parse
    // failure the test goes on with whatever value holds.
    EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
    return value;
}

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The masking test needs the request and response lines to be written; were they filtered
        // out, its checks for absent secrets would prove nothing.
        Logger::SetCompLevel(Logger::DEFAULT_FLAG, "service_handlers", Logger::L_DEBUG);
        trace = Trace();
        dispatcher.registerHandler("get_token", std::make_unique<RecordingHandler>());
        dispatcher.registerHandler("logout", std::make_unique<RecordingHandler>());
        // Registering constructs two prototypes and, once an earlier test has run, destroys the
        // two they replace. Clearing here makes the counts cover the test's own steps only.
        trace = Trace();
    }

    palisor::testing::CapturedLog<Logger> log;
    ServiceCommandDispatcher& dispatcher = ServiceCommandDispatcher::getInstance();
};

} // namespace

TEST_F(DispatcherTest, RequestsWithoutAHandlerLeaveTheResponseNull)
{
    // No action, an unknown one, a number, an array, a request that is itself an array, and a name
    // in the wrong case: action names are matched exactly.
    for (const char* text : {"{}", R"({"action": "no_such_action"})", R"({"action": 7})", R"({"action": ["logout"]})",
                             R"(["logout"])", R"({"action": "Logout"})"}) {
        Json::Value response;
        EXPECT_EQ(dispatcher.handleRequest(parse(text), response), -1) << text;
        EXPECT_TRUE(response.isNull()) << text;
    }
    EXPECT_TRUE(log.contains("No action in request"));
    EXPECT_TRUE(log.contains("No handler registered for action 'no_such_action'"));
    EXPECT_EQ(trace.constructed, 0);
}

TEST_F(DispatcherTest, ResultsOfTheHandler)
{
    // A negative handler result is reported as -1, so -3 becomes -1, while the positive 1 becomes
    // 0.
    const struct {
        int handlerResult;
        int result;
    } cases[] = {{0, 0}, {1, 0}, {-1, -1}, {-3, -1}};
    for (const auto& entry : cases) {
        trace.result = entry.handlerResult;
        Json::Value response;
        EXPECT_EQ(dispatcher.handleRequest(parse(R"({"action": "logout"})"), response), entry.result);
        EXPECT_EQ(response["status"].asInt(), entry.handlerResult) << "the response keeps what the handler wrote";
    }
    EXPECT_EQ(trace.constructed, 4) << "one instance per request";
    EXPECT_EQ(trace.destroyed, 4) << "each gone when its request ends";
    EXPECT_TRUE(log.contains("Failed to handle request"));
}

TEST_F(DispatcherTest, AThrowingHandlerAnswersCodeFour)
{
    trace.throws = true;
    Json::Value response;
    EXPECT_EQ(
        dispatcher.handleRequest(parse(R"({"action": "logout", "count": {"a": 1}, "password": "s3cret"})"), response),
        -1);
    // The whole response is compared, so nothing but the error code may be in it.
    EXPECT_EQ(response, parse(R"({"error": {"code": 4}})"));
    // The instance is destroyed even though its handler threw.
    EXPECT_EQ(trace.destroyed, 1);
    EXPECT_TRUE(log.contains("Handler of action 'logout' failed"));
    EXPECT_FALSE(log.contains("s3cret"));
}

TEST_F(DispatcherTest, CredentialsAreMaskedInTheLog)
{
    Json::Value response;
    // The secrets sit at the top level, in a nested object and in a list inside it, under
    // lower-case, camel-case and upper-case names, so masking has to descend and cope with each
    // spelling.
    const Json::Value request = parse(R"({"action": "get_token", "password": "s3cret",
        "nested": {"connect_key": "ck-value", "list": [{"private_key": "pk-value"}]},
        "jwtToken": "jw-value", "agent_token": "at-value", "PRIVATE_KEY": "PK-value", "ACCESS_TOKEN": "AT-value"})");
    ASSERT_EQ(dispatcher.handleRequest(request, response), 0);
    EXPECT_EQ(trace.password, "s3cret") << "the handler sees the real value";
    EXPECT_EQ(request["password"], "s3cret") << "the request itself is not changed";
    EXPECT_EQ(response["id"], "access-token-value");
    const std::string text = log.text();
    for (const char* secret : {"s3cret", "ck-value", "pk-value", "jw-value", "at-value", "PK-value", "AT-value",
                               "access-token-value", "jwt-value"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(text.find("\"password\" : \"******\""), std::string::npos) << text;
    EXPECT_NE(text.find("ServiceCommandDispatcher handleRequest return:"), std::string::npos);

    // Only the answer of "get_token" hides its "id".
    ASSERT_EQ(dispatcher.handleRequest(parse(R"({"action": "logout"})"), response), 0);
    EXPECT_TRUE(log.contains("access-token-value"));
}

TEST_F(DispatcherTest, ASecondRegistrationReplacesTheFirst)
{
    dispatcher.registerHandler("swap", std::make_unique<RecordingHandler>());
    // The prototype is handed over by unique_ptr, so registering neither copies nor destroys a
    // handler.
    EXPECT_EQ(trace.destroyed, 0);
    dispatcher.registerHandler("swap", std::make_unique<OtherHandler>());
    EXPECT_EQ(trace.destroyed, 1) << "the first prototype is deleted at once";
    Json::Value response;
    EXPECT_EQ(dispatcher.handleRequest(parse(R"({"action": "swap"})"), response), 0);
    EXPECT_EQ(response, Json::Value("other"));
}
