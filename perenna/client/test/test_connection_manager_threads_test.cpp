// The background connection test over stand-ins on 127.0.0.2 and 127.0.0.3: the answering address wins and the API
// and stored record follow it; triggers during a running test share it; stop waits for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "api_service_fixture.h"
#include "orvik/logger.h"
#include "orvik/utility"
#include "palisor/testing/captured_log.h"
#include "perenna-client/protocol/connection_info.h"
#include "state/test_connection_manager.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kTestPath = "/agent-backup/v1/connection/test";

// The manager's half-second passes take a millisecond.
void shortSleep(uint32_t)
{
    ::usleep(1000);
}

// TestConnectionManager is one object for the whole process, so its stop or idle state, pending
// triggers and last result carry over from one case to the next; TearDown therefore puts it back
// rather than building a new one.
class TestConnectionManagerTest : public ApiServiceTest {
protected:
    TestConnectionManagerTest() : ApiServiceTest({"127.0.0.2", "127.0.0.3"}) {}

    void SetUp() override
    {
        ApiServiceTest::SetUp();
        _previousHook = orvik::setSleepHook(&shortSleep);
        Cache::KVService::getInstance().set("dp_pub_key", rest.publicKeyPin());
        ConnectionInfo connection;
        connection.device_id = 7;
        connection.dp_ip = at("127.0.0.2");
        ASSERT_EQ(ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, ProxyInfo{}), 0);
        rest.setStanding("GET", kTestPath, Rest::json(Json::Value(Json::objectValue)));
        rest.setStanding("GET", kTestPath, Rest::json(Json::Value(Json::objectValue), 503), "127.0.0.2");
    }

    void TearDown() override
    {
        manager().stop();
        // The manager is the process's: left idle with a connection, as a fresh process has it, for the next test.
        if (!manager().isCompleted() || !manager().hasConnection()) {
            storeList({at("127.0.0.3")});
            manager().start();
            manager().trigger();
            waitForResult();
            manager().stop();
        }
        // The hook goes back only now because the extra run above still needs the short sleeps.
        orvik::setSleepHook(_previousHook);
        ApiServiceTest::TearDown();
    }

    static TestConnectionManager& manager() { return TestConnectionManager::instance(); }

    std::string at(const std::string& host) const { return host + ":" + std::to_string(rest.port()); }

    // Stores the list in the form the manager reads, an object with a data_ips array of host:port
    // strings.
    void storeList(const std::vector<std::string>& addresses)
    {
        Json::Value list;
        for (const auto& address : addresses) {
            list["data_ips"].append(address);
        }
        Cache::KVService::getInstance().set("dp_ip_list", list.toStyledString());
    }

    // Polls without a time limit, so call it only once the manager has been started and triggered.
    // The result is read after completion because hasConnection() is false while a test is
    // pending.
    bool waitForResult()
    {
        while (!manager().isCompleted()) {
            ::usleep(1000);
        }
        return manager().hasConnection();
    }

    // Reads the stored record and not the API's URLs, so the two can be checked apart.
    std::string storedAddress()
    {
        ConnectionInfo connection;
        ProxyInfo proxy;
        loadConnectionInfo(getConnectionInfoMutex(), connection, proxy);
        return connection.dp_ip;
    }

private:
    orvik::SleepHook _previousHook = nullptr;
};

TEST_F(TestConnectionManagerTest, AnsweringAddressWinsAndTheApiMovesToIt)
{
    EXPECT_TRUE(manager().isCompleted()) << "idle before any trigger";
    EXPECT_TRUE(manager().hasConnection());
    storeList({at("127.0.0.2"), at("127.0.0.3")});
    // Triggered before start(), the request stays pending until the thread runs.
    manager().trigger();
    EXPECT_FALSE(manager().hasConnection()) << "pending until a test completes";
    manager().start();
    EXPECT_TRUE(waitForResult());
    EXPECT_EQ(storedAddress(), at("127.0.0.3"));
    EXPECT_EQ(api().getServiceUrl(), at("127.0.0.3"));
    EXPECT_EQ(api().getKeyServiceUrl(), at("127.0.0.3"));

    // The same address again: nothing is rewritten.
    api().setServiceUrls(ServiceUrls{"untouched", "untouched", "untouched"});
    manager().trigger();
    EXPECT_TRUE(waitForResult());
    EXPECT_EQ(api().getServiceUrl(), "untouched");
}

// Ends with hasConnection() false, the state in which TearDown runs its extra test.
TEST_F(TestConnectionManagerTest, NoListOrNoAnswerMeansNoConnection)
{
    manager().start();
    for (const char* list : {"", "not json"}) {
        Cache::KVService::getInstance().set("dp_ip_list", list);
        manager().trigger();
        EXPECT_FALSE(waitForResult()) << list;
    }
    storeList({at("127.0.0.2")});
    manager().trigger();
    EXPECT_FALSE(waitForResult());
    EXPECT_EQ(storedAddress(), at("127.0.0.2")) << "the stored connection stays";
}

TEST_F(TestConnectionManagerTest, TriggersDuringATestShareItAndStopWaitsForIt)
{
    Rest::Answer slow = Rest::json(Json::Value(Json::objectValue));
    // The delay keeps the first test open long enough for the later triggers to arrive while it
    // runs.
    slow.delay = 200ms;
    rest.setStanding("GET", kTestPath, slow, "127.0.0.3");
    storeList({at("127.0.0.3")});
    manager().start();
    manager().trigger();
    // Waits until the request has reached the server; without this the next two triggers could
    // come before the test had begun.
    rest.waitForRequests(1);
    manager().trigger();
    manager().trigger();
    EXPECT_TRUE(waitForResult());
    EXPECT_EQ(rest.requestsTo("GET", kTestPath).size(), 1u) << "one test answered all three triggers";

    manager().trigger();
    // The count runs on from the first test, so 2 means the second test's request has arrived and
    // its answer is still held back when stop() is called.
    rest.waitForRequests(2);
    manager().stop();
    EXPECT_TRUE(manager().isCompleted()) << "stop returned before the running test completed";
    EXPECT_TRUE(manager().hasConnection());
}

// A test's lines follow what its triggers ask, the louder one while it was pending: a caller that only asks must not
// silence the test that another caller waits to see logged.
TEST_F(TestConnectionManagerTest, ATestLogsAsTheLouderOfItsPendingTriggersAsks)
{
    using Logging = TestConnectionManager::Logging;
    palisor::testing::CapturedLog<Logger> log;
    ASSERT_TRUE(log.ready());
    storeList({at("127.0.0.3")});
    const struct {
        const char* name;
        std::vector<Logging> triggers;
        // Number of completion lines that the one test serving all the triggers must log.
        size_t completions;
    } cases[] = {
        {"silent", {Logging::None}, 0},
        {"found only", {Logging::FoundOnly}, 1},
        {"all", {Logging::All}, 1},
        {"all, then silent", {Logging::All, Logging::None}, 1},
        {"silent, then found only", {Logging::None, Logging::FoundOnly}, 1},
    };
    // Counts over the whole captured text, which grows from case to case, so callers compare a
    // count with an earlier one.
    const auto completions = [&log] {
        const std::string text = log.text();
        const std::string line = "Complete test connection: has_connection: true";
        size_t count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) {
            ++count;
        }
        return count;
    };
    // Triggers are sent before start() so that a single test serves them together, and stop()
    // comes before the count so that the thread has finished. For "all, then silent" the log
    // already holds 2 lines from earlier cases and must then hold 3.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = completions();
        // Both wait for the thread that runs the test.
        for (const Logging logging : c.triggers) {
            manager().trigger(logging);
        }
        manager().start();
        EXPECT_TRUE(waitForResult());
        manager().stop();
        EXPECT_EQ(completions() - before, c.completions);
    }
}

} // namespace
