// The request service and the agent's plug-in chain against the REST stand-in: the headers each request carries,
// the routes each plug-in leaves alone, and what reaches the answer hooks.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "api_service_fixture.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/base/crypto_helpers.h"
#include "perenna-client/linux-utils/network.h"
#include "perenna-client/protocol/vyre_base_plugin.h"
#include "perenna-client/utility.h"

namespace {

using Vyre::Http::Request;
using Vyre::Http::SendOptions;

// SHA-256 of "{}".
constexpr const char* kEmptyObjectDigest = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

int64_t epochSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string expectedHostIp()
{
    const std::vector<std::string> addresses = getIpAddresses();
    for (const std::string& address : addresses) {
        if (address.find(':') == std::string::npos) {
            return address;
        }
    }
    return addresses.empty() ? "" : addresses.front();
}

using RequestServiceTest = ApiServiceTest;

TEST_F(RequestServiceTest, PostAndGetCarryTheChainsHeaders)
{
    Json::Value started;
    started["data"]["running_task_id"] = 1;
    rest.setStanding("POST", "/agent-backup/v1/backup/start", Rest::json(started));
    rest.setStanding("GET", "/billing/v2/user/site-info", Rest::json(Json::Value(Json::objectValue)));
    Json::Value answer;
    const int64_t before = epochSeconds();
    api().startBackup(Json::Value(Json::objectValue), answer, SendOptions());
    api().getSiteInfo(Json::Value(Json::objectValue), answer, SendOptions());
    const int64_t after = epochSeconds();

    const auto requests = rest.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        const auto& headers = request.headers;
        std::map<std::string, std::string> chain = {
            {"xagenthostname", Utility::getHostName()},
            {"xagenttoken", kAccessToken},
            {"xagentdeviceid", "0"},
            {"xserverminversion", "0210"},
            {"xagentversion", "2.1.0-0818"},
            {"user-agent", "ZelmoraPerennaBackupAgent"},
            {"cookie", std::string("id=") + kAccessToken},
            {"xovxminversion", "0680"},
        };
        if (!expectedHostIp().empty()) {
            chain["xagenthostip"] = expectedHostIp();
        }
        for (const auto& [name, value] : chain) {
            ASSERT_TRUE(headers.count(name)) << request.method << " lacks " << name;
            EXPECT_EQ(headers.at(name), value) << request.method << " " << name;
        }
        const int64_t seconds = std::stoll(headers.at("xprotocoltimestamp"));
        const int64_t milliseconds = std::stoll(headers.at("x-vyre-date"));
        EXPECT_GE(seconds, before);
        EXPECT_LE(seconds, after);
        EXPECT_GE(milliseconds / 1000, before);
        EXPECT_LE(milliseconds / 1000, after);
        EXPECT_FALSE(headers.count("x-vyre-authorization"));
    }
    EXPECT_EQ(requests[0].headers.at("x-vyre-digest"), kEmptyObjectDigest);
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_FALSE(requests[1].headers.count("x-vyre-digest")) << "a GET has no digest";
}

// The digest header names the bytes that went out: a payload's one serialisation, or a body given as text.
TEST_F(RequestServiceTest, DigestCoversTheBodyBytesSent)
{
    rest.setStanding("POST", "/signed", Rest::json(Json::Value(Json::objectValue)));
    auto sender = std::make_shared<Vyre::Http::CurlSender>(0, std::vector<int64_t>{200});
    sender->setCaFile(rest.caFile());
    const auto service = Vyre::createRequestService(sender, 0);
    Json::Value payload;
    payload["name"] = "caf\xc3\xa9 \"quoted\"";
    payload["list"].append(1.5);
    const struct {
        const char* name;
        std::string body;
    } kCases[] = {{"payload", ""}, {"body text", R"({"raw": true})"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Request request;
        request.baseUrl = rest.baseUrl();
        request.path = "/signed";
        request.method = Vyre::Http::POST;
        request.payload = payload;
        request.body = c.body;
        Vyre::Http::Response response;
        std::string error;
        SendOptions options;
        options.appendPort = false;
        ASSERT_EQ(service->send(request, response, error, options), 0) << error;
        const auto seen = rest.requests().back();
        EXPECT_EQ(seen.headers.at("x-vyre-digest"), sha256Hex(seen.body)) << seen.body;
        if (!c.body.empty()) {
            EXPECT_EQ(seen.body, c.body);
        }
    }
}

TEST_F(RequestServiceTest, NativeLoginSendsTheTokenAsAuthorization)
{
    rest.setStanding("GET", "/billing/v2/user/site-info", Rest::json(Json::Value(Json::objectValue)));
    Cache::KVService::getInstance().set(CacheKey::NativeLogin, "1");
    Json::Value answer;
    api().getSiteInfo(Json::Value(), answer, SendOptions());
    Cache::KVService::getInstance().set(CacheKey::NativeLogin, "0");
    api().getSiteInfo(Json::Value(), answer, SendOptions());

    const auto requests = rest.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.at("x-vyre-authorization"), kAccessToken);
    EXPECT_FALSE(requests[0].headers.count("cookie"));
    EXPECT_EQ(requests[1].headers.at("cookie"), std::string("id=") + kAccessToken);
    EXPECT_FALSE(requests[1].headers.count("x-vyre-authorization"));
}

TEST_F(RequestServiceTest, ExcludedRoutesMatchTheirFilledPaths)
{
    const Json::Value empty(Json::objectValue);
    rest.setStanding("GET", "/portal/api/v1/portal/agent/device_workload", Rest::json(empty));
    rest.setStanding("GET", "/portal/api/v1/portal/workload/ns/wl/version", Rest::json(empty));
    rest.setStanding("GET", "/api/v2/auth", Rest::json(empty));
    rest.setStanding("GET", "/api/v1/tokens", {200, "{}", {{"x-vyre-authorization", "access-token-2"}}, {}});
    rest.setStanding("POST", "/agent-backup/v1/device", Rest::json(empty));

    Json::Value params;
    params["platform_type"] = 2;
    params["workload_uid"] = "wl";
    params["workload_namespace"] = "ns";
    params["version_status"].append(3);
    params["ip"] = "127.0.0.1:" + std::to_string(rest.port());
    params["bearer_auth"] = "bearer-1";
    params["tmp_dp_pub_key"] = rest.publicKeyPin();
    Json::Value answer;
    api().getDeviceWorkloads(params, Json::Value(), answer, SendOptions());
    api().getWorkloadVersions(params, Json::Value(), answer, SendOptions());
    api().requestAuth(params, answer, SendOptions());
    api().getTokens(params, answer, SendOptions());
    api().createDevice(params, empty, answer, SendOptions());

    const auto requests = rest.requests();
    ASSERT_EQ(requests.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_FALSE(requests[i].headers.count("cookie")) << requests[i].path;
        EXPECT_FALSE(requests[i].headers.count("x-vyre-authorization")) << requests[i].path;
    }
    const auto& device = requests[4];
    EXPECT_FALSE(device.headers.count("xagenttoken"));
    EXPECT_FALSE(device.headers.count("xagentdeviceid"));
    EXPECT_EQ(device.headers.at("authorization"), "Bearer bearer-1");
    EXPECT_EQ(requests[0].headers.at("xagenttoken"), kAccessToken) << "only the access token is left out";
}

TEST_F(RequestServiceTest, OutsideHostsGetNoAgentCredentialsOrIdentity)
{
    rest.setStanding("GET", "/fwlink/", Rest::text(200, "installer"));
    rest.setStanding("PUT", "/v1/AUTH_account/logs/agent.zip", Rest::text(201, ""));
    const palisor::testing::ScopedEnv linkHost(Vyre::LinkRedirectionUrlEnvKey, rest.baseUrl());
    palisor::testing::TempDir dir;
    const std::string upload = dir / "agent.zip";
    std::ofstream(upload) << "zip bytes";

    Json::Value params;
    params["download_location"] = std::string(dir / "download");
    params["base_url"] = rest.baseUrl();
    params["path"] = "/v1/AUTH_account/logs/agent.zip";
    params["upload_file"] = upload;
    params["swift_token"] = "swift-token-1";
    Json::Value answer;
    api().getRedirectDownloadLocation(params, Json::Value(), answer, SendOptions());
    api().getSecondRedirectDownloadLocation(params, Json::Value(), answer, SendOptions());
    api().uploadToObjectStore(params, Json::Value(), answer, SendOptions());

    const auto requests = rest.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].query, "?linkid=2289980");
    EXPECT_EQ(requests[1].query, "?linkid=2289981");
    EXPECT_EQ(requests[2].body, "zip bytes");
    EXPECT_EQ(requests[2].headers.at("x-auth-token"), "swift-token-1");
    for (const auto& request : requests) {
        for (const char* name : {"xagenttoken", "cookie", "x-vyre-authorization", "xagenthostname", "xagentdeviceid",
                                 "xagenthostip", "user", "pwd"}) {
            EXPECT_FALSE(request.headers.count(name)) << request.path << " carries " << name;
        }
    }
}

TEST_F(RequestServiceTest, IssuedAccessTokenIsKeptAndSentNext)
{
    Rest::Answer issued = Rest::json(Json::Value(Json::objectValue));
    issued.headers["x-vyre-authorization"] = "access-token-2";
    Rest::Answer refused = Rest::json(Json::Value(Json::objectValue), 401);
    refused.headers["x-vyre-authorization"] = "access-token-3";
    rest.script("GET", "/api/v1/tokens", {issued, refused});
    rest.setStanding("GET", "/billing/v2/user/site-info", Rest::json(Json::Value(Json::objectValue)));
    Json::Value answer;
    api().getTokens(Json::Value(), answer, SendOptions());
    EXPECT_THROW(api().getTokens(Json::Value(), answer, SendOptions()), Vyre::Http::Unauthorized);
    api().getSiteInfo(Json::Value(), answer, SendOptions());
    const auto site = rest.requestsTo("GET", "/billing/v2/user/site-info");
    ASSERT_EQ(site.size(), 1u);
    EXPECT_EQ(site[0].headers.at("cookie"), "id=access-token-2");
    EXPECT_EQ(site[0].headers.at("xagenttoken"), "access-token-2");
}

TEST_F(RequestServiceTest, RecoveryChainSendsTheAccountInsteadOfTheDevice)
{
    auto sender = std::make_shared<Vyre::Http::CurlSender>(0, std::vector<int64_t>{200});
    sender->setCaFile(rest.caFile());
    const std::string address = "127.0.0.1:" + std::to_string(rest.port());
    api().init(Vyre::createRequestService(sender, 1), ServiceUrls{address, address, address});
    Cache::KVService::getInstance().set(CacheKey::Account, "admin");
    CredentialStoreService::instance().set(CacheKey::RecoveryPassword, "recovery-pw");
    const Json::Value empty(Json::objectValue);
    rest.setStanding("GET", "/billing/v2/user/site-info", Rest::json(empty));
    rest.setStanding("GET", "/portal/api/v1/portal/infra/backup_server", Rest::json(empty));
    rest.setStanding("POST", "/image-restore/v1/restore/finish", Rest::json(empty));
    Json::Value answer;
    api().getSiteInfo(empty, answer, SendOptions());
    api().getBackupServers(empty, empty, answer, SendOptions());
    api().finishImageRestore(empty, answer, SendOptions());

    const auto requests = rest.requests();
    ASSERT_EQ(requests.size(), 3u);
    const auto& site = requests[0].headers;
    EXPECT_EQ(site.at("user"), "admin");
    EXPECT_EQ(site.at("pwd"), "recovery-pw");
    EXPECT_EQ(site.at("address"), "localhost");
    EXPECT_EQ(site.at("xagenttoken"), kAccessToken);
    EXPECT_FALSE(site.count("xagentdeviceid"));
    EXPECT_FALSE(requests[1].headers.count("xagenttoken")) << "portal routes";
    EXPECT_EQ(requests[1].headers.at("user"), "admin");
    EXPECT_FALSE(requests[2].headers.count("pwd")) << "restore finish";
}

// Records what the answer hooks see.
class AnswerRecorder : public Vyre::Http::RequestServicePlugin {
public:
    int afterResponse(const Request&, Vyre::Http::Response& response) override
    {
        seen.push_back(response.data);
        return 0;
    }
    std::vector<Json::Value> seen;
};

TEST_F(RequestServiceTest, AnswersThatAreNoJsonContainerReachTheHooksAsErrorDesc)
{
    rest.setStanding("GET", "/scalar", Rest::json(Json::Value("ok")));
    rest.setStanding("GET", "/html", Rest::text(502, "<html>bad gateway</html>"));
    rest.setStanding("GET", "/empty", Rest::text(200, ""));
    auto sender = std::make_shared<Vyre::Http::CurlSender>(0, std::vector<int64_t>{200});
    sender->setCaFile(rest.caFile());
    Vyre::Http::RequestService service(sender);
    auto recorder = std::make_shared<AnswerRecorder>();
    service.addPlugin(recorder);

    const auto send = [&](const std::string& path) {
        Request request;
        request.baseUrl = rest.baseUrl();
        request.path = path;
        Vyre::Http::Response response;
        std::string error;
        EXPECT_EQ(service.send(request, response, error, SendOptions()), 0) << path;
        return response;
    };
    const std::string scalar = send("/scalar").data["error_desc"].asString();
    EXPECT_EQ(scalar.rfind("response json format invalid: 'ok', [", 0), 0u) << scalar;
    EXPECT_EQ(scalar.back(), '\n');
    EXPECT_EQ(send("/html").data["error_desc"].asString().rfind("Failed to parse server response: ", 0), 0u);
    EXPECT_TRUE(send("/empty").data.isNull());
    EXPECT_EQ(recorder->seen.size(), 3u);

    Vyre::Http::RequestService withoutSender(nullptr);
    Request request;
    Vyre::Http::Response response;
    std::string error;
    EXPECT_EQ(withoutSender.send(request, response, error, SendOptions()), -1);
}

TEST_F(RequestServiceTest, HtmlErrorPageEndsInBadGateway)
{
    rest.setStanding("GET", "/billing/v2/user/site-info", Rest::text(502, "<html>bad gateway</html>"));
    Json::Value answer;
    EXPECT_THROW(api().getSiteInfo(Json::Value(), answer, SendOptions()), Vyre::Http::BadGateway);
}

// Whatever stands in front of the server may answer "200 OK" in its place with a body of its own, a proxy's maintenance
// page, a web filter's block page, a load balancer's fixed "OK": that is a failure, tried again as a 502 is, never the
// server's answer. An empty body (white space only is empty too), a JSON object or array is the server's, and so is any
// body from a host outside the service, as an object store's "201 Created" page.
TEST_F(RequestServiceTest, A2xxBodyThatIsNoJsonContainerIsAFailureTriedAgainAndEveryOther2xxBodyAnAnswer)
{
    const char* path = "/billing/v2/user/site-info";
    const char* maintenance = "\r\n  <!DOCTYPE html>\r\n<html><body><h1>Down for maintenance</h1></body></html>";
    Json::Value site(Json::objectValue);
    site["data"]["name"] = "site";
    const std::string page = "HTTP 200 with a web page";
    const std::string noJson = "HTTP 200 with a body that is no JSON";
    const struct {
        const char* name;
        Rest::Answer answer;
        std::string failure; // empty: an answer
        Json::Value data;
    } rows[] = {
        {"a maintenance page", {200, maintenance, {{"Content-Type", "text/html"}}, {}}, page, {}},
        {"a page sent as plain text", Rest::text(200, "<html>Blocked by policy</html>"), page, {}},
        {"words sent as a page",
         {202, "Blocked by policy", {{"Content-Type", "Text/HTML; charset=UTF-8"}}, {}},
         "HTTP 202 with a web page",
         {}},
        {"OK as plain text", Rest::text(200, "OK"), noJson, {}},
        {"OK as bytes", {200, "OK", {{"Content-Type", "application/octet-stream"}}, {}}, noJson, {}},
        {"a JSON scalar", Rest::json(Json::Value("OK")), noJson, {}},
        {"a number followed by words", Rest::text(200, "200 OK"), noJson, {}},
        {"an object followed by a page",
         {200, "{}<html>OK</html>", {{"Content-Type", "application/json"}}, {}},
         noJson,
         {}},
        {"an empty body", Rest::text(200, ""), "", Json::Value()},
        {"a line break", Rest::text(200, "\n"), "", Json::Value()},
        {"a CR LF", {200, "\r\n", {{"Content-Type", "application/json"}}, {}}, "", Json::Value()},
        {"blanks and a tab", Rest::text(200, " \t"), "", Json::Value()},
        {"an empty object", Rest::json(Json::Value(Json::objectValue)), "", Json::Value(Json::objectValue)},
        {"an empty array", Rest::json(Json::Value(Json::arrayValue)), "", Json::Value(Json::arrayValue)},
        {"the server's answer, white space after it", {200, site.toStyledString() + "\r\n", {}, {}}, "", site},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rest.setStanding("GET", path, row.answer);
        Json::Value answer;
        try {
            api().getSiteInfo(Json::Value(), answer, SendOptions());
            EXPECT_EQ(row.failure, "");
            EXPECT_EQ(answer, row.data);
        } catch (const Vyre::Http::ResponseError& e) {
            EXPECT_EQ(e.what(), row.failure);
            EXPECT_EQ(e.getErrorCode(), row.answer.status);
            EXPECT_EQ(e.getErrorParams()["path"], path);
            EXPECT_TRUE(Vyre::isRetryableError(e));
            EXPECT_FALSE(Vyre::isRequestRejectedError(e));
        }
    }

    rest.setStanding("PUT", "/v1/AUTH_account/logs/agent.zip",
                     {201, "<html><h1>Created</h1></html>", {{"Content-Type", "text/html"}}, {}});
    palisor::testing::TempDir dir;
    const std::string upload = dir / "agent.zip";
    std::ofstream(upload) << "zip bytes";
    Json::Value params;
    params["base_url"] = rest.baseUrl();
    params["path"] = "/v1/AUTH_account/logs/agent.zip";
    params["upload_file"] = upload;
    params["swift_token"] = "swift-token-1";
    Json::Value answer;
    EXPECT_NO_THROW(api().uploadToObjectStore(params, Json::Value(), answer, SendOptions()));
}

TEST(RouteMatchTest, PlaceholdersStandForOneSegmentOrQueryText)
{
    struct Case {
        int route;
        int32_t method;
        const char* path;
        bool matches;
    };
    const Case cases[] = {
        {4, Vyre::Http::GET, "/agent-backup/v1/agent/running-task/result/", true},
        {4, Vyre::Http::GET, "/agent-backup/v1/agent/running-task/result/123", true},
        {4, Vyre::Http::POST, "/agent-backup/v1/agent/running-task/result/123", false},
        {47, Vyre::Http::GET, "/agent-backup/v1/device/7/backup-plan", true},
        {47, Vyre::Http::GET, "/agent-backup/v1/device//backup-plan", false},
        {13, Vyre::Http::POST, "/agent-backup/v1/device/42/progress", true},
        {13, Vyre::Http::POST, "/agent-backup/v1/device/42/x/progress", false},
        {2, Vyre::Http::PATCH, "/agent-backup/v1/device/42/upgrading", false},
        {61, Vyre::Http::PATCH, "/agent-backup/v1/device/42/upgrading", true},
        {21, Vyre::Http::GET, "/portal/api/v1/portal/agent/device_workload", true},
        {21, Vyre::Http::GET, "/portal/api/v1/portal/agent/device_workload?filterDevice.platformType=2", true},
        {23, Vyre::Http::GET,
         "/portal/api/v1/portal/workload/ns/wl/version?withSnapshotInfo=true&stringLang=en&status=COMPLETED", true},
        {23, Vyre::Http::GET, "/portal/api/v1/portal/workload/ns/wl/version?withSnapshotInfoXtrue", false},
        {38, Vyre::Http::GET, "/api/v1/tokens", true},
        {38, Vyre::Http::GET, "/scope/api/v1/tokens", false},
        {40, Vyre::Http::GET, "/fwlink/?linkid=2289980", true},
        {1, Vyre::Http::GET, "", false},
        {62, Vyre::Http::GET, "", false},
    };
    for (const Case& c : cases) {
        Request request;
        request.method = c.method;
        request.path = c.path;
        EXPECT_EQ(Vyre::VyreBasePlugin::routeMatches(request, c.route), c.matches) << c.route << " " << c.path;
    }
}

TEST(RequestToJsonTest, MasksCredentialsAndLeavesOutEmptyParts)
{
    Request request;
    request.baseUrl = "https://host";
    request.path = "/p";
    request.method = Vyre::Http::POST;
    request.payload["password"] = "pw";
    request.payload["nested"]["refreshToken"] = "refresh";
    request.payload["name"] = "kept";
    request.proxy.password = "proxy-secret";
    request.proxy.port = 3128;
    Json::Value bare = Vyre::Http::requestToJson(request);
    EXPECT_FALSE(bare.isMember("queries") || bare.isMember("headers") || bare.isMember("cookies"));
    EXPECT_EQ(bare["payload"]["password"], "**");
    EXPECT_EQ(bare["payload"]["nested"]["refreshToken"], "*******");
    EXPECT_EQ(bare["payload"]["name"], "kept");
    EXPECT_EQ(bare["proxy"]["port"], 3128);
    EXPECT_FALSE(bare["proxy"].isMember("password"));
    EXPECT_EQ(bare["method"], 1);

    request.queries = {{"a", "1"}, {"a", "2"}};
    request.headers = {{"Cookie", "id=abc"}, {"XAgentVersion", "v"}};
    request.cookies = {{"id", "abc"}};
    const Json::Value full = Vyre::Http::requestToJson(request);
    EXPECT_EQ(full["queries"]["a"], "2");
    EXPECT_EQ(full["headers"]["Cookie"], "******");
    EXPECT_EQ(full["headers"]["XAgentVersion"], "v");
    EXPECT_EQ(full["cookies"]["id"], "***");
}

} // namespace
