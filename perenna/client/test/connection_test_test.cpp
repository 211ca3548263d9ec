// The data-plane address choice over stand-ins listening on several loopback addresses: group order, completion
// order within a group, fall-through, and the cap on tests running at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api_service_fixture.h"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "perenna-client/protocol/connection_test.h"

namespace {

using namespace std::chrono_literals;

// Both the standing answers and requestsAt are keyed on this path, so a test request sent to
// another path would get no scripted answer and would not be counted.
constexpr const char* kTestPath = "/agent-backup/v1/connection/test";

std::vector<std::string> loopbackHosts(int first, int count)
{
    std::vector<std::string> hosts;
    for (int i = 0; i < count; ++i) {
        hosts.push_back("127.0.0." + std::to_string(first + i));
    }
    return hosts;
}

class ConnectionTestTest : public ApiServiceTest {
protected:
    ConnectionTestTest() : ApiServiceTest(loopbackHosts(2, 4)) {}

    // One port serves all the hosts, so the addresses in a test differ only in their host part.
    std::string at(const std::string& host) const { return host + ":" + std::to_string(rest.port()); }

    // The address starts empty on purpose: one that is already set would be kept without a test,
    // as the last check of EmptyGroupsAndOutOfBandFallThrough shows. An empty result therefore
    // means that no address was chosen.
    std::string run(const Json::Value& dataPlane)
    {
        std::string address;
        Vyre::testConnection(dataPlane, rest.publicKeyPin(), address, Json::Value());
        return address;
    }

    // Takes the host without a port, unlike the values from at(), because it is compared with the
    // bare host of the recorded request.
    size_t requestsAt(const std::string& host) const
    {
        size_t count = 0;
        for (const auto& request : rest.requestsTo("GET", kTestPath)) {
            count += request.host == host ? 1 : 0;
        }
        return count;
    }
};

TEST_F(ConnectionTestTest, PreferredBeforeDataAndFirstToAnswerWins)
{
    rest.setStanding("GET", kTestPath, Rest::json(Json::Value(Json::objectValue)));
    Json::Value dataPlane;
    dataPlane["prefer_ips"].append(at("127.0.0.9")); // nothing listens there
    dataPlane["prefer_ips"].append(at("127.0.0.3"));
    dataPlane["data_ips"].append(at("127.0.0.4"));
    EXPECT_EQ(run(dataPlane), at("127.0.0.3"));
    EXPECT_EQ(requestsAt("127.0.0.4"), 0u) << "data addresses are not tried after a preferred one answered";

    Rest::Answer slow = Rest::json(Json::Value(Json::objectValue));
    slow.delay = 300ms;
    rest.setStanding("GET", kTestPath, slow, "127.0.0.2");
    Json::Value both;
    both["prefer_ips"].append(at("127.0.0.2"));
    both["prefer_ips"].append(at("127.0.0.3"));
    EXPECT_EQ(run(both), at("127.0.0.3")) << "completion order, not list order";
}

TEST_F(ConnectionTestTest, EmptyGroupsAndOutOfBandFallThrough)
{
    rest.setStanding("GET", kTestPath, Rest::json(Json::Value(Json::objectValue)));
    rest.setStanding("GET", kTestPath, Rest::json(Json::Value(Json::objectValue), 503), "127.0.0.4");
    Json::Value dataPlane;
    dataPlane["prefer_ips"] = Json::Value(Json::arrayValue);
    dataPlane["data_ips"].append(at("127.0.0.4"));
    dataPlane["oob_ip"] = "";
    dataPlane["host_name"] = at("127.0.0.5");
    EXPECT_EQ(run(dataPlane), at("127.0.0.5"));
    EXPECT_EQ(requestsAt("127.0.0.4"), 1u);

    EXPECT_EQ(run(Json::Value(Json::objectValue)), "");

    std::string chosen = "10.0.0.1";
    Vyre::testConnectionGroups({{at("127.0.0.2")}}, rest.publicKeyPin(), chosen, Json::Value());
    EXPECT_EQ(chosen, "10.0.0.1");
    EXPECT_EQ(rest.requests().size(), 2u) << "a chosen address is kept without a test";
}

// The service's stop ends a test under way: no address is chosen, no group after it is tried, and neither a failure nor
// a completion is logged.
TEST_F(ConnectionTestTest, TheStopEndsTheTestWithoutTryingMoreAddresses)
{
    palisor::testing::CapturedLog<Logger> log;
    ASSERT_TRUE(log.ready());
    std::atomic<bool> end{false};
    endedBy(&end);
    // The 30 s delay keeps the first test unanswered, so only the raised flag can end it early.
    Rest::Answer held = Rest::json(Json::Value(Json::objectValue));
    held.delay = 30s;
    rest.setStanding("GET", kTestPath, held);
    Json::Value dataPlane;
    dataPlane["prefer_ips"].append(at("127.0.0.2"));
    dataPlane["data_ips"].append(at("127.0.0.3"));
    // Waiting for the first request makes sure that the flag rises during a test and not before
    // one has begun.
    std::thread stop([&] {
        rest.waitForRequests(1);
        end = true;
    });
    std::string address;
    // The call returns true here although no address was chosen, so a caller has to look at the
    // address itself.
    EXPECT_TRUE(Vyre::testConnection(dataPlane, rest.publicKeyPin(), address, Json::Value()));
    stop.join();
    EXPECT_EQ(address, "");
    EXPECT_EQ(requestsAt("127.0.0.3"), 0u) << "no group is tried after the stop";
    for (const char* line : {"ConnectionError", "failed to send request", "Test connection completed"}) {
        EXPECT_EQ(log.text().find(line), std::string::npos) << log.text();
    }
}

class ManyAddressesTest : public ApiServiceTest {
protected:
    ManyAddressesTest() : ApiServiceTest(loopbackHosts(10, 40)) {}
};

TEST_F(ManyAddressesTest, AtMostSixteenTestsRunAtOnce)
{
    // With 503 from every host no test wins, so the group cannot finish early and all forty
    // addresses are asked. The 50 ms delay makes the requests overlap, without which the peak
    // would say little.
    Rest::Answer busy = Rest::json(Json::Value(Json::objectValue), 503);
    busy.delay = 50ms;
    rest.setStanding("GET", kTestPath, busy);
    std::vector<std::string> group;
    for (const std::string& host : loopbackHosts(10, 40)) {
        group.push_back(host + ":" + std::to_string(rest.port()));
    }
    std::string address;
    Vyre::testConnectionGroups({group}, rest.publicKeyPin(), address, Json::Value());
    EXPECT_EQ(address, "");
    EXPECT_EQ(rest.requests().size(), 40u);
    EXPECT_LE(rest.peakConcurrentRequests(), Vyre::kMaxConcurrentConnectionTests);
    EXPECT_GT(rest.peakConcurrentRequests(), 1u) << "the tests of a group run side by side";
}

} // namespace
