// "get_site_info" through the real dispatcher against the management service's REST stand-in, one listening address
// per cloud region: the regions' host names are mapped in a private /etc/hosts, and the "tw" region has nobody
// listening.
#include "service-handlers/site_info_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loopback_management_rest.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/sender.h"
#include "records/json_text.h"
#include "support/control_fixture.h"
#include "support/marked_refusal.h"
#include "support/simulated_passes.h"

namespace {

using Rest = palisor::testing::LoopbackManagementRest;
using palisor::testing::MarkedRefusal;
constexpr const char* kSiteRoute = "/billing/v2/user/site-info";
constexpr const char* kPreviewRoute = "/agent-backup/v1/backup-policy/preview";
constexpr const char* kUs = "127.0.0.1";
constexpr const char* kEu = "127.0.0.2";
// Answer members that stand for the refusals no server answer is mapped to.
constexpr const char* kRoleInvalid = "role_invalid";
constexpr const char* kNoProject = "no_project";
constexpr const char* kNoDefaultPolicy = "no_default_policy";

class SiteInfoHandlerTest : public palisor::testing::ControlFixture {
protected:
    // Runs the body with the stand-in up and the API service pointed at the "us" region. `end`, when given, is the
    // sender's end flag, the process's end as the service's stop raises it.
    void withRegions(const std::function<void(Rest&, const std::string&)>& body, const std::atomic<bool>* end = nullptr)
    {
        palisor::testing::runInPrivateOverlays({"/etc"}, [&] {
            palisor::testing::writeFile("/etc/hosts", "127.0.0.1 localhost\n"
                                                      "127.0.0.1 agent.us.palisor.test\n"
                                                      "127.0.0.2 agent.eu.palisor.test\n"
                                                      "127.0.0.4 agent.tw.palisor.test\n");
            Rest rest({kUs, kEu}, {"agent.us.palisor.test", "agent.eu.palisor.test", "agent.tw.palisor.test"});
            auto sender = std::make_shared<Vyre::Http::CurlSender>(0, std::vector<int64_t>{200});
            sender->setCaFile(rest.caFile());
            // The sender keeps only the pointer, so the flag has to live until the service is
            // taken down after the body.
            sender->setEndFlag(end);
            const std::string port = ":" + std::to_string(rest.port());
            const std::string us = "agent.us.palisor.test" + port;
            auto service = Vyre::createRequestService(sender, 0);
            // Each plugin ties a marker member in an answer to one kind of refusal. A test thus
            // picks the refusal by the answer it sets up for a region.
            service->addPlugin(std::make_shared<MarkedRefusal<Vyre::Authentication::RoleInvalid>>(kRoleInvalid));
            service->addPlugin(std::make_shared<MarkedRefusal<Vyre::Agent::ProjectNotFound>>(kNoProject));
            service->addPlugin(std::make_shared<MarkedRefusal<Vyre::Agent::NoDefaultPolicy>>(kNoDefaultPolicy));
            Vyre::ApiService::instance().init(std::move(service), ServiceUrls{us, us, us});
            ServiceCommandDispatcher::getInstance().registerHandler("get_site_info",
                                                                    std::make_unique<ServiceGetSiteInfoHandler>());
            // A failed ASSERT in the body returns only from the body, so the line below still
            // runs.
            body(rest, port);
            // Drops the service, and with it the sender, while the server and the caller's end
            // flag still exist.
            Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        });
    }

    // Stores both parts of a sign-in, so that a test can tell whether a command kept them or wiped
    // them.
    void signIn()
    {
        CredentialStoreService::instance().set(CacheKey::AccessToken, "access-token-1");
        CredentialStoreService::instance().set(CacheKey::PrivateKey, "private-key-1");
    }
    // The result of the read is ignored: a credential that isn't there comes back as empty text,
    // which is what the tests compare with after a wipe.
    std::string credential(const char* key) const
    {
        std::string value;
        credentials->get(key, value);
        return value;
    }
};

// One usable region is enough for success. "us" gives a site, "eu" has site information but a
// preview without data, and "tw" can't be reached. The command returns 0, keeps the sign-in and
// lists only "us".
TEST_F(SiteInfoHandlerTest, UsableRegionsGiveSitesAndFailedOnesOnlyTheirErrorMembers)
{
    withRegions([&](Rest& rest, const std::string& port) {
        signIn();
        rest.setStanding("GET", kSiteRoute, Rest::json(parseJson(R"({"site": "us-site"})")), kUs);
        rest.setStanding("GET", kPreviewRoute, Rest::json(parseJson(R"({"data": {"policy": "p-us"}})")), kUs);
        rest.setStanding("GET", kSiteRoute, Rest::json(parseJson(R"({"site": "eu-site"})")), kEu);
        // There is no "data" here, so "eu" gives no site, but the members of its "error" are
        // copied into the answer's own "error".
        rest.setStanding("GET", kPreviewRoute, Rest::json(parseJson(R"({"error": {"base_url": "eu-console"}})")), kEu);
        Json::Value response;
        ASSERT_EQ(run(action("get_site_info"), response), 0) << jsonToString(response);

        ASSERT_EQ(response["data"].size(), 1u) << jsonToString(response);
        const Json::Value& site = response["data"][0];
        EXPECT_EQ(site["billing"], parseJson(R"({"site": "us-site"})"));
        EXPECT_EQ(site["backup_policy"], parseJson(R"({"policy": "p-us"})"));
        EXPECT_EQ(site["web_console_url"], "agent.us.palisor.test" + port + "/on-premises/policy");
        EXPECT_EQ(response["error"], parseJson(R"({"base_url": "eu-console"})")) << "no code on success";

        // Only requests that reached the server are recorded, so "tw" can't appear in this list;
        // that it was tried is seen from the zone and the log below.
        std::vector<std::string> tried;
        for (const auto& request : rest.requestsTo("GET", kSiteRoute)) {
            tried.push_back(request.host);
        }
        EXPECT_EQ(tried, (std::vector<std::string>{kUs, kEu})) << "us, then eu; tw does not answer";
        const auto previews = rest.requestsTo("GET", kPreviewRoute);
        ASSERT_FALSE(previews.empty());
        EXPECT_EQ(previews[0].params.count("device_uuid"), 1u);
        EXPECT_EQ(previews[0].params.count("os_version"), 1u);
        EXPECT_EQ(previews[0].params.count("platform_type"), 1u);
        EXPECT_EQ(Vyre::ApiService::instance().getZone(), "tw") << "the last region tried stays";
        EXPECT_EQ(kvText(CacheKey::NativeLogin), "1");
        EXPECT_EQ(credential(CacheKey::AccessToken), "access-token-1");
        EXPECT_EQ(credential(CacheKey::PrivateKey), "private-key-1");
        EXPECT_TRUE(capturedLog.contains("get site info failed, region: tw")) << log();
        EXPECT_TRUE(capturedLog.contains("Failed to preview policy for region: [eu]")) << log();
    });
}

TEST_F(SiteInfoHandlerTest, WithoutAUsableRegionTheWorstOutcomeGivesTheCodeAndTheSignInIsWiped)
{
    withRegions([&](Rest& rest, const std::string& port) {
        // The code is the one expected from all regions together. "tw" can't be reached in any
        // row, so a code other than 20 also has to outweigh that connection failure. The rank
        // isn't the numeric order: 18 goes before 26, and 26 before 15.
        struct Case {
            const char* name;
            Rest::Answer usSite;
            Rest::Answer usPreview;
            Rest::Answer euSite;
            Rest::Answer euPreview;
            int code;
        };
        const Json::Value site = parseJson(R"({"site": "s"})");
        // Builds an answer holding just the marker, which the plugin registered for it turns into
        // the matching refusal.
        const auto refusal = [](const char* marker) {
            Json::Value answer;
            answer[marker] = true;
            return Rest::json(answer);
        };
        const Rest::Answer none = Rest::text(404, "{}");
        const Case cases[] = {
            {"empty site information", Rest::json(Json::Value(Json::objectValue)), Rest::json(site),
             Rest::json(Json::Value(Json::arrayValue)), none, 15},
            {"preview refused", Rest::json(site), Rest::text(400, "{}"), none, none, 4},
            {"site information nowhere", none, Rest::json(site), none, none, 20},
            {"no project", Rest::json(site), refusal(kNoProject), none, none, 15},
            {"role invalid", Rest::json(site), refusal(kRoleInvalid), none, none, 26},
            {"no default policy", Rest::json(site), refusal(kNoDefaultPolicy), none, none, 18},
            {"no default policy outweighs role invalid", Rest::json(site), refusal(kNoDefaultPolicy), Rest::json(site),
             refusal(kRoleInvalid), 18},
            {"role invalid outweighs no project", Rest::json(site), refusal(kNoProject), Rest::json(site),
             refusal(kRoleInvalid), 26},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // The row before ended with the sign-in wiped, so it is stored again; otherwise the
            // empty credentials below would prove nothing.
            signIn();
            // All four answers are replaced in each row, so none is left over from the row before.
            rest.setStanding("GET", kSiteRoute, c.usSite, kUs);
            rest.setStanding("GET", kPreviewRoute, c.usPreview, kUs);
            rest.setStanding("GET", kSiteRoute, c.euSite, kEu);
            rest.setStanding("GET", kPreviewRoute, c.euPreview, kEu);
            Json::Value response;
            EXPECT_EQ(run(action("get_site_info"), response), -1);
            EXPECT_EQ(response["error"]["code"], c.code) << jsonToString(response);
            EXPECT_TRUE(response["data"].empty());
            EXPECT_EQ(credential(CacheKey::AccessToken), "");
            EXPECT_EQ(credential(CacheKey::PrivateKey), "");
            // The login mark goes back to "0" on failure, where the successful run leaves "1".
            EXPECT_EQ(kvText(CacheKey::NativeLogin), "0");
            if (c.code == 18) {
                // In the row where "eu" refuses for its role as well, the address is still that of
                // "us", the region whose refusal decided the code.
                EXPECT_EQ(response["error"]["base_url"], "agent.us.palisor.test" + port) << "the refusing region";
            }
        }
        EXPECT_TRUE(capturedLog.contains("region: [us] no plan(project)")) << log();
        EXPECT_TRUE(capturedLog.contains("region: [eu] role invalid")) << log();
        EXPECT_TRUE(capturedLog.contains("region: [us] no default policy")) << log();
    });
}

// The service's stop ends a request of the first region while the server holds it: no further region is asked, and the
// command fails as for a connection failure, the sign-in wiped as for any failure and the answer marked as ended by
// the stop; neither the handler nor the dispatcher logs an error.
TEST_F(SiteInfoHandlerTest, ARequestTheStopEndsFailsTheCommandWithoutAskingAnotherRegion)
{
    // Declared outside withRegions because the sender reads it through a pointer until the service
    // is dropped.
    std::atomic<bool> end{false};
    withRegions(
        [&](Rest& rest, const std::string&) {
            storeConnection();
            rest.setStanding("GET", kSiteRoute, Rest::json(parseJson(R"({"site": "s"})")));
            rest.setStanding("GET", kPreviewRoute, Rest::json(parseJson(R"({"data": {"policy": "p"}})")));
            // The count is the number of requests that have arrived when the held one is reached.
            // The site route is asked first, so holding it gives 1; holding the preview gives 2,
            // as the site request before it was answered.
            const struct Row {
                const char* held;
                size_t requests;
            } rows[] = {{kSiteRoute, 1}, {kPreviewRoute, 2}};
            for (const Row& row : rows) {
                SCOPED_TRACE(row.held);
                // The row before left the flag raised, which would end this row's first request at
                // once.
                end = false;
                signIn();
                rest.holdRoute("GET", row.held);
                const size_t logBefore = log().size();
                const size_t requestsBefore = rest.requests().size();
                // The command blocks this thread until it ends, so another thread has to raise the
                // flag. It waits for the held request to arrive first; raised earlier, the flag
                // would end the command before the point under test.
                std::thread stop([&] {
                    rest.waitForRequests(requestsBefore + row.requests);
                    end = true;
                });
                Json::Value response;
                EXPECT_EQ(run(action("get_site_info"), response), -1);
                stop.join();
                // Released only after the command has returned. An earlier release could let the
                // server answer, and the request would then not have been ended by the flag.
                rest.releaseRoute("GET", row.held);
                EXPECT_EQ(rest.requests().size() - requestsBefore, row.requests) << "no other region asked";
                EXPECT_EQ(response["error"]["code"], 20) << jsonToString(response);
                EXPECT_TRUE(answerEndedByStop(response)) << jsonToString(response);
                EXPECT_TRUE(response["data"].empty()) << jsonToString(response);
                EXPECT_EQ(credential(CacheKey::AccessToken), "");
                // Only the text logged in this row, so that lines of the row before can't spoil
                // the search or the count.
                const std::string added = log().substr(logBefore);
                EXPECT_EQ(added.find("[ERROR]"), std::string::npos) << added;
                EXPECT_EQ(palisor::testing::countOf(added, "the service's stop ended the request"), 1u) << added;
            }
        },
        &end);
}

// The login mark is written before any region is asked. If that fails, the command stops with code
// 3, sends no request and still wipes the sign-in, like the other failures.
TEST_F(SiteInfoHandlerTest, AnUnstoredNativeLoginFailsBeforeAnyRegion)
{
    withRegions([&](Rest& rest, const std::string&) {
        signIn();
        // Assigning replaces the whole set, so this key is the only one that fails.
        kv->failingKeys = {CacheKey::NativeLogin};
        Json::Value response;
        EXPECT_EQ(run(action("get_site_info"), response), -1);
        // Comparing the full text also shows that the answer has no "data" member in this case.
        EXPECT_EQ(jsonToString(response), R"({"error":{"code":3}})");
        EXPECT_TRUE(rest.requests().empty());
        EXPECT_EQ(credential(CacheKey::AccessToken), "");
        EXPECT_TRUE(capturedLog.contains("Failed ot set native login config")) << log();
    });
}

} // namespace
