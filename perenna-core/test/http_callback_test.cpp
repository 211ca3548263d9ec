/*
 * Checks HTTP requests as data, as traffic and as callbacks. HttpRequestInfo turns a request into
 * JSON and back, HttpRequestSender sends it and turns error statuses into exceptions, and a
 * callback wraps a request or a script path behind execute(). The sending tests set the answer of
 * a loopback server, send, and then read the server's request log, which keeps growing through a
 * test, so counts and indexes build on earlier requests.
 */
#include <gtest/gtest.h>

#include "orvik/callback/callback.h"
#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "orvik/util/http_request_sender.h"
#include "orvik/utility"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_cloud_services.h"
#include "palisor/testing/sleep_recorder.h"

namespace {

using orvik::HttpRequestInfo;
using palisor::testing::LoopbackCloudServices;
using Method = HttpRequestInfo::HttpMethod;
using Service = LoopbackCloudServices::Service;

Json::Value parsed(const std::string& text)
{
    return orvik::fmt::to_json(text);
}

TEST(HttpRequestInfoTest, KeepsOnlyAllowListedHeadersAndRoundTrips)
{
    // The constructor filters by exact name: `X-Vyre-Real-IP` stays but its lower-case twin is
    // dropped, as is `Authorization`. Of four headers two are left.
    const HttpRequestInfo info(
        "http://h/x", Method::Post, Json::Value(),
        {{"account", "a"}, {"Authorization", "secret"}, {"X-Vyre-Real-IP", "1.2.3.4"}, {"x-vyre-real-ip", "lower"}});
    EXPECT_EQ(info.headers, (std::map<std::string, std::string>{{"X-Vyre-Real-IP", "1.2.3.4"}, {"account", "a"}}));

    const HttpRequestInfo bare("http://h/x", Method::Get, Json::Value(), {});
    // Empty headers and null parameters are both written as null. Members come out sorted by name,
    // so the whole text can be compared.
    EXPECT_EQ(bare.serialize(), R"({"header":null,"method":"GET","param":null,"url":"http://h/x"})");
    const auto back = HttpRequestInfo::CreateFromJson(parsed(bare.serialize()));
    EXPECT_EQ(back.serialize(), bare.serialize());
}

TEST(HttpRequestInfoTest, MalformedFormsAreRefused)
{
    using orvik::exception::InvalidArgument;
    // The messages are matched at their end. Type 6 is the array type of jsoncpp, here from `[1]`,
    // and the last row shows that method names are case-sensitive.
    struct Case {
        std::string json;
        std::string messageEnd;
    } cases[] = {
        {R"({"url":5,"method":"GET"})", "error: url should be provided as string"},
        {R"({"url":"u"})", "error: method should be provided as string"},
        {R"({"url":"u","method":"GET","header":[1]})",
         "header should be json object or null, but instead see type [6]"},
        {R"({"url":"u","method":"get"})", "method [get] is not supported"},
    };
    for (const auto& c : cases) {
        palisor::testing::expectError<InvalidArgument>([&] { HttpRequestInfo::CreateFromJson(parsed(c.json)); },
                                                       c.messageEnd);
    }
    // `header` and `param` may both be missing; only `url` and `method` are required.
    EXPECT_NO_THROW(HttpRequestInfo::CreateFromJson(parsed(R"({"url":"u","method":"POST"})")));
}

class HttpRequestSenderTest : public ::testing::Test {
protected:
    LoopbackCloudServices cloud;
    // Needs `cloud` to be constructed first, so the order of these members matters.
    std::string url = cloud.baseUrl(Service::Backup) + "/cb";
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
};

TEST_F(HttpRequestSenderTest, GetSendsParametersAsQueryAndPostAsJsonBody)
{
    cloud.setStanding(Service::Backup, "GET", "/cb", LoopbackCloudServices::text(204, ""));
    cloud.setStanding(Service::Backup, "POST", "/cb", LoopbackCloudServices::text(200, "posted"));
    orvik::HttpRequestSender sender;
    const auto got = sender.request(
        HttpRequestInfo(url, Method::Get, parsed(R"({"c":"x","a":1,"b":true,"n":null})"), {{"account", "a"}}));
    // A 204 without a body counts as success and does not throw.
    EXPECT_EQ(got.code, 204);
    const auto posted = sender.request(HttpRequestInfo(url, Method::Post, parsed(R"({"k":1})"), {}));
    EXPECT_EQ(posted.code, 200);
    EXPECT_EQ(posted.body, "posted");
    sender.request(HttpRequestInfo(url, Method::Post, Json::Value(), {}));

    const auto log = cloud.requests();
    ASSERT_EQ(log.size(), 3u);
    // jsoncpp keeps object members sorted by name, so c, a, b, n is sent as a, b, c, n. The
    // boolean becomes the word `true`, and null becomes a name with an empty value.
    EXPECT_EQ(log[0].query, "?a=1&b=true&c=x&n=");
    EXPECT_EQ(log[0].headers.at("account"), "a");
    EXPECT_EQ(log[1].body, R"({"k":1})");
    EXPECT_EQ(log[1].headers.at("content-type"), "application/json");
    // Null parameters of a POST are still sent as JSON, as the four letters `null` and not as an
    // empty body.
    EXPECT_EQ(log[2].body, "null");
}

// A nested array has no form in a query string, and an array at the top level is refused even for
// a POST. The empty request log shows that both checks come before any traffic.
TEST_F(HttpRequestSenderTest, BadParametersFailBeforeAnythingIsSent)
{
    orvik::HttpRequestSender sender;
    using orvik::exception::InvalidArgument;
    palisor::testing::expectError<InvalidArgument>(
        [&] { sender.request(HttpRequestInfo(url, Method::Get, parsed(R"({"l":[1]})"), {})); },
        "params for query must be able to convert to string, but instead saw [l] type [6]");
    palisor::testing::expectError<InvalidArgument>(
        [&] { sender.request(HttpRequestInfo(url, Method::Post, parsed("[1]"), {})); },
        "params for query must should be json object");
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(HttpRequestSenderTest, ServerErrorsAreRetriedSixTimesNotFoundNever)
{
    cloud.setStanding(Service::Backup, "GET", "/cb", LoopbackCloudServices::text(500, "oops"));
    orvik::HttpRequestSender sender;
    EXPECT_THROW(sender.request(HttpRequestInfo(url, Method::Get, Json::Value(), {})),
                 orvik::exception::ServerInternalError);
    // One first try and six retries make seven requests.
    EXPECT_EQ(cloud.requests().size(), 7u);

    cloud.setStanding(Service::Backup, "GET", "/cb", LoopbackCloudServices::text(404, "gone"));
    EXPECT_THROW(sender.request(HttpRequestInfo(url, Method::Get, Json::Value(), {})), orvik::exception::NotFound);
    // The log still holds the seven from before, so eight means that the 404 was asked for once
    // and not retried.
    EXPECT_EQ(cloud.requests().size(), 8u);

    // The two failures are used up before the standing answer applies: the sender sees 500, 500,
    // then 200, and returns the body of the third.
    cloud.failTimes(Service::Backup, "POST", "/cb", 2, LoopbackCloudServices::text(500, "oops"));
    cloud.setStanding(Service::Backup, "POST", "/cb", LoopbackCloudServices::text(200, "at last"));
    EXPECT_EQ(sender.request(HttpRequestInfo(url, Method::Post, Json::Value(), {})).body, "at last");
}

TEST(CallbackTest, KindFollowsFromTheMembers)
{
    const auto noOp = orvik::HttpRequestCallback::CreateNoOpJson();
    // The no-op is an ordinary GET without `header` and `param`; read back, they must become an
    // empty map and a null value.
    EXPECT_EQ(orvik::fmt::to_string(noOp),
              R"({"method":"GET","url":"http://127.0.0.1:9900/perennial/backup/internal/version"})");
    const auto fromNoOp = orvik::Callback::CreateFromJson(noOp);
    // The factory chooses the class from the members it finds. The cast gives null for any other
    // kind of callback, hence the ASSERT before `http` is used.
    const auto* http = dynamic_cast<const orvik::HttpRequestCallback*>(fromNoOp.get());
    ASSERT_NE(http, nullptr);
    EXPECT_TRUE(http->getHttpRequestInfo().headers.empty());
    EXPECT_TRUE(http->getHttpRequestInfo().params.isNull());

    const auto script = orvik::Callback::CreateFromJson(parsed(R"({"script_path":"/opt/run.sh"})"));
    EXPECT_EQ(script->serialize(), R"({"script_path":"/opt/run.sh"})");
    // A script callback can be read and written back, but execute() throws.
    palisor::testing::expectError<orvik::exception::Exception>([&] { script->execute(); }, "not implemented");

    // A member of the wrong type, no members, an unsupported method and a null document all end in
    // the same general message, so only that part is looked for.
    for (const char* text : {R"({"script_path":5})", "{}", R"({"url":"u","method":"PUT"})", "null"}) {
        const std::string message = palisor::testing::messageOf<orvik::exception::InvalidArgument>(
            [&] { orvik::Callback::CreateFromJson(parsed(text)); });
        EXPECT_NE(message.find("failed to create any known callback object from json string, "), std::string::npos)
            << text;
    }
    // Null passes for an empty object in jsoncpp, but looking up a member by name in an array
    // throws its own LogicError, so this case leaves as a different class.
    EXPECT_THROW(orvik::Callback::CreateFromJson(parsed("[1]")), Json::LogicError);
}

TEST(CallbackTest, AppendedHeadersAreSentButNotReadBack)
{
    LoopbackCloudServices cloud;
    cloud.setStanding(Service::Backup, "GET", "/cb", LoopbackCloudServices::text(204, ""));
    orvik::HttpRequestCallback callback(
        HttpRequestInfo(cloud.baseUrl(Service::Backup) + "/cb", Method::Get, Json::Value(), {{"account", "a"}}));
    // An appended header does not replace one that is already there, so `account` is still sent as
    // `a`.
    callback.appendHeader("account", "b");
    callback.appendHeader("X-Other", "o");
    callback.execute();
    EXPECT_EQ(cloud.requests().back().headers.at("account"), "a");
    // The server's log holds header names in lower case.
    EXPECT_EQ(cloud.requests().back().headers.at("x-other"), "o");
    EXPECT_NE(callback.serialize().find("X-Other"), std::string::npos);
    // Appending goes past the allow list, so `X-Other` is sent and serialised, but the
    // constructor's filter drops it when the JSON is read back.
    const auto back = orvik::HttpRequestCallback::CreateFromJson(parsed(callback.serialize()));
    EXPECT_EQ(back->getHttpRequestInfo().headers.count("X-Other"), 0u);

    cloud.setStanding(Service::Backup, "GET", "/cb", LoopbackCloudServices::text(404, ""));
    // The sender's exception passes through execute() unchanged.
    EXPECT_THROW(callback.execute(), orvik::exception::NotFound);
}

} // namespace
