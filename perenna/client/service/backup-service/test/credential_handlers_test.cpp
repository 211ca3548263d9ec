// The sign-in and credential commands through the real dispatcher against the management service's REST stand-in.
#include "service-handlers/credential_handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "palisor/testing/file_io.h"
#include "palisor/testing/loopback_management_rest.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/sender.h"
#include "records/json_text.h"
#include "support/control_fixture.h"
#include "support/data_dir_paths.h"

namespace {

using Rest = palisor::testing::LoopbackManagementRest;
constexpr const char* kAuthRoute = "/api/v2/auth";
constexpr const char* kTokensRoute = "/api/v1/tokens";

// Every command goes through `run`, so the handlers are exercised behind the dispatcher as a
// client's request would reach them. The dispatcher, the credential store, the paths and the API
// service are singletons that outlive one test, which is why SetUp points them at this fixture and
// TearDown takes the paths and the API service back.
class CredentialHandlersTest : public palisor::testing::ControlFixture {
protected:
    void SetUp() override
    {
        ControlFixture::SetUp();
        connect(true);
        ServiceCommandDispatcher& dispatcher = ServiceCommandDispatcher::getInstance();
        dispatcher.registerHandler("get_auth", std::make_unique<ServiceGetAuthHandler>());
        dispatcher.registerHandler("get_token", std::make_unique<ServiceGetTokenHandler>());
        dispatcher.registerHandler("dump_auth", std::make_unique<ServiceDumpAuthInfoHandler>());
        dispatcher.registerHandler("remove_credential", std::make_unique<RemoveCredentialHandler>());
        Paths::instance().setImpl(new palisor::testing::DataDirPaths(dir / "data"));
        std::filesystem::create_directory(dir / "data");
    }
    // Runs before the base's teardown. Resetting the API service also drops the sender, which may
    // have been given the address of an end flag that was local to the test body and is gone by
    // now.
    void TearDown() override
    {
        Paths::instance().setImpl(nullptr);
        Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        ControlFixture::TearDown();
    }

    // Under another authority the server certificate fails verification. `end`, when given, is the sender's end flag,
    // the process's end as the service's stop raises it.
    void connect(bool trusted, const std::atomic<bool>* end = nullptr)
    {
        auto sender = std::make_shared<Vyre::Http::CurlSender>(0, std::vector<int64_t>{200});
        sender->setEndFlag(end);
        if (trusted) {
            sender->setCaFile(rest.caFile());
        } else {
            sender->setCaFile(otherAuthority.caFile());
        }
        // All three service addresses are the same, so whichever service a command calls, its
        // request arrives at `rest`.
        const std::string address = "127.0.0.1:" + std::to_string(rest.port());
        Vyre::ApiService::instance().init(Vyre::createRequestService(sender, 0),
                                          ServiceUrls{address, address, address});
    }
    // The result of `get` is ignored: a key that is not stored leaves `value` empty. A missing
    // credential and an empty one therefore look alike here, and the tests compare with "" for
    // both.
    static std::string credential(const char* key)
    {
        std::string value;
        CredentialStoreService::instance().get(key, value);
        return value;
    }
    // On POSIX a backslash is an ordinary character in a name, so this is one file directly in
    // `dir` and not an entry of its `data` directory.
    std::string massDeployFile() const { return dir / "data\\palisoragentagentmsiconf.json"; }

    Rest rest;
    // Serves only as the source of a CA file that did not sign the certificate of `rest`; no
    // request goes to it.
    Rest otherAuthority;
};

// The key pair is split by the command: the private half must end up in the credential store and
// the public half in a request header.
TEST_F(CredentialHandlersTest, GetAuthStoresANewKeyAndAnswersTheSignInAddress)
{
    Json::Value answer;
    answer["redirect_to"] = "https://sign-in.example/x";
    rest.setStanding("GET", kAuthRoute, Rest::json(answer));
    Json::Value response;
    ASSERT_EQ(run(action("get_auth"), response), 0) << jsonToString(response);
    EXPECT_EQ(response["redirect_to"], "https://sign-in.example/x");
    EXPECT_NE(credential(CacheKey::PrivateKey), "");
    const std::vector<Rest::Request> requests = rest.requestsTo("GET", kAuthRoute);
    // An ASSERT, because the lines below index the first request and must not run on an empty
    // list.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].params.find("redirect_url")->second, "palisor://palisorprotocol");
    EXPECT_EQ(requests[0].params.find("prompt")->second, "login");
    EXPECT_NE(requests[0].headers.at("x-vyre-public-key"), "");
}

TEST_F(CredentialHandlersTest, GetAuthTriesAgainAfterAFailedCertificateCheck)
{
    Json::Value answer;
    answer["redirect_to"] = "https://sign-in.example/y";
    rest.setStanding("GET", kAuthRoute, Rest::json(answer));
    // Only the first connection gets the foreign certificate, so a second attempt finds the right
    // one and succeeds.
    rest.presentForeignCertificate(1);
    Json::Value response;
    ASSERT_EQ(run(action("get_auth"), response), 0) << jsonToString(response);
    EXPECT_EQ(response["redirect_to"], "https://sign-in.example/y");
    EXPECT_FALSE(response.isMember("error"));
    EXPECT_NE(credential(CacheKey::PrivateKey), "");
    EXPECT_EQ(rest.requestsTo("GET", kAuthRoute).size(), 1u) << "the refused connection carried no request";
    // Shows that the first connection really was refused. Without this check the test would also
    // pass if the foreign certificate had not been presented at all.
    EXPECT_TRUE(capturedLog.contains("Verify peer certificate failed")) << log();
}

// Three ways to fail, each with its own code: a 200 without `redirect_to` gives 4, a 403 gives 8,
// and a certificate that does not verify gives 9.
TEST_F(CredentialHandlersTest, GetAuthFailuresAnswerTheirCodeAndDropTheKey)
{
    struct Case {
        Rest::Answer answer;
        int code;
    };
    const Case cases[] = {
        {Rest::json(Json::Value(Json::objectValue)), 4},
        {Rest::text(403, R"({"error":"forbidden"})"), 8},
    };
    for (const Case& c : cases) {
        rest.setStanding("GET", kAuthRoute, c.answer);
        Json::Value response;
        ASSERT_EQ(run(action("get_auth"), response), -1);
        EXPECT_EQ(response["error"]["code"], c.code) << jsonToString(response);
        EXPECT_EQ(credential(CacheKey::PrivateKey), "");
    }

    // From here each connection fails its certificate check, unlike the single refusal in the test
    // above, so the retry fails as well. The cases before used the right authority, so the message
    // searched for below comes from this run.
    connect(false);
    Json::Value response;
    ASSERT_EQ(run(action("get_auth"), response), -1);
    EXPECT_EQ(response["error"]["code"], 9);
    const std::string text = log();
    const size_t first = text.find("Verify peer certificate failed");
    ASSERT_NE(first, std::string::npos) << text;
    // The search starts one character after the first hit, so it can only find a second message
    // and not the same one again.
    EXPECT_EQ(text.find("Verify peer certificate failed", first + 1), std::string::npos) << "one retry only";
}

// The one-time token travels in a request header and the access token comes back in a response
// header; the body of the accepted answer is an empty object. The failure cases then check that a
// refused or incomplete answer leaves neither credential behind.
TEST_F(CredentialHandlersTest, GetTokenAnswersTheStoredAccessTokenOrEmptiesBothCredentials)
{
    Rest::Answer accepted = Rest::json(Json::Value(Json::objectValue));
    accepted.headers["X-Vyre-Authorization"] = "access-token-9";
    rest.script("GET", kTokensRoute, {accepted});
    Json::Value request = action("get_token");
    request["token"] = "one-time";
    Json::Value response;
    ASSERT_EQ(run(request, response), 0) << jsonToString(response);
    EXPECT_EQ(response["id"], "access-token-9");
    EXPECT_EQ(rest.requestsTo("GET", kTokensRoute).back().headers.at("x-vyre-token"), "one-time");

    struct Case {
        Rest::Answer answer;
        int code;
    };
    const Case cases[] = {
        {Rest::text(401, R"({"error":"unauthorized"})"), 16},
        // In the sign-in's place: no token of its own, so the one stored before must not pass for it.
        {Rest::json(Json::Value(Json::objectValue)), 4},
        {Rest::text(200, "OK"), 4},
    };
    for (const Case& c : cases) {
        // Both credentials are set again in each round, as the round before emptied them.
        // Otherwise the checks for empty values would hold without the command doing anything.
        CredentialStoreService::instance().set(CacheKey::PrivateKey, "key");
        CredentialStoreService::instance().set(CacheKey::AccessToken, "access-token-before");
        rest.setStanding("GET", kTokensRoute, c.answer);
        // This request has no `token` field, unlike the first one, so the header check below also
        // shows that "one-time" is not carried over from the earlier call.
        ASSERT_EQ(run(action("get_token"), response), -1);
        EXPECT_EQ(response["error"]["code"], c.code) << jsonToString(response);
        EXPECT_EQ(credential(CacheKey::PrivateKey), "");
        EXPECT_EQ(credential(CacheKey::AccessToken), "");
        const auto headers = rest.requestsTo("GET", kTokensRoute).back().headers;
        // Leaving the header out and sending it empty are both accepted. The count is tested first
        // because `at` throws for a missing name.
        EXPECT_TRUE(headers.count("x-vyre-token") == 0 || headers.at("x-vyre-token").empty());
    }
    EXPECT_TRUE(capturedLog.contains("HTTP 200 without the header \"x-vyre-authorization\"")) << log();
    // The log is searched over the whole test, so neither the issued token nor the one-time token
    // may appear in it, in the successful call or in the failures.
    EXPECT_FALSE(capturedLog.contains("access-token-9")) << log();
    EXPECT_FALSE(capturedLog.contains("one-time")) << log();
}

// The service's stop ends a sign-in step while the server holds it: the command answers its connection error, marked
// as ended by the stop, drops the credentials as for any failure, and neither the step nor the dispatcher logs an
// error.
TEST_F(CredentialHandlersTest, ASignInStepTheStopEndsAnswersItsConnectionErrorAndLogsNoError)
{
    storeConnection();
    // Must outlive each request sent through this sender, since `connect` hands over the flag's
    // address and not its value.
    std::atomic<bool> end{false};
    connect(true, &end);
    const struct Row {
        const char* action;
        const char* route;
    } rows[] = {
        {"get_auth", kAuthRoute},
        {"get_token", kTokensRoute},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.action);
        // The row before left the flag raised; still set, it would end this request before the
        // server could hold it.
        end = false;
        CredentialStoreService::instance().set(CacheKey::PrivateKey, "key");
        rest.holdRoute("GET", row.route);
        const size_t logBefore = log().size();
        // Counted over all routes, so the thread below waits for this row's request and not for
        // one of an earlier row.
        const size_t requestsBefore = rest.requests().size();
        // `run` blocks this thread until the request ends, so the flag has to be raised from
        // another one. Waiting for the request to arrive first makes the stop hit a request in
        // progress and not one still to be sent.
        std::thread stop([&] {
            rest.waitForRequests(requestsBefore + 1);
            end = true;
        });
        Json::Value response;
        EXPECT_EQ(run(action(row.action), response), -1);
        stop.join();
        // Released only after the command has answered, so it cannot have been the server's reply
        // that ended the request.
        rest.releaseRoute("GET", row.route);
        EXPECT_EQ(response["error"]["code"], 20) << jsonToString(response);
        EXPECT_TRUE(answerEndedByStop(response)) << jsonToString(response);
        EXPECT_EQ(credential(CacheKey::PrivateKey), "");
        EXPECT_EQ(rest.requestsTo("GET", row.route).size(), 1u) << "not tried again";
        // Only the text added by this row, so that a line from the setup or from the other row
        // decides nothing.
        const std::string added = log().substr(logBefore);
        EXPECT_EQ(added.find("[ERROR]"), std::string::npos) << added;
        EXPECT_NE(added.find("the service's stop ended the request"), std::string::npos) << added;
    }
}

TEST_F(CredentialHandlersTest, DumpAuthReplacesAnOpenFileOrALinkWithAPrivateOne)
{
    Json::Value response;
    // Run before `storeConnection`: without a connection the command still succeeds, with a null
    // response, but writes nothing.
    ASSERT_EQ(run(action("dump_auth"), response), 0);
    EXPECT_TRUE(response.isNull());
    EXPECT_FALSE(std::filesystem::exists(massDeployFile())) << "not connected: no file";

    storeConnection();
    CredentialStoreService::instance().set(CacheKey::PrivateKey, "private-key-1");
    CredentialStoreService::instance().set(CacheKey::AccessToken, "access-token-1");
    palisor::testing::writeFile(dir / "victim", "untouched");
    for (const bool symlink : {false, true}) {
        // Clears what the previous pass left. In the first pass there is nothing to remove, which
        // `remove` reports as false and not as an error.
        std::filesystem::remove(massDeployFile());
        if (symlink) {
            std::filesystem::create_symlink(dir / "victim", massDeployFile());
        } else {
            palisor::testing::writeFile(massDeployFile(), "old");
            ::chmod(massDeployFile().c_str(), 0644);
        }
        ASSERT_EQ(run(action("dump_auth"), response), 0);
        struct stat info {};
        // `lstat` looks at the name itself. `stat` would follow a link that was left in place and
        // report the regular file "victim" behind it.
        ASSERT_EQ(::lstat(massDeployFile().c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // The mask covers all permission bits, so the 0644 of the old file must not survive the
        // rewrite.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        const Json::Value written = parseJson(palisor::testing::readFile(massDeployFile()));
        EXPECT_EQ(written["PRIVATE_KEY"], "private-key-1");
        EXPECT_EQ(written["ACCESS_TOKEN"], "access-token-1");
        // No subscription id was stored, yet the member has to be present as an empty string: a
        // missing member reads as null, which jsoncpp does not treat as equal to "".
        EXPECT_EQ(written["SUBSCRIPTION_ID"], "");
        // Matters in the second pass: text written through the link would have landed in this
        // file.
        EXPECT_EQ(palisor::testing::readFile(dir / "victim"), "untouched");
    }
    EXPECT_FALSE(capturedLog.contains("private-key-1")) << log();
    EXPECT_FALSE(capturedLog.contains("access-token-1")) << log();
}

// The command answers success with a null response and leaves the stored token where it is.
TEST_F(CredentialHandlersTest, RemoveCredentialKeepsEverything)
{
    CredentialStoreService::instance().set(CacheKey::AccessToken, "token");
    Json::Value response;
    ASSERT_EQ(run(action("remove_credential"), response), 0);
    EXPECT_TRUE(response.isNull());
    EXPECT_EQ(credential(CacheKey::AccessToken), "token");
}

} // namespace
