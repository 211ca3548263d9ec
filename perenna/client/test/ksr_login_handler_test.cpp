// The "ksr_login" command through its handler, against the management stand-in's portal and data plane over HTTPS.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent-backup-utils/platform/device-info.h"
#include "agent-backup-utils/utils/utils.h"
#include "api_service_fixture.h"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/command.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/base/crypto_helpers.h"
#include "perenna-client/base/service_handler.h"
#include "perenna-client/credential/ssl_util.h"
#include "service-handlers/service_ksr_login_handler.h"
#include "services/client-log-service.h"

namespace {

// One loopback server answers both paths, so the path alone tells a portal request from a data
// plane request.
constexpr const char* kVerifyPath = "/portal/api/v1/portal/agent/connect_key/verify";
constexpr const char* kTestPath = "/agent-backup/v1/connection/test";

// Turns standard base64 into the URL alphabet and cuts it at the first padding sign. Without
// padding, find gives npos and substr keeps the whole text: the 9 bytes of "signature" give 12
// characters and lose none.
std::string base64Url(const std::string& text)
{
    std::string encoded = base64EncodeString(text.data(), text.size());
    for (char& c : encoded) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return encoded.substr(0, encoded.find('='));
}

// Joins header, claims and a fixed third part with dots. Json::Value keeps object members sorted
// by key, so equal claims give the same token text, and a test can rebuild a token to compare it
// with the stored one.
std::string tokenOf(const Json::Value& claims)
{
    Json::StreamWriterBuilder writer;
    return base64Url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64Url(Json::writeString(writer, claims)) + "." +
           base64Url("signature");
}

// Without weekdays the run_weekday member is left out rather than written as an empty array. The
// first append turns the null member into an array.
Json::Value schedule(int type, int repeat, int hour, int minute, std::vector<int> weekdays = {})
{
    Json::Value s;
    s["schedule_type"] = type;
    s["repeat_type"] = repeat;
    s["run_hour"] = hour;
    s["run_min"] = minute;
    if (!weekdays.empty()) {
        for (const int day : weekdays) {
            s["run_weekday"].append(day);
        }
    }
    return s;
}

class KsrLoginTest : public ApiServiceTest {
protected:
    void SetUp() override
    {
        ApiServiceTest::SetUp();
        ASSERT_EQ(agentbackuputils::DeviceInfo::getInstance().initialize(), 0);
        // The service is a singleton that outlives the test, and the callback holds `this`;
        // TearDown therefore has to clear it before the fixture is destroyed.
        ClientLogService::getInstance().setLogCallback([this](const ClientLog& entry) {
            activity.push_back(entry);
            return 0;
        });
        // The connection test succeeds by default, so a test that wants a failure there has to
        // change the claims or hold this route.
        rest.setStanding("GET", kTestPath, Rest::json(Json::Value(Json::objectValue)));
    }

    void TearDown() override
    {
        ClientLogService::getInstance().setLogCallback(nullptr);
        ApiServiceTest::TearDown();
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(rest.port()); }

    // Claims of a login that works: host, port and public key all point back at `rest`. The
    // schedule at 00:30 on weekday 0 lies just after midnight, so moving it one hour back changes
    // the hour, the day and the week.
    Json::Value claims(const std::string& workload = "PS") const
    {
        Json::Value c;
        c["OVXName"] = "ovx-1";
        c["DPName"] = "dp-1";
        c["PlanName"] = "plan";
        c["WorkloadType"] = workload;
        c["PublicKey"] = ParseCertificate(rest.serverCertificatePem()).public_key;
        Json::Value task;
        task["workload_type"] = 3;
        task["os_type"] = 2;
        task["schedule"] = schedule(1, 2, 0, 30, {0});
        c["Task"].append(task);
        c["Interfaces"] = Json::Value(Json::arrayValue);
        c["ExternalAccess"]["host_name"] = "127.0.0.1";
        c["ExternalDataTransferPort"] = rest.port();
        return c;
    }

    // Tests call this again within one run to swap the token; the latest claims are the ones the
    // next login gets.
    void portalAnswers(const Json::Value& tokenClaims)
    {
        Json::Value body;
        body["jwtToken"] = tokenOf(tokenClaims);
        rest.setStanding("POST", kVerifyPath, Rest::json(body));
    }

    // The address goes in unchecked, which lets tests pass malformed ones through to the handler.
    Json::Value request(const std::string& at) const
    {
        Json::Value r;
        r["action"] = "ksr_login";
        r["address"] = at;
        r["connect_key"] = "connect-key-1";
        return r;
    }

    // A new handler serves each call, so nothing kept in the handler object carries over from one
    // login to the next. The tests expect 0 on success, and -1 with response["error"]["code"] set
    // on failure.
    int login(const Json::Value& r, Json::Value& response) { return ServiceKsrLoginHandler().handle(r, response); }

    std::string storedToken()
    {
        std::string token;
        Cache::KVService::getInstance().get("jwt_token", token);
        return token;
    }

    // Entries arrive through the callback set in SetUp. A successful login adds one; the tests of
    // failed logins that look here expect none.
    std::vector<ClientLog> activity;
};

TEST_F(KsrLoginTest, LoginFindsTheDataPlaneAndRecordsTheConnection)
{
    portalAnswers(claims());
    Json::Value r = request(address());
    r["prefer_ips"] = " 127.0.0.9:1 , 127.0.0.8:1";
    Json::Value response;
    ASSERT_EQ(login(r, response), 0) << response.toStyledString();
    // The address comes from the token's ExternalAccess host and port, although two preferred
    // addresses were passed.
    EXPECT_EQ(response["dp_ip"], address());
    EXPECT_EQ(response["tmp_dp_pub_key"], "sha256//" + rest.publicKeyPin().substr(8));
    // The prefix "sha256//" has 8 characters, and a 32-byte SHA-256 digest takes 44 in base64,
    // padding included.
    EXPECT_EQ(response["tmp_dp_pub_key"].asString().size(), 8u + 44u);
    EXPECT_EQ(response["ovx_ip"], address());
    EXPECT_EQ(response["dp_name"], "dp-1");
    EXPECT_EQ(response["backup_type"].asInt(), 3);
    EXPECT_FALSE(response.isMember("proxy_info"));
    EXPECT_FALSE(response.isMember("error"));
    ASSERT_EQ(response["dp_ip_list"]["prefer_ips"].size(), 2u);
    EXPECT_EQ(response["dp_ip_list"]["prefer_ips"][0], "127.0.0.9:1") << "items are trimmed";
    EXPECT_EQ(response["dp_ip_list"]["prefer_ips"][1], "127.0.0.8:1");
    EXPECT_EQ(response["Task"][0]["schedule"]["run_hour"], 0) << "no controller offset: times stay";
    EXPECT_EQ(storedToken(), tokenOf(claims()));
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(activity[0].type, 5016);
    EXPECT_EQ(activity[0].body["ovx_name"], "ovx-1");
    EXPECT_EQ(activity[0].body["ovx_ip"], address());
    const auto verify = rest.requestsTo("POST", kVerifyPath);
    ASSERT_EQ(verify.size(), 1u);
    // Comparing the whole body shows that the connect key is all that is sent: neither the address
    // nor the preferred addresses reach the portal.
    EXPECT_EQ(verify[0].body, R"({"key":"connect-key-1"})");
}

// Each row maps a portal answer to the error code the command reports. The first and last rows
// share status 400; errorCode 1007 in the body is what turns 28 into 6.
TEST_F(KsrLoginTest, PortalFailures)
{
    Json::Value tooOld;
    tooOld["error"]["details"][0]["errorCode"] = 1007;
    tooOld["error"]["details"][0]["message"] = "agent too old";
    tooOld["error"]["details"][0]["errorString"]["params"]["server_version"] = "7.2";
    tooOld["error"]["details"][0]["errorString"]["params"]["model_type"] = "X100";
    struct Case {
        const char* name;
        Rest::Answer answer;
        int code;
    } cases[] = {
        {"bad request", Rest::json(Json::Value(Json::objectValue), 400), 28},
        {"forbidden", Rest::json(Json::Value(Json::objectValue), 403), 8},
        {"client too old", Rest::json(tooOld, 400), 6},
    };
    for (const Case& c : cases) {
        rest.script("POST", kVerifyPath, {c.answer});
        Json::Value response;
        EXPECT_EQ(login(request(address()), response), -1) << c.name;
        EXPECT_EQ(response["error"]["code"], c.code) << c.name;
        if (c.code == 6) {
            EXPECT_EQ(response["error"]["server_version"], "7.2");
            EXPECT_EQ(response["error"]["model_type"], "X100");
            // The comparison with false makes this a check that the text is present: the installer
            // link has to carry the model type and the server version from the portal's error.
            EXPECT_EQ(response["error"]["installer_url"].asString().find("X100?version=7.2#utilities") ==
                          std::string::npos,
                      false);
        }
    }
    Json::Value response;
    EXPECT_EQ(login(request("127.0.0.1:1"), response), -1);
    EXPECT_EQ(response["error"]["code"], 5) << "nothing listens: connection error";
    EXPECT_TRUE(activity.empty());
}

// Code 29 sets these apart from a failed connection, which gives 5. The list covers ports just
// outside 1 to 65535, trailing letters, an empty host, schemes, paths, blanks and line breaks, and
// IPv6 in plain and bracketed form.
TEST_F(KsrLoginTest, AddressesOtherThanAHostAndPortAreRefusedBeforeAnyConnection)
{
    for (const std::string bad :
         {"127.0.0.1\r\nX-Injected: 1", "127.0.0.1 :443", "host/path", "127.0.0.1:0", "127.0.0.1:65536",
          "127.0.0.1:44x", ":443", "", "https://manager.example", "/etc/hosts", "::1", "[::1]:443", "fe80::1"}) {
        Json::Value response;
        EXPECT_EQ(login(request(bad), response), -1) << bad;
        EXPECT_EQ(response["error"]["code"], 29) << bad << ": the code of an incorrect server address";
    }
    EXPECT_TRUE(rest.requests().empty());
}

// Each step gets further into the login than the one before: an answer without a token, a token
// whose workload is not supported, then usable claims whose data plane does not answer.
TEST_F(KsrLoginTest, TokenProblems)
{
    rest.setStanding("POST", kVerifyPath, Rest::json(Json::Value(Json::objectValue)));
    Json::Value response;
    EXPECT_EQ(login(request(address()), response), -1);
    EXPECT_EQ(response["error"]["code"], 4) << "no token";

    portalAnswers(claims("PC"));
    // Login writes into the value it is given, so it is emptied first; otherwise the error of the
    // previous step could still be there.
    response = Json::Value();
    EXPECT_EQ(login(request(address()), response), -1);
    EXPECT_EQ(response["error"]["code"], 30) << "a PC workload has no backup type on Linux";

    Json::Value unreachable = claims();
    // Only the data plane port changes. The portal still answers, so code 5 here comes from the
    // connection test and not from the key check.
    unreachable["ExternalDataTransferPort"] = 1;
    portalAnswers(unreachable);
    response = Json::Value();
    EXPECT_EQ(login(request(address()), response), -1);
    EXPECT_EQ(response["error"]["code"], 5);
    EXPECT_EQ(storedToken(), tokenOf(unreachable)) << "the token is kept although no data plane answered";
}

TEST_F(KsrLoginTest, KeyThatIsNotEllipticCurveLeavesAnEmptyPin)
{
    palisor::testing::TempDir dir;
    palisor::testing::runChecked(
        {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", dir / "rsa.key"});
    Json::Value rsa = claims();
    // Without -out, openssl writes the public key to standard output, and that text becomes the
    // claim.
    rsa["PublicKey"] = palisor::testing::runChecked({"openssl", "pkey", "-in", dir / "rsa.key", "-pubout"});
    portalAnswers(rsa);
    Json::Value response;
    // "sha256//" alone matches no key the data plane can present: the test refuses it.
    EXPECT_EQ(login(request(address()), response), -1);
    EXPECT_EQ(response["error"]["code"], 5);
    EXPECT_FALSE(response.isMember("tmp_dp_pub_key"));
}

// The service's stop ends the login while the portal holds the key check, or while the data plane holds the connection
// test: the command answers the connection error marked as ended by the stop, and neither the login nor its request
// logs an error.
TEST_F(KsrLoginTest, ALoginTheStopEndsAnswersAConnectionErrorMarkedSoAndLogsNoError)
{
    palisor::testing::CapturedLog<Logger> log;
    ASSERT_TRUE(log.ready());
    std::atomic<bool> end{false};
    endedBy(&end);
    portalAnswers(claims());
    const struct Row {
        const char* name;
        const char* method;
        const char* path;
        // The held request is the login's n-th.
        size_t held;
    } rows[] = {
        {"key check", "POST", kVerifyPath, 1},
        {"connection test", "GET", kTestPath, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The previous row left the flag set, which would end this login before its request is
        // held.
        end = false;
        rest.holdRoute(row.method, row.path);
        const size_t logBefore = log.text().size();
        // Requests add up over the rows. If the first row leaves one behind, the second waits for
        // 1 + 2 = 3 in total.
        const size_t requestsBefore = rest.requests().size();
        // The login blocks this thread while the route is held, so the stop has to come from
        // another one. It waits for the request to arrive first, so that the stop meets a request
        // under way.
        std::thread stop([&] {
            rest.waitForRequests(requestsBefore + row.held);
            end = true;
        });
        Json::Value response;
        EXPECT_EQ(login(request(address()), response), -1);
        stop.join();
        // The hold is lifted before the next row, whose login needs the key check answered to get
        // as far as the connection test.
        rest.releaseRoute(row.method, row.path);
        EXPECT_EQ(response["error"]["code"], 5) << response.toStyledString();
        EXPECT_TRUE(answerEndedByStop(response)) << response.toStyledString();
        EXPECT_FALSE(response.isMember("dp_ip"));
        // Cuts off what earlier rows logged, so that each row is judged by its own lines.
        const std::string added = log.text().substr(logBefore);
        for (const char* source : {"[ERROR][service_ksr_login_handler.cpp", "[ERROR][api_service.cpp"}) {
            EXPECT_EQ(added.find(source), std::string::npos) << added;
        }
        EXPECT_NE(added.find("the service's stop ended the request"), std::string::npos) << added;
    }
    EXPECT_TRUE(activity.empty()) << "no connection is announced";
}

TEST_F(KsrLoginTest, UntrustedPortalShowsItsCertificate)
{
    Rest untrusted; // its authority is not in the agent's bundle
    const std::string at = "127.0.0.1:" + std::to_string(untrusted.port());
    Json::Value body;
    body["jwtToken"] = tokenOf(claims());
    untrusted.setStanding("POST", kVerifyPath, Rest::json(body));

    Json::Value response;
    EXPECT_EQ(login(request(at), response), -1);
    EXPECT_EQ(response["error"]["code"], 9);
    const Json::Value& certificate = response["error"]["certificate"];
    EXPECT_EQ(certificate["certificate"], untrusted.serverCertificatePem());
    EXPECT_EQ(certificate["subject"], "localhost");
    EXPECT_EQ(certificate["issuer"], "loopback management service CA");
    EXPECT_FALSE(certificate["expire_date"].asString().empty());
    EXPECT_FALSE(certificate["public_key"].asString().empty());

    Json::Value allowed = request(at);
    allowed["ssl_allow_untrust"] = true;
    response = Json::Value();
    EXPECT_EQ(login(allowed, response), 0) << response.toStyledString();
    // The claims still name `rest` as data plane, so the address differs from `at`, where the
    // portal was reached.
    EXPECT_EQ(response["dp_ip"], address());
}

TEST_F(KsrLoginTest, ControllerOffsetMovesTimedSchedules)
{
    Json::Value c = claims();
    // Built from the local offset, so the result does not depend on the machine's time zone. The
    // shift is local minus controller, -3600 seconds: 00:30 on weekday 0 becomes 23:30 on weekday
    // 6.
    c["ControllerUtcOffset"] = agentbackuputils::getLocalTimeOffset() + 3600; // local one hour behind
    Json::Value untimed;
    untimed["workload_type"] = 3;
    untimed["os_type"] = 2;
    untimed["schedule"] = schedule(2, 2, 0, 30, {0});
    c["Task"].append(untimed);
    portalAnswers(c);
    Json::Value response;
    ASSERT_EQ(login(request(address()), response), 0) << response.toStyledString();
    ASSERT_EQ(response["Task"].size(), 2u);
    EXPECT_EQ(response["Task"][0]["schedule"]["run_hour"], 23);
    EXPECT_EQ(response["Task"][0]["schedule"]["run_min"], 30);
    ASSERT_EQ(response["Task"][0]["schedule"]["run_weekday"].size(), 1u);
    EXPECT_EQ(response["Task"][0]["schedule"]["run_weekday"][0], 6);
    EXPECT_EQ(response["Task"][1]["schedule"], schedule(2, 2, 0, 30, {0})) << "other types keep their times";
}

// The shift moves the clock time within a day and moves the weekdays by the number of midnights
// crossed, modulo 7. Order and duplicates of the weekdays are kept.
TEST(ShiftScheduleTimeTest, Rows)
{
    constexpr int64_t hour = 3600;
    constexpr int64_t day = 24 * hour;
    struct Row {
        Json::Value schedule;
        int64_t seconds;
        int hour;
        int minute;
        std::vector<int> weekdays; // empty: none written
    } rows[] = {
        {schedule(1, 1, 0, 30), -hour, 23, 30, {}},
        {schedule(1, 2, 0, 30, {0}), -hour, 23, 30, {6}},
        {schedule(3, 2, 23, 30, {6, 0}), hour, 0, 30, {0, 1}},
        {schedule(1, 2, 12, 0, {3, 3}), 0, 12, 0, {3, 3}},
        {schedule(1, 1, 1, 0), -3 * day - 2 * hour, 23, 0, {}},
        {schedule(1, 1, 22, 0), 400 * day + 3 * hour, 1, 0, {}},
        {schedule(1, 2, 1, 0, {0}), -15 * day, 1, 0, {6}},
        {schedule(1, 1, 10, 0), 59, 10, 0, {}},
    };
    for (const Row& row : rows) {
        const Json::Value shifted = shiftScheduleTime(row.schedule, row.seconds);
        EXPECT_EQ(shifted["run_hour"], row.hour) << row.schedule.toStyledString() << row.seconds;
        EXPECT_EQ(shifted["run_min"], row.minute) << row.seconds;
        if (!row.weekdays.empty()) {
            Json::Value days(Json::arrayValue);
            for (const int d : row.weekdays) {
                days.append(d);
            }
            // Comparing whole arrays checks length and order along with the values.
            EXPECT_EQ(shifted["run_weekday"], days) << row.seconds;
        }
    }
}

} // namespace
