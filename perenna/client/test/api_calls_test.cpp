// The API service's calls as the REST stand-in sees them, its URL and zone settings, what its log keeps of a
// session with secrets, and the retry forms.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "api_service_fixture.h"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/environment.h"

namespace {

using Vyre::Http::SendOptions;

// Starting from an object value makes an empty list give {} and not null, a difference that the
// answer checks tested below depend on.
Json::Value object(std::initializer_list<std::pair<const char*, Json::Value>> members)
{
    Json::Value value(Json::objectValue);
    for (const auto& [name, member] : members) {
        value[name] = member;
    }
    return value;
}

Json::Value array(std::initializer_list<Json::Value> elements)
{
    // As in object, the explicit type makes an empty list give [] and not null.
    Json::Value value(Json::arrayValue);
    for (const Json::Value& element : elements) {
        value.append(element);
    }
    return value;
}

using ApiCallsTest = ApiServiceTest;

// Returns the lines that contain the part, in log order and without their line ends, so that a
// test can count entries and look at each one.
std::vector<std::string> linesWith(const std::string& text, const std::string& part)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(part) != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST_F(ApiCallsTest, CallsAsTheServerSeesThem)
{
    // One call and the request it must cause. An empty method marks a call that must fail before
    // it reaches the test server. A null body is not compared, while "" demands an empty one. Only
    // the headers listed are checked, so others may be present.
    struct Case {
        const char* name;
        std::function<void(Vyre::ApiService&, Json::Value&)> call;
        const char* method;
        const char* path;
        const char* query;
        std::map<std::string, std::string> headers;
        const char* body;
    };
    const Json::Value none;
    const Json::Value payload = object({{"a", 1}});
    const SendOptions options;
    // The port is known only at run time, so expectations that contain it cannot be literals in
    // the table.
    const std::string port = std::to_string(rest.port());
    const Case cases[] = {
        {"updateDevice 42",
         [&](auto& api, auto& a) {
             // The device id goes into the path and the payload alone becomes the body. The next
             // case shows that a missing id is sent as 0.
             api.updateDevice(object({{"device_id", 42}}), payload, a, options);
         },
         "PATCH",
         "/agent-backup/v1/device/42",
         "",
         {},
         R"({"a":1})"},
        {"updateDevice without id",
         [&](auto& api, auto& a) { api.updateDevice(none, payload, a, options); },
         "PATCH",
         "/agent-backup/v1/device/0",
         "",
         {},
         R"({"a":1})"},
        {"setDeviceUpgrading",
         [&](auto& api, auto& a) {
             api.setDeviceUpgrading(object({{"device_id", 7}}), payload, a, options);
         },
         "PATCH",
         "/agent-backup/v1/device/7/upgrading",
         "",
         {},
         nullptr},
        {"getBackupPlan",
         [&](auto& api, auto& a) {
             // A GET with a null payload must have an empty body, which "" in the last column
             // checks.
             api.getBackupPlan(object({{"device_id", 7}}), none, a, options);
         },
         "GET",
         "/agent-backup/v1/device/7/backup-plan",
         "",
         {},
         ""},
        {"authFork",
         [&](auto& api, auto& a) {
             api.authFork(object({{"device_id", 7}}), payload, a, options);
         },
         "POST",
         "/agent-backup/v1/device/7/authfork",
         "",
         {},
         nullptr},
        {"postDeviceScript",
         [&](auto& api, auto& a) {
             api.postDeviceScript(object({{"device_id", 7}}), payload, a, options);
         },
         "POST",
         "/agent-backup/v1/device/7/script",
         "",
         {},
         nullptr},
        {"reportProgress",
         [&](auto& api, auto& a) {
             api.reportProgress(object({{"device_id", 7}}), payload, a, options);
         },
         "POST",
         "/agent-backup/v1/device/7/progress",
         "",
         {},
         nullptr},
        {"getBaseObject",
         [&](auto& api, auto& a) {
             // Here the id travels in the query and not in the path.
             api.getBaseObject(object({{"device_id", 9}}), none, a, options);
         },
         "GET",
         "/agent-backup/v1/backup/base-object",
         "?device_id=9",
         {},
         nullptr},
        {"getRunningTask",
         [&](auto& api, auto& a) { api.getRunningTask(none, none, a, options); },
         "GET",
         "/agent-backup/v1/agent/running-task",
         "?device_id=0",
         {},
         nullptr},
        {"getRunningTaskResult bare",
         [&](auto& api, auto& a) {
             // With only the result id given there is no query at all. The optional device id is
             // left out, whereas getRunningTask sends a missing one as 0.
             api.getRunningTaskResult(object({{"result_uuid", "abc"}}), none, a, options);
         },
         "GET",
         "/agent-backup/v1/agent/running-task/result/abc",
         "",
         {},
         nullptr},
        {"getRunningTaskResult full",
         [&](auto& api, auto& a) {
             // The two optional values join the query, and the space in "v 1" is escaped as %20.
             api.getRunningTaskResult(object({{"result_uuid", "abc"}, {"device_id", 5}, {"version_uuid", "v 1"}}), none,
                                      a, options);
         },
         "GET",
         "/agent-backup/v1/agent/running-task/result/abc",
         "?device_id=5&version_uuid=v%201",
         {},
         nullptr},
        {"pullEvents",
         [&](auto& api, auto& a) {
             // The three machine identifiers are sent as headers, so the query stays empty.
             api.pullEvents(object({{"mac_address", "aa:bb"}, {"bios_uuid", "bios"}, {"disk_uuid", "disk"}}), payload,
                            a, options);
         },
         "POST",
         "/agent-backup/v2/event",
         "",
         {{"xagentmacaddress", "aa:bb"}, {"xagentbiosuuid", "bios"}, {"xagentdiskuuid", "disk"}},
         nullptr},
        {"getUpgradeInfo",
         [&](auto& api, auto& a) {
             // The query is compared as one text, so the order of its parameters counts:
             // platform_type comes before os_version here, but after it in previewBackupPolicy.
             api.getUpgradeInfo(object({{"platform_type", 2}, {"os_version", "12"}}), none, a, options);
         },
         "GET",
         "/agent-api/v1/upgrade-info",
         "?platform_type=2&os_version=12",
         {},
         nullptr},
        {"previewBackupPolicy",
         [&](auto& api, auto& a) {
             api.previewBackupPolicy(object({{"device_uuid", "u"}, {"os_version", "12"}, {"platform_type", 2}}), none,
                                     a, options);
         },
         "GET",
         "/agent-backup/v1/backup-policy/preview",
         "?device_uuid=u&os_version=12&platform_type=2",
         {},
         nullptr},
        {"requestAuth",
         [&](auto& api, auto& a) {
             api.requestAuth(object({{"redirect_url", "https://r/x"},
                                     {"access_token_method", "m"},
                                     {"show_success_page", "1"},
                                     {"prompt", "p"},
                                     {"public_key", "pk"},
                                     {"device_name", "dev"}}),
                             a, options);
         },
         "GET",
         "/api/v2/auth",
         "?redirect_url=https%3A%2F%2Fr%2Fx&access_token_method=m&show_success_page=1&prompt=p",
         {{"x-vyre-public-key", "pk"}, {"x-vyre-host-name", "dev"}, {"x-vyre-device-name", "dev"}},
         nullptr},
        {"getTokens",
         [&](auto& api, auto& a) {
             // The token must arrive in its header and leave the query empty.
             api.getTokens(object({{"token", "t1"}}), a, options);
         },
         "GET",
         "/api/v1/tokens",
         "",
         {{"x-vyre-token", "t1"}},
         nullptr},
        {"getDeviceWorkloads without platform",
         [&](auto& api, auto& a) { api.getDeviceWorkloads(none, none, a, options); },
         "GET",
         "/portal/api/v1/portal/agent/device_workload",
         "",
         {},
         nullptr},
        {"getDeviceWorkloads",
         [&](auto& api, auto& a) {
             // The platform becomes a filter parameter. Without it, as in the case before, the
             // filter is left out altogether and not sent as 0.
             api.getDeviceWorkloads(object({{"platform_type", 2}}), none, a, options);
         },
         "GET",
         "/portal/api/v1/portal/agent/device_workload",
         "?filterDevice.platformType=2",
         {},
         nullptr},
        {"getWorkloadVersions",
         [&](auto& api, auto& a) {
             // Status numbers are sent as names, one status parameter for each element: 3 becomes
             // COMPLETED, and 9 becomes NONE. The namespace comes before the workload id in the
             // path.
             api.getWorkloadVersions(
                 object({{"workload_uid", "wl"}, {"workload_namespace", "ns"}, {"version_status", array({3, 9})}}),
                 none, a, options);
         },
         "GET",
         "/portal/api/v1/portal/workload/ns/wl/version",
         "?withSnapshotInfo=true&status=COMPLETED&status=NONE",
         {},
         nullptr},
        {"getWorkloadVersions with language",
         [&](auto& api, auto& a) {
             // Without version_status no status parameter is sent, while withSnapshotInfo stays.
             // The language is passed on under the name stringLang.
             api.getWorkloadVersions(object({{"workload_uid", "wl"}, {"workload_namespace", "ns"}, {"language", "en"}}),
                                     none, a, options);
         },
         "GET",
         "/portal/api/v1/portal/workload/ns/wl/version",
         "?withSnapshotInfo=true&stringLang=en",
         {},
         nullptr},
        {"getRestoreActivity",
         [&](auto& api, auto& a) {
             // The snake case members are renamed to the camel case parameters that the portal
             // path takes.
             api.getRestoreActivity(object({{"execution_id", "e1"}, {"workload_uid", "w1"}}), none, a, options);
         },
         "GET",
         "/portal/api/v1/portal/activity/restore/activity",
         "?executionId=e1&workloadUid=w1",
         {},
         nullptr},
        {"getImageRestoreToken",
         [&](auto& api, auto& a) {
             // The caller passes the bare token, and the service puts "Bearer " in front of it.
             api.getImageRestoreToken(object({{"bearer_auth", "b"}}), payload, a, options);
         },
         "POST",
         "/image-restore/v1/token",
         "",
         {{"authorization", "Bearer b"}},
         nullptr},
        {"createDevice without port",
         [&](auto& api, auto& a) {
             // This call goes to the address in its parameters, not to the configured service
             // address. The empty method and path mark it as one that must not reach the test
             // server.
             api.createDevice(object({{"ip", "127.0.0.1"}, {"tmp_dp_pub_key", rest.publicKeyPin()}}), payload, a,
                              options);
         },
         "",
         "",
         "",
         {},
         nullptr},
        {"createDevice with port",
         [&](auto& api, auto& a) {
             // The same address with the test server's port does arrive. The pin of the server's
             // key is passed with the call, and the bearer token becomes a header.
             api.createDevice(
                 object({{"ip", "127.0.0.1:" + port}, {"tmp_dp_pub_key", rest.publicKeyPin()}, {"bearer_auth", "b2"}}),
                 payload, a, options);
         },
         "POST",
         "/agent-backup/v1/device",
         "",
         {{"authorization", "Bearer b2"}},
         R"({"a":1})"},
        {"logout",
         [&](auto& api, auto& a) { api.logout(payload, a, options); },
         "POST",
         "/api/v1/logout",
         "",
         {},
         nullptr},
        {"deleteEvents",
         [&](auto& api, auto& a) { api.deleteEvents(payload, a, options); },
         "DELETE",
         "/agent-backup/v1/event",
         "",
         {},
         R"({"a":1})"},
        {"getDedupToken",
         [&](auto& api, auto& a) { api.getDedupToken(payload, a, options); },
         "POST",
         "/agent-backup/v1/backup/dedup-token",
         "",
         {},
         nullptr},
        {"updateSnapshotTime",
         [&](auto& api, auto& a) { api.updateSnapshotTime(payload, a, options); },
         "PATCH",
         "/agent-backup/v1/agent/snapshot-time",
         "",
         {},
         nullptr},
        {"getCertificate",
         [&](auto& api, auto& a) { api.getCertificate(none, a, options); },
         "GET",
         "/agent-backup/v1/certificate",
         "",
         {},
         nullptr},
    };
    for (const Case& c : cases) {
        // Cases that must not arrive need no answer prepared.
        if (c.method[0] != '\0') {
            // It holds what every call reads of its answer.
            Json::Value readable = object({{"call", c.name}, {"oracle_login_info", object({})}});
            // One body serves the whole table because it satisfies the strictest checks: the
            // certificate is not empty, server_epoch is above 0, and the lists are arrays.
            readable["data"] = object({{"running_tasks", array({})},
                                       {"events", array({})},
                                       {"version", object({})},
                                       {"backup_plans", array({})},
                                       {"base_objects", object({})},
                                       {"running_task_id", 1},
                                       {"backup_status", 2},
                                       {"certificate", "AAAA"},
                                       {"server_epoch", 1}});
            Rest::Answer answer = Rest::json(readable);
            answer.headers["x-vyre-authorization"] = "access-token-2";
            rest.setStanding(c.method, c.path, answer);
        }
        // The count before the call lets the checks below demand exactly one new request, so a
        // silent repeat would be noticed.
        const size_t before = rest.requests().size();
        // A value that no answer contains, so that a failed call writing to its output would show.
        Json::Value answer = "untouched";
        if (c.method[0] == '\0') {
            // Port 8443 on loopback: nothing listens there in the test.
            EXPECT_THROW(c.call(api(), answer), Vyre::Http::ConnectionError) << c.name;
            EXPECT_EQ(rest.requests().size(), before) << c.name;
            EXPECT_EQ(answer, "untouched") << c.name;
            continue;
        }
        c.call(api(), answer);
        // The case name comes back in the answer, which proves that this row's answer was read.
        // Several rows share a method and path, so an older answer could otherwise pass unnoticed.
        EXPECT_EQ(answer["call"], c.name);
        const auto requests = rest.requests();
        // Stops the test when the count is wrong, because back() would then give the request of an
        // earlier case or, on an empty list, be undefined.
        ASSERT_EQ(requests.size(), before + 1) << c.name;
        const auto& seen = requests.back();
        EXPECT_EQ(seen.method, c.method) << c.name;
        EXPECT_EQ(seen.path, c.path) << c.name;
        // The logout query contains the run-time port, so it is compared after the loop and not
        // from the table.
        if (std::string(c.name) != "logout") {
            EXPECT_EQ(seen.query, c.query) << c.name;
        }
        for (const auto& [name, value] : c.headers) {
            // at() throws for a missing name, so count() is asked first and an absent header shows
            // up as a readable mismatch.
            EXPECT_EQ(seen.headers.count(name) ? seen.headers.at(name) : "<absent>", value) << c.name << " " << name;
        }
        if (c.body != nullptr) {
            EXPECT_EQ(seen.body, c.body) << c.name;
        }
    }
    const auto logout = rest.requestsTo("POST", "/api/v1/logout");
    // The list must have one element before it is indexed below.
    ASSERT_EQ(logout.size(), 1u);
    // The redirect address is the service's own host and port, with the colon escaped as %3A.
    EXPECT_EQ(logout[0].query, "?redirect_url=127.0.0.1%3A" + port);
}

TEST_F(ApiCallsTest, ConnectKeyWithoutAddressFailsWithoutTraffic)
{
    Json::Value answer;
    // The payload has a key but no address, so there is no host to send to. The failure has the
    // type of a lost connection, although nothing was sent.
    EXPECT_THROW(api().verifyConnectKey(Json::Value(), object({{"connect_key", "k"}}), answer, SendOptions()),
                 Vyre::Http::ConnectionError);
    EXPECT_TRUE(rest.requests().empty());
}

TEST_F(ApiCallsTest, ConnectKeyGoesToTheLoginAddressWithTheKeyAsPayload)
{
    rest.setStanding("POST", "/portal/api/v1/portal/agent/connect_key/verify", Rest::json(object({{"ok", true}})));
    Json::Value answer;
    // The address in the payload selects the host and is not sent on. Of the payload only
    // connect_key reaches the body, under the name key.
    api().verifyConnectKey(object({{"proxy_info", object({{"use_proxy", false}})}}),
                           object({{"address", "127.0.0.1:" + std::to_string(rest.port())}, {"connect_key", "ck"}}),
                           answer, SendOptions());
    EXPECT_EQ(answer["ok"], true);
    const auto requests = rest.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"key":"ck"})");
}

TEST_F(ApiCallsTest, ScopeModePrefixesThePath)
{
    // The answer is set at the prefixed path, so reading its 1 back below shows that the request
    // went there.
    rest.setStanding("GET", "/scope/agent-backup/v1/device/7/backup-plan",
                     Rest::json(object({{"data", object({{"backup_plans", array({1})}})}})));
    api().setScopeMode(true);
    Json::Value answer;
    api().getBackupPlan(object({{"device_id", 7}}), Json::Value(), answer, SendOptions());
    EXPECT_EQ(answer["data"]["backup_plans"][0], 1);
}

// Whatever stands in front of the server may answer a call "200 OK" with a JSON document of its own: a call whose
// callers read a member fails without it, as a 502 does (tried again), and leaves the answer as it was; with the
// member present, empty values included, the answer is the server's.
TEST_F(ApiCallsTest, ACallFailsWithoutTheMemberItsCallersReadAndTakesItEmpty)
{
    const Json::Value none;
    const SendOptions options;
    const Json::Value device = object({{"device_id", 7}});
    // One row for each call that checks its answer. The bounds differ by member: a running_task_id
    // of 0 is taken but -1 is not, server_epoch must be above 0, and backup_status may be any
    // integer, 7, -1 and the largest 64-bit one included, but not 2.5 or "2".
    const struct {
        std::function<void(Vyre::ApiService&, Json::Value&)> call;
        const char* method;
        const char* path;
        const char* failure; // after "<method> <path>: HTTP 200 without "
        // Bodies whose member is missing or has the wrong type or value. They are sent with status
        // 200, so only the check of the content can refuse them.
        std::vector<Json::Value> wrong;
        // Bodies that must reach the caller unchanged, in most rows with the member empty.
        std::vector<Json::Value> readable;
    } rows[] = {
        {[&](auto& api, auto& a) { api.getRunningTask(device, none, a, options); },
         "GET",
         "/agent-backup/v1/agent/running-task",
         R"("data"."running_tasks" as an array)",
         {object({{"data", object({{"running_tasks", object({})}})}})},
         {object({{"data", object({{"running_tasks", array({})}})}})}},
        {[&](auto& api, auto& a) { api.getRunningTaskResult(device, none, a, options); },
         "GET",
         "/agent-backup/v1/agent/running-task/result/",
         R"("data" as an object)",
         {object({{"data", Json::Value()}})},
         // Without a task result or a backup result the server has neither yet.
         {object({{"data", object({})}})}},
        {[&](auto& api, auto& a) { api.pullEvents(device, none, a, options); },
         "POST",
         "/agent-backup/v2/event",
         R"("data"."events" as an array)",
         {object({{"data", object({})}}), object({{"data", object({{"events", object({})}})}})},
         {object({{"data", object({{"events", array({})}})}})}},
        {[&](auto& api, auto& a) { api.getUpgradeInfo(device, none, a, options); },
         "GET",
         "/agent-api/v1/upgrade-info",
         R"("data"."version" as an object)",
         {object({{"data", object({{"installer", object({})}})}})},
         {object({{"data", object({{"version", object({{"build_number", "0819"}})}})}})}},
        {[&](auto& api, auto& a) { api.getBackupPlan(device, none, a, options); },
         "GET",
         "/agent-backup/v1/device/7/backup-plan",
         R"("data"."backup_plans" as an array)",
         {object({{"data", array({})}})},
         {object({{"data", object({{"backup_plans", array({})}})}})}},
        {[&](auto& api, auto& a) { api.getBaseObject(device, none, a, options); },
         "GET",
         "/agent-backup/v1/backup/base-object",
         R"("data"."base_objects" as an object or an array)",
         {object({{"data", object({{"base_objects", Json::Value()}})}}),
          object({{"data", object({{"base_objects", "none"}})}})},
         // An empty set comes as [] as well as {}.
         {object({{"data", object({{"base_objects", object({})}})}}),
          object({{"data", object({{"base_objects", array({})}})}})}},
        {[&](auto& api, auto& a) { api.startBackup(none, a, options); },
         "POST",
         "/agent-backup/v1/backup/start",
         R"("data"."running_task_id" as an integer)",
         {object({{"data", object({{"running_task_id", "7"}})}}),
          object({{"data", object({{"running_task_id", -1}})}})},
         {object({{"data", object({{"running_task_id", 0}})}})}},
        {[&](auto& api, auto& a) { api.getDedupToken(none, a, options); },
         "POST",
         "/agent-backup/v1/backup/dedup-token",
         R"("data" as an object)",
         {object({{"data", "token"}})},
         {object({{"data", object({})}})}},
        {[&](auto& api, auto& a) { api.finishBackup(none, a, options); },
         "POST",
         "/agent-backup/v1/backup/finish",
         R"("data"."backup_status" as an integer)",
         {object({{"data", object({{"backup_status", "2"}})}}), object({{"data", object({{"backup_status", 2.5}})}})},
         // Any integer: outside 2 to 5 it is the empty status word.
         {object({{"data", object({{"backup_status", 7}})}}), object({{"data", object({{"backup_status", -1}})}}),
          object({{"data", object({{"backup_status", Json::UInt64(18446744073709551615ULL)}})}})}},
        {[&](auto& api, auto& a) { api.getCertificate(none, a, options); },
         "GET",
         "/agent-backup/v1/certificate",
         R"("data"."certificate" as a text that is not empty)",
         {object({{"data", object({{"certificate", ""}})}})},
         {object({{"data", object({{"certificate", "AAAA"}})}})}},
        {[&](auto& api, auto& a) { api.getServerTime(none, a, options); },
         "GET",
         "/agent-backup/v1/agent/time",
         R"("data"."server_epoch" as an integer above 0)",
         {object({{"data", object({{"server_epoch", 0}})}}), object({{"data", object({{"server_epoch", "1"}})}})},
         {object({{"data", object({{"server_epoch", 1798825734}})}})}},
        {[&](auto& api, auto& a) { api.getDbCredential(none, a, options); },
         "GET",
         "/agent-api/v1/agent/get-db-credential",
         R"("oracle_login_info" as an object)",
         {object({{"mssql_login_info", object({})}})},
         {object({{"oracle_login_info", object({})}})}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        // Copied because the rows are const and one more body is added for each of them.
        std::vector<Json::Value> wrong = row.wrong;
        // A well-formed document without a single member that these calls look for, tried against
        // each row.
        wrong.push_back(object({{"status", "ok"}}));
        for (const Json::Value& body : wrong) {
            // Setting the answer again for the same method and path puts it in place of the last
            // one, so each body is tested alone.
            rest.setStanding(row.method, row.path, Rest::json(body));
            Json::Value answer = "untouched";
            try {
                row.call(api(), answer);
                // Reached only when the call did not throw, that is, when it took a body it had to
                // refuse.
                ADD_FAILURE() << "taken: " << body.toStyledString();
            } catch (const Vyre::Http::ResponseError& e) {
                // The whole message is compared, for example: GET /agent-backup/v1/certificate:
                // HTTP 200 without "data"."certificate" as a text that is not empty.
                EXPECT_EQ(e.what(), std::string(row.method) + " " + row.path + ": HTTP 200 without " + row.failure);
                // The code stays the 200 that was received, so the code alone does not tell a
                // caller that the call failed.
                EXPECT_EQ(e.getErrorCode(), 200);
                EXPECT_TRUE(Vyre::isRetryableError(e));
            }
            EXPECT_EQ(answer, "untouched");
        }
        for (const Json::Value& body : row.readable) {
            rest.setStanding(row.method, row.path, Rest::json(body));
            Json::Value answer;
            EXPECT_NO_THROW(row.call(api(), answer)) << body.toStyledString();
            // The caller gets the complete body, not just the member that was checked.
            EXPECT_EQ(answer, body);
        }
    }
}

TEST_F(ApiCallsTest, NoRequestServiceMeansConnectionError)
{
    // With no request service set, a call must end in an ordinary connection error that callers
    // already handle, not in the use of a null pointer.
    api().init(nullptr, ServiceUrls{});
    Json::Value answer;
    EXPECT_THROW(api().getSiteInfo(Json::Value(), answer, SendOptions()), Vyre::Http::ConnectionError);
}

TEST(ApiZoneTest, ZonesRegionsAndServiceHosts)
{
    struct Region {
        const char* given;
        const char* normalised;
    };
    // Known regions are put in lower case, while unknown and empty ones fall back to us, so jp
    // gives us.
    for (const Region& r : {Region{"EU", "eu"}, {"Tw", "tw"}, {"us", "us"}, {"jp", "us"}, {"", "us"}}) {
        EXPECT_EQ(Vyre::normalizeRegion(r.given), r.normalised) << r.given;
    }
    EXPECT_EQ(Vyre::KNOWN_REGIONS, (std::unordered_set<std::string>{"us", "eu", "tw"}));
    EXPECT_EQ(Vyre::versionStatusName(0), "BACKING_UP");
    EXPECT_EQ(Vyre::versionStatusName(7), "DELETE_FAILED");
    // Numbers outside the range of known states, on either side, give NONE and no failure.
    EXPECT_EQ(Vyre::versionStatusName(8), "NONE");
    EXPECT_EQ(Vyre::versionStatusName(-1), "NONE");
    // The instance is shared by the whole process, which is why the test puts it back at its end.
    auto& api = Vyre::ApiService::instance();
    // The zone is taken from the service address, the first of the three: agent.us.zelmora.com
    // gives us, even though the key address names eu.
    api.init(nullptr, ServiceUrls{"agent.us.zelmora.com", "auth.us.zelmora.com", "keys.eu.zelmora.com"});
    EXPECT_EQ(api.getZone(), "us");
    EXPECT_EQ(api.buildServiceHost("vault"), "https://vault.backup.us.zelmora.com");
    // The region is put in lower case and replaces the zone in the service address. The key
    // service address keeps its own eu.
    api.updateZone("TW");
    EXPECT_EQ(api.getServiceUrl(), "agent.tw.zelmora.com");
    EXPECT_EQ(api.getKeyServiceUrl(), "keys.eu.zelmora.com");

    api.setServiceUrls(ServiceUrls{"10.0.0.5", "10.0.0.5", "10.0.0.5"});
    EXPECT_EQ(api.getZone(), "0");
    // A name with a single dot has no middle part, so its zone is empty.
    api.setServiceUrls(ServiceUrls{"host.local", "a", "b"});
    EXPECT_EQ(api.getZone(), "");
    api.updateZone("eu");
    EXPECT_EQ(api.getServiceUrl(), "euhost.local");

    // These settings have to be in place before the hosts below are built, because they decide the
    // domain. An address containing .qa. gets the test domain, and one in dev.example keeps that
    // domain. The zone eu comes from the address in both cases.
    const palisor::testing::ScopedEnv test(Vyre::TestDomainEnvKey, "stand-in.test");
    const palisor::testing::ScopedEnv marker(Vyre::TestDomainMarkerEnvKey, ".qa.");
    const palisor::testing::ScopedEnv development(Vyre::DevelopmentDomainEnvKey, "dev.example");
    api.setServiceUrls(ServiceUrls{"agent.eu.qa.example", "", ""});
    EXPECT_EQ(api.buildServiceHost("vault"), "https://vault.backup.eu.stand-in.test");
    api.setServiceUrls(ServiceUrls{"agent.eu.dev.example", "", ""});
    EXPECT_EQ(api.buildServiceHost("vault"), "https://vault.backup.eu.dev.example");
    // Leaves the shared instance without a request service and with empty addresses, so that no
    // later test works with the hosts set here.
    api.init(nullptr, ServiceUrls{});
}

TEST(ApiErrorClassTest, RetryableAndRejectedByExactClass)
{
    // Retrying depends on the class of the error. A refused certificate and a server under
    // maintenance are not tried again, and neither is the plain Exception, so a failure of no
    // particular kind is not repeated.
    EXPECT_TRUE(Vyre::isRetryableError(Vyre::Http::UpgradeRequired("x")));
    EXPECT_TRUE(Vyre::isRetryableError(Vyre::Http::ConnectionError("x")));
    EXPECT_TRUE(Vyre::isRetryableError(Vyre::Http::OperationTimedout("x")));
    EXPECT_FALSE(Vyre::isRetryableError(Vyre::Http::VerifyPeerCertificate("x")));
    EXPECT_FALSE(Vyre::isRetryableError(Vyre::Agent::ServerUnderMaintenance("x")));
    EXPECT_FALSE(Vyre::isRetryableError(Vyre::Http::Exception("x")));
    EXPECT_TRUE(Vyre::isRequestRejectedError(Vyre::Http::Conflict("x")));
    // An answer from the proxy about its own login, or a clock difference, does not count as the
    // server rejecting the request.
    EXPECT_FALSE(Vyre::isRequestRejectedError(Vyre::Http::ProxyAuthRequired("x")));
    EXPECT_FALSE(Vyre::isRequestRejectedError(Vyre::Authentication::TimeSkew("x")));
}

class ApiLogTest : public ApiServiceTest {
protected:
    palisor::testing::CapturedLog<Logger> log;
};

TEST_F(ApiLogTest, SessionLogHoldsNoSecret)
{
    // Without a working capture the log text would be empty and the search for secrets would pass
    // for nothing.
    ASSERT_TRUE(log.ready());
    // Each place a secret can appear has its own value: the session token, request fields, answer
    // fields and headers. A failure therefore names the place that leaked.
    const std::vector<std::string> secrets = {kAccessToken,  "pw-secret-2",     "agent-secret-3", "dedup-secret-4",
                                              "db-secret-5", "issued-secret-6", "key-secret-7"};
    // Answers with a 500 on purpose, because a failed exchange is logged in detail, and the answer
    // repeats the password of the request.
    rest.setStanding("POST", "/agent-backup/v1/backup/start", Rest::json(object({{"password", "pw-secret-2"}}), 500));
    rest.setStanding("POST", "/agent-backup/v1/backup/dedup-token",
                     Rest::json(object({{"data", object({{"dedup_token", "dedup-secret-4"}})}})));
    rest.setStanding(
        "GET", "/agent-api/v1/agent/get-db-credential",
        Rest::json(object({{"oracle_login_info", object({{"user", "db-user"}, {"pass", "db-secret-5"}})}})));
    // A 202 has to pass as success, since the call below is not expected to throw.
    rest.setStanding("POST", "/image-restore/v1/token", Rest::json(object({{"token", "issued-secret-6"}}), 202));
    Json::Value answer;
    // The agent token sits in an object inside an array, so hiding only the top-level members
    // would not be enough.
    const Json::Value payload =
        object({{"password", "pw-secret-2"}, {"nested", array({object({{"agent_token", "agent-secret-3"}})})}});
    EXPECT_THROW(api().startBackup(payload, answer, SendOptions()), Vyre::Http::InternalServerError);
    api().getDedupToken(object({{"key", "key-secret-7"}}), answer, SendOptions());
    api().getDbCredential(Json::Value(), answer, SendOptions());
    // Hiding applies to the log alone: the caller must still receive the real password.
    EXPECT_EQ(answer["oracle_login_info"]["pass"], "db-secret-5");
    api().getImageRestoreToken(object({{"bearer_auth", "key-secret-7"}}), Json::Value(), answer, SendOptions());

    const std::string text = log.text();
    // These positive checks prove that the exchanges were logged at all; an empty log would
    // contain no secret either.
    EXPECT_NE(text.find("send [POST](/agent-backup/v1/backup/start)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(recv [GET](/agent-api/v1/agent/get-db-credential))"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(["oracle_login_info"])"), std::string::npos) << "the credential answer shows its names";
    EXPECT_NE(text.find("===>Header: "), std::string::npos) << "a 500 answer is shown in detail";
    for (const std::string& secret : secrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    }
}

// While the server is away every exchange is quiet, the failures the long poll's run speaks for; the first call the
// server answers ends it, so that the calls after it are logged again.
TEST_F(ApiLogTest, WhileTheServerIsAwayNoExchangeIsLoggedUntilOneSucceeds)
{
    ASSERT_TRUE(log.ready());
    const char* path = "/agent-backup/v1/agent/running-task";
    // This answer is used once the scripted ones below are used up, so the three calls get 502,
    // 200 and 502 in that order.
    rest.setStanding("GET", path, Rest::text(502, "<html>502 Bad Gateway</html>"));
    rest.script("GET", path,
                {Rest::text(502, "<html>502 Bad Gateway</html>"),
                 Rest::json(object({{"data", object({{"running_tasks", array({})}})}}))});
    Json::Value answer;
    // Whether the request layer logged one of its own lines since the log held `before` bytes: the exchange, or the
    // detail of a failed answer.
    const auto loggedSince = [&](size_t before) {
        // Looks only at the text added since the given length, so lines of earlier steps cannot
        // count.
        const std::string added = log.text().substr(before);
        for (const char* part : {"send [GET](", "recv [GET](", "===>Url: "}) {
            if (added.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    const struct Step {
        const char* what;
        bool answered;
        bool logged;
    } steps[] = {
        {"a failure while away", false, false},
        {"the first answer", true, false},
        {"a failure after it", false, true},
    };
    // Set once before the loop and never cleared by the test, so the change between the steps must
    // come from the successful call itself.
    api().setServerAway(true);
    // The first and third steps fail in the same way. Only the success between them explains why
    // the third is logged and the first is not.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const size_t before = log.text().size();
        if (step.answered) {
            EXPECT_NO_THROW(api().getRunningTask(Json::Value(), Json::Value(), answer, SendOptions()));
        } else {
            EXPECT_THROW(api().getRunningTask(Json::Value(), Json::Value(), answer, SendOptions()),
                         Vyre::Http::BadGateway);
        }
        // Compared for the successful step too: the call that ends the quiet time is itself not
        // logged yet.
        EXPECT_EQ(loggedSince(before), step.logged) << log.text();
    }
}

// A request the process's end cuts while the server holds it, or keeps from going, is no failure: one INFO line and no
// ERROR, a connection error that endedByStop tells apart, not tried again by a retry form. A request that fails
// otherwise is logged as before.
TEST_F(ApiLogTest, ARequestTheProcessEndEndsIsOneInfoLineAndNotTriedAgain)
{
    ASSERT_TRUE(log.ready());
    std::atomic<bool> end{false};
    // Passes the address of the flag, not its value, so that a change made later by the other
    // thread can be seen while a request is running.
    endedBy(&end);
    const char* path = "/billing/v2/user/site-info";
    Rest::Answer held = Rest::json(Json::Value(Json::objectValue));
    // Far longer than the test needs, so the request is still held when the flag is raised and
    // cannot finish by itself.
    held.delay = std::chrono::seconds(30);
    rest.setStanding("GET", path, held);
    // Gives back the connection error, or nothing if the call succeeded. An error of another class
    // is not caught and fails the test. The result is a plain ConnectionError copy, so endedByStop
    // must be able to judge from that alone.
    const auto failureOf = [&](int tries) -> std::optional<Vyre::Http::ConnectionError> {
        try {
            Json::Value answer;
            Vyre::ApiService::getSiteInfoWithRetry(Json::Value(), answer, tries, SendOptions());
        } catch (const Vyre::Http::ConnectionError& error) {
            return error;
        }
        return std::nullopt;
    };
    // The order matters: the first case raises the flag and nothing lowers it, so the second
    // begins with it raised and must send nothing. The third uses a new sender and shows that an
    // ordinary refusal is still treated as a failure.
    const struct Case {
        const char* what;
        bool ended;
        size_t sent;
    } cases[] = {
        {"cut while held", true, 1},
        {"not sent once ending", true, 0},
        {"refused", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = rest.requestsTo("GET", path).size();
        const size_t logBefore = log.text().size();
        std::thread raiser;
        // Replaces the request service with one aimed at a closed port, so the failure comes from
        // the connection and not from the flag.
        if (!c.ended) {
            // No one listens there.
            const std::string closed = "127.0.0.1:1";
            api().init(
                Vyre::createRequestService(std::make_shared<Vyre::Http::CurlSender>(0, std::vector<int64_t>{200}), 0),
                ServiceUrls{closed, closed, closed});
        } else if (c.sent > 0) {
            // Only the first case needs the thread. It raises the flag after a request has
            // arrived, so that the request is cut while the server holds it and not stopped before
            // it leaves.
            raiser = std::thread([&] {
                rest.waitForRequests(rest.requests().size() + 1);
                end = true;
            });
        }
        // Ten tries are allowed, so a wrong repeat would have room to show.
        const std::optional<Vyre::Http::ConnectionError> failure = failureOf(10);
        // Joined before the first ASSERT, which may leave the function; destroying a thread that
        // is still joinable would end the process.
        if (raiser.joinable()) {
            raiser.join();
        }
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(Vyre::endedByStop(*failure), c.ended);
        // The difference leaves out requests of earlier cases. The refused case counts 0 because
        // its tries go to another port.
        EXPECT_EQ(rest.requestsTo("GET", path).size() - before, c.sent) << "one try at most";
        const std::string added = log.text().substr(logBefore);
        const std::vector<std::string> ended = linesWith(added, "the service's stop ended the request: ");
        EXPECT_EQ(ended.size(), c.ended ? 1u : 0u) << added;
        for (const std::string& line : ended) {
            EXPECT_NE(line.find("[INFO]"), std::string::npos) << line;
        }
        // A refused connection logs one error for each of the ten tries, while an ended request
        // logs none.
        EXPECT_EQ(linesWith(added, "[ERROR][api_service.cpp").size(), c.ended ? 0u : 10u) << added;
    }
}

TEST_F(ApiCallsTest, RetryFormsRepeatOnlyRetryableHttpFailures)
{
    const char* path = "/billing/v2/user/site-info";
    // Counts from the start of the test, so the numbers expected below add up from one call to the
    // next.
    const auto attempts = [&] { return rest.requestsTo("GET", path).size(); };
    // Must still be there after the failed calls, which shows that they do not write to the
    // output.
    Json::Value answer = "kept";
    const std::function<void(int)> call = [&](int tries) {
        Vyre::ApiService::getSiteInfoWithRetry(Json::Value(), answer, tries, SendOptions());
    };
    rest.setStanding("GET", path, Rest::json(Json::Value(Json::objectValue), 503));
    // A 503 is tried again until the ten tries are used up, and then the last failure reaches the
    // caller.
    EXPECT_THROW(call(10), Vyre::Http::ServiceUnavailable);
    EXPECT_EQ(attempts(), 10u);
    EXPECT_THROW(call(1), Vyre::Http::ServiceUnavailable);
    EXPECT_EQ(attempts(), 11u);
    // Even with 0 tries one request is made, which takes the count from 11 to 12.
    EXPECT_THROW(call(0), Vyre::Http::ServiceUnavailable);
    EXPECT_EQ(attempts(), 12u);
    EXPECT_EQ(answer, "kept");

    // A 401 will not change by repeating, so one request is made although ten are allowed: 12
    // becomes 13.
    rest.setStanding("GET", path, Rest::json(Json::Value(Json::objectValue), 401));
    EXPECT_THROW(call(10), Vyre::Http::Unauthorized);
    EXPECT_EQ(attempts(), 13u);

    // The service name and error code in this body turn the 500 into ServerUnderMaintenance. That
    // class is not retryable, so the count grows only from 14 - 1 to 14.
    rest.setStanding("GET", path, Rest::json(object({{"service", "ksr-bkp-srv"}, {"error_code", 12290}}), 500));
    EXPECT_THROW(call(10), Vyre::Agent::ServerUnderMaintenance);
    EXPECT_EQ(attempts(), 14u);

    // The scripted 502 is used first and the standing answer after it. The call therefore needs
    // two requests, 14 becomes 16, and the caller sees only the success.
    rest.script("GET", path, {Rest::json(Json::Value(Json::objectValue), 502)});
    rest.setStanding("GET", path, Rest::json(object({{"site", "eu"}})));
    call(10);
    EXPECT_EQ(attempts(), 16u);
    EXPECT_EQ(answer["site"], "eu");
}

} // namespace
