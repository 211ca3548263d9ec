// Every route of the route table, row by row, and the method names.
#include <gtest/gtest.h>

#include "palisor/testing/environment.h"
#include "perenna-client/protocol/routes.h"

namespace {

// Each row holds what makeRouteRequest should build for one route number. With an empty base the
// path is expected to be empty as well, but the method is not taken from the row: the loop then
// expects "GET".
struct Row {
    int route;
    const char* method;
    const char* base; // "service", "auth", "key", "link" or "" for no route
    const char* path;
};

// The rows run from 0 to 62 without a gap, and -1 follows. Numbers 1, 8 and 29 are holes inside
// the range, 62 lies just past the last route and -1 below the first, so holes and both ends are
// checked alike. Paths are compared literally: placeholders such as ":deviceId" must still stand
// unfilled in the request.
const Row kRows[] = {
    {0, "POST", "service", "/agent-backup/v1/device"},
    {1, "", "", ""},
    {2, "PATCH", "service", "/agent-backup/v1/device/:deviceId"},
    {3, "GET", "service", "/agent-backup/v1/agent/running-task"},
    {4, "GET", "service", "/agent-backup/v1/agent/running-task/result/:resultUuid"},
    {5, "POST", "service", "/agent-backup/v2/event"},
    {6, "DELETE", "service", "/agent-backup/v1/event"},
    {7, "GET", "service", "/agent-backup/v1/backup/base-object"},
    {8, "", "", ""},
    {9, "POST", "service", "/agent-backup/v1/backup/start"},
    {10, "POST", "service", "/agent-backup/v1/backup/dedup-token"},
    {11, "POST", "service", "/agent-backup/v1/backup/finish"},
    {12, "POST", "service", "/agent-backup/v1/backup/pause"},
    {13, "POST", "service", "/agent-backup/v1/device/:deviceId/progress"},
    {14, "POST", "service", "/agent-backup/v1/device/:deviceId/script"},
    {15, "PATCH", "service", "/agent-backup/v1/event/web-ui"},
    {16, "POST", "service", "/agent-backup/v2/agent/device-spec"},
    {17, "PATCH", "service", "/agent-backup/v1/agent/snapshot-time"},
    {18, "PATCH", "service", "/agent-backup/v1/agent/target-object"},
    {19, "POST", "service", "/agent-backup/v1/log"},
    {20, "POST", "service", "/agent-backup/v1/result-detail"},
    {21, "GET", "service", "/portal/api/v1/portal/agent/device_workload:platformType"},
    {22, "GET", "service", "/image-restore/v1/info"},
    {23, "GET", "service",
     "/portal/api/v1/portal/workload/:namespaceId/:workloadId/version?withSnapshotInfo=true:language_query:version_"
     "status_query"},
    {24, "POST", "service", "/image-restore/v1/restore"},
    {25, "POST", "service", "/image-restore/v1/restore/finish"},
    {26, "POST", "auth", "/api/v1/logout"},
    {27, "GET", "service", "/agent-api/v1/upgrade-info"},
    {28, "GET", "service", "/agent-api/v1/agent/download-installer"},
    {29, "", "", ""},
    {30, "GET", "service", "/billing/v1/user/info"},
    {31, "GET", "key", "/api/v1/accounts"},
    {32, "GET", "service", "/agent-backup/v1/user/vyre-user/role"},
    {33, "GET", "service", "/billing/v2/user/site-info"},
    {34, "GET", "service", "/agent-backup/v1/backup-policy/preview"},
    {35, "GET", "service", "/perennial/backup/v1/key/publickey"},
    {36, "GET", "service", "/agent-backup/v1/user/info"},
    {37, "GET", "auth", "/api/v2/auth"},
    {38, "GET", "auth", "/api/v1/tokens"},
    {39, "POST", "service", "/agent-backup/v1/device/:deviceId/authfork"},
    {40, "GET", "link", "/fwlink/?linkid=2289980"},
    {41, "GET", "link", "/fwlink/?linkid=2289981"},
    {42, "POST", "service", "/portal/api/v1/portal/agent/connect_key/verify"},
    {43, "GET", "service", "/agent-backup/v1/certificate"},
    {44, "POST", "service", "/agent-notify/v1/sub"},
    {45, "POST", "service", "/agent-notify/v1/unsub"},
    {46, "POST", "service", "/agent-notify/v1/done"},
    {47, "GET", "service", "/agent-backup/v1/device/:deviceId/backup-plan"},
    {48, "POST", "service", "/portal/api/v1/portal/agent/image-restore/introspec"},
    {49, "GET", "service", "/portal/api/v1/portal/infra/backup_server"},
    {50, "GET", "service", "/portal/api/v1/portal/infra/scan_server"},
    {51, "POST", "service", "/portal/api/v1/portal/agent/image-restore/token"},
    {52, "POST", "service", "/image-restore/v1/token"},
    {53, "POST", "service", "/image-restore/v1/progress"},
    {54, "GET", "service", "/portal/api/v1/portal/activity/restore/activity:query"},
    {55, "POST", "service", "/image-restore/v1/trigger-scan"},
    {56, "POST", "service", "/agent-api/v1/agent/upload-log"},
    {57, "POST", "service", "/agent-api/v1/agent/upload-detail-log"},
    {58, "GET", "service", "/agent-api/v1/agent/get-db-credential"},
    {59, "GET", "service", "/agent-backup/v1/connection/test"},
    {60, "GET", "service", "/agent-backup/v1/agent/time"},
    {61, "PATCH", "service", "/agent-backup/v1/device/:deviceId/upgrading"},
    {62, "", "", ""},
    {-1, "", "", ""},
};

TEST(RoutesTest, EveryRowOfTheTable)
{
    // The three bases differ, so a route that picks the wrong one fails. Two have no scheme and
    // one has, and all are expected back unchanged: nothing is added to or cut from the configured
    // text at this stage.
    const ServiceUrls urls{"svc.example:9443", "https://auth.example", "keys.example"};
    for (const Row& row : kRows) {
        const Vyre::Http::Request request = Vyre::makeRouteRequest(urls, row.route);
        const std::string base = row.base;
        // Turns the row's tag into the URL it stands for. Rows without a route fall through to the
        // empty string. The "link" rows expect the built-in default, which holds only while the
        // environment setting used in the next test is not set for the process.
        const std::string expectedBase = base == "service" ? urls.serviceUrl
                                         : base == "auth"  ? urls.authUrl
                                         : base == "key"   ? urls.keyServiceUrl
                                         : base == "link"  ? Vyre::kDefaultLinkRedirectionBaseUrl
                                                           : "";
        EXPECT_EQ(request.baseUrl, expectedBase) << row.route;
        EXPECT_EQ(request.path, row.path) << row.route;
        // A number without a route yields a request whose method reads "GET", so the empty method
        // of such a row cannot be compared directly.
        EXPECT_EQ(Vyre::Http::methodName(request.method), base.empty() ? "GET" : row.method) << row.route;
        // Payload, queries, headers and cookies start out empty. This holds for route 23 too,
        // whose "?withSnapshotInfo=true" is part of the path text and does not show up in the
        // queries.
        EXPECT_TRUE(request.payload.isNull()) << row.route;
        EXPECT_TRUE(request.queries.empty() && request.headers.empty() && request.cookies.empty()) << row.route;
    }
}

TEST(RoutesTest, LinkRedirectionHostIsASettingAndOutsideTheService)
{
    // The table test may already have built link requests with the default host in this process,
    // so the setting has to be looked up when a request is built, not remembered from the first
    // use.
    const palisor::testing::ScopedEnv host(Vyre::LinkRedirectionUrlEnvKey, "https://links.example:9443");
    const ServiceUrls urls{"svc.example", "auth.example", "keys.example"};
    // 40 and 41 are the two rows of the table with the "link" base.
    for (const int route : {40, 41}) {
        const Vyre::Http::Request request = Vyre::makeRouteRequest(urls, route);
        EXPECT_EQ(request.baseUrl, "https://links.example:9443") << route;
        EXPECT_TRUE(request.outsideService) << route;
    }
    // Route 39 uses the service base, so the flag must stay false there even while the redirection
    // setting is present.
    EXPECT_FALSE(Vyre::makeRouteRequest(urls, 39).outsideService);
}

TEST(RoutesTest, MethodNames)
{
    // 0 to 4 are the known methods. 5 is the first number past them and -1 lies below them; both
    // must give an empty name instead of reading outside the names.
    const std::pair<int, const char*> names[] = {{0, "GET"}, {1, "POST"}, {2, "DELETE"}, {3, "PATCH"},
                                                 {4, "PUT"}, {5, ""},     {-1, ""}};
    for (const auto& [method, name] : names) {
        EXPECT_EQ(Vyre::Http::methodName(method), name) << method;
    }
}

} // namespace
