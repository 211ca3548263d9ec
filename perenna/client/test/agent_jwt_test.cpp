// Decoding the appliance's login token: claims checked, backup type, tasks of this agent, addresses rewritten.
#include <gtest/gtest.h>
#include <json/writer.h>

#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "perenna-client/base/crypto_helpers.h"
#include "service-handlers/agent_jwt.h"

namespace {

constexpr int kWindows = 1;
constexpr int kLinux = 2;
constexpr int kOther = 0;

// Turns standard base64 into the URL form used in tokens: '+' becomes '-', '/' becomes '_', and
// the padding is cut off.
std::string base64Url(const std::string& text)
{
    std::string encoded = base64EncodeString(text.data(), text.size());
    for (char& c : encoded) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    // Without padding, find returns npos and substr keeps the whole text.
    return encoded.substr(0, encoded.find('='));
}

// Encodes the three parts separately and joins them with dots. The URL alphabet has no dot, so the
// dots can only be separators, which the part-count cases in RefusedTokens rely on.
std::string tokenOf(const Json::Value& claims)
{
    Json::StreamWriterBuilder writer;
    return base64Url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64Url(Json::writeString(writer, claims)) + "." +
           base64Url("signature bytes");
}

Json::Value task(const Json::Value& workload, const Json::Value& os, const char* name)
{
    Json::Value t;
    t["name"] = name;
    // A null argument leaves the member out instead of storing null, so a task can be built that
    // truly lacks its os_type.
    if (!workload.isNull()) {
        t["workload_type"] = workload;
    }
    if (!os.isNull()) {
        t["os_type"] = os;
    }
    return t;
}

Json::Value claims()
{
    Json::Value c;
    c["OVXName"] = "ovx";
    c["DPName"] = "dp";
    c["PlanName"] = "plan";
    c["WorkloadType"] = "PS";
    c["PublicKey"] = "pk";
    // Of these five tasks only "mine" fits a PS login on Linux, with workload 3 and system 2 both
    // as numbers. The others each break one condition: the system, the type of the workload, its
    // value, or a missing system.
    c["Task"].append(task(3, kLinux, "mine"));
    c["Task"].append(task(3, kWindows, "other os"));
    c["Task"].append(task("3", kLinux, "text type"));
    c["Task"].append(task(1, kLinux, "other workload"));
    c["Task"].append(task(3, Json::Value(), "no os"));
    Json::Value eth0;
    eth0["ifname"] = "eth0";
    eth0["ip"] = "10.0.0.5";
    Json::Value oob;
    // The tests expect this interface's address as oob_ip, while that of eth0 goes into data_ips.
    oob["ifname"] = "eth99";
    oob["ip"] = "192.168.99.1";
    c["Interfaces"].append(eth0);
    c["Interfaces"].append(oob);
    c["ExternalAccess"]["host_name"] = "dp.example";
    return c;
}

std::vector<std::string> taskNames(const Json::Value& result)
{
    std::vector<std::string> names;
    for (const Json::Value& t : result["Task"]) {
        names.push_back(t["name"].asString());
    }
    return names;
}

class AgentJwtTest : public ::testing::Test {
protected:
    // A fixture object is made for each test, so the captured text starts anew and holds no lines
    // of an earlier test.
    palisor::testing::CapturedLog<Logger> log;
};

TEST_F(AgentJwtTest, ClaimsBecomeTheConnectionForm)
{
    Json::Value result;
    ASSERT_EQ(decodeAgentJwt(tokenOf(claims()), kLinux, result), 0);
    // PS on Linux gives backup type 3, the same number that the kept task carries as its
    // workload_type.
    EXPECT_EQ(result["backup_type"].asInt(), 3);
    EXPECT_EQ(taskNames(result), std::vector<std::string>{"mine"});
    EXPECT_EQ(result["dp_ip_list"]["data_ips"].size(), 1u);
    EXPECT_EQ(result["dp_ip_list"]["data_ips"][0], "10.0.0.5");
    EXPECT_EQ(result["dp_ip_list"]["oob_ip"], "192.168.99.1");
    EXPECT_EQ(result["dp_ip_list"]["host_name"], "dp.example");
    // The raw claims are consumed: their addresses now stand in dp_ip_list, and the originals are
    // gone from the result.
    EXPECT_FALSE(result.isMember("Interfaces"));
    EXPECT_FALSE(result.isMember("ExternalAccess"));
    EXPECT_FALSE(result.isMember("ExternalDataTransferPort")) << "an absent claim stays absent";
    EXPECT_NE(log.text().find("no external data transfer port provided, use host name without port: dp.example"),
              std::string::npos);

    // Platform 0 picks the task without os_type, so a missing system matches 0. The result of the
    // first call is passed in again, and the single name shows that the old task list does not
    // survive.
    ASSERT_EQ(decodeAgentJwt(tokenOf(claims()), kOther, result), 0);
    EXPECT_EQ(taskNames(result), std::vector<std::string>{"no os"});
}

TEST_F(AgentJwtTest, ExternalPortJoinsTheHostName)
{
    struct Case {
        Json::Value port;
        const char* host;
    };
    // Only a non-zero port given as a number is joined to the host. 0 and the text "7443" leave
    // the name bare, and decoding still succeeds.
    for (const Case& c : {Case{7443, "dp.example:7443"}, Case{0, "dp.example"}, Case{"7443", "dp.example"}}) {
        Json::Value withPort = claims();
        withPort["ExternalDataTransferPort"] = c.port;
        Json::Value result;
        ASSERT_EQ(decodeAgentJwt(tokenOf(withPort), kLinux, result), 0);
        EXPECT_EQ(result["dp_ip_list"]["host_name"], c.host);
    }
    EXPECT_NE(log.text().find("external data transfer port provided, old host: dp.example, new host: dp.example:7443"),
              std::string::npos);

    Json::Value noHost = claims();
    // With no host_name inside there is nothing to move, so the empty claim stays where it is and
    // dp_ip_list gets no host_name.
    noHost["ExternalAccess"] = Json::Value(Json::objectValue);
    Json::Value result;
    ASSERT_EQ(decodeAgentJwt(tokenOf(noHost), kLinux, result), 0);
    EXPECT_TRUE(result.isMember("ExternalAccess"));
    EXPECT_FALSE(result["dp_ip_list"].isMember("host_name"));
}

TEST_F(AgentJwtTest, NormalisingAddsNoAbsentClaim)
{
    for (const char* absent : {"ExternalAccess", "Interfaces"}) {
        SCOPED_TRACE(absent);
        Json::Value c = claims();
        c.removeMember(absent);
        // Called directly because decodeAgentJwt refuses a token without Interfaces before its
        // result could be looked at here.
        normalizeJwtClaims(c);
        EXPECT_FALSE(c.isMember(absent));
        EXPECT_FALSE(c.isMember("ExternalDataTransferPort"));
        // Holds in both rounds for different reasons: in one the claim was never there, in the
        // other it was turned into dp_ip_list.
        EXPECT_FALSE(c.isMember("Interfaces"));
        // data_ips is an array even when there were no interfaces, so a reader can loop over it
        // without a check.
        EXPECT_TRUE(c["dp_ip_list"]["data_ips"].isArray());
    }
    Json::Value c = claims();
    c.removeMember("Interfaces");
    normalizeJwtClaims(c);
    EXPECT_EQ(c["dp_ip_list"]["data_ips"].size(), 0u);
    EXPECT_EQ(c["dp_ip_list"]["host_name"], "dp.example");
}

TEST_F(AgentJwtTest, RefusedTokens)
{
    struct Case {
        const char* name;
        std::string token;
        int platform;
        int result;
    };
    // Both helpers start from fresh claims and change one member, so a refusal can be put down to
    // that member alone.
    const auto without = [](const char* member) {
        Json::Value c = claims();
        c.removeMember(member);
        return tokenOf(c);
    };
    const auto with = [](const char* member, const Json::Value& value) {
        Json::Value c = claims();
        c[member] = value;
        return tokenOf(c);
    };
    const std::string good = tokenOf(claims());
    // Result 1 stands for a token whose form or claims do not fit, 2 for readable claims whose
    // workload and platform do not go together. PS, for example, is taken on Linux but gives 2 on
    // platform 3. The oversized token is one byte over the limit.
    const Case cases[] = {
        {"empty", "", kLinux, 1},
        {"two parts", good.substr(0, good.rfind('.')), kLinux, 1},
        {"four parts", good + ".x", kLinux, 1},
        {"not base64url", "a*b.c*d.e", kLinux, 1},
        {"payload not JSON", base64Url("{}") + "." + base64Url("not json") + ".sig", kLinux, 1},
        {"oversized", std::string(kMaxAgentJwtBytes + 1, 'a'), kLinux, 1},
        {"no PublicKey", without("PublicKey"), kLinux, 1},
        {"OVXName a number", with("OVXName", 5), kLinux, 1},
        {"Task not an array", with("Task", Json::Value(Json::objectValue)), kLinux, 1},
        {"no Interfaces", without("Interfaces"), kLinux, 1},
        {"ExternalAccess a string", with("ExternalAccess", "x"), kLinux, 1},
        {"unknown workload", with("WorkloadType", "NAS"), kLinux, 2},
        {"PS on macOS", good, 3, 2},
        {"PC on Linux", with("WorkloadType", "PC"), kLinux, 2},
    };
    for (const Case& c : cases) {
        Json::Value result;
        EXPECT_EQ(decodeAgentJwt(c.token, c.platform, result), c.result) << c.name;
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("token invalid"), std::string::npos);
    EXPECT_NE(text.find("jwt decode failed. jwt_token: '*********'"), std::string::npos) << text;
    // The first 20 characters lie within the encoded header, which is the same in each token made
    // by tokenOf, so this search would also find the tokens with changed claims.
    EXPECT_EQ(text.find(good.substr(0, 20)), std::string::npos) << "no token text in the log";
}

} // namespace
