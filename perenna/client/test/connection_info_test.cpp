// The stored connection and proxy records and their one reader.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <set>

#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/connection_info.h"

namespace {

// A memory store whose reads of the named keys fail.
class FailingReads : public Cache::MemoryStore {
public:
    explicit FailingReads(std::set<std::string> failing) : _failing(std::move(failing)) {}
    int get(const std::string& key, std::string& value) override
    {
        return _failing.count(key) > 0 ? -1 : MemoryStore::get(key, value);
    }

private:
    std::set<std::string> _failing;
};

class ConnectionInfoTest : public ::testing::Test {
protected:
    void use(Cache::MemoryStore* store, const std::string& connection, const std::string& proxy)
    {
        store->set("connection", connection);
        store->set("proxy_info", proxy);
        Cache::KVService::getInstance().init(store);
    }
    void TearDown() override { Cache::KVService::getInstance().init(nullptr); }

    ConnectionInfo connection;
    ProxyInfo proxy;
};

TEST_F(ConnectionInfoTest, LoadResults)
{
    // Nothing stored.
    use(new Cache::MemoryStore, "", "");
    connection.dp_name = "untouched";
    EXPECT_EQ(loadConnectionInfo(getConnectionInfoMutex(), connection, proxy), -2);
    EXPECT_EQ(connection.dp_name, "untouched");

    // Only "dp_ip", and no proxy record.
    use(new Cache::MemoryStore, R"({"dp_ip": "10.0.0.5:8443"})", "");
    connection = ConnectionInfo();
    EXPECT_EQ(loadConnectionInfo(getConnectionInfoMutex(), connection, proxy), 0);
    EXPECT_EQ(connection.dp_ip, "10.0.0.5:8443");
    EXPECT_EQ(connection.device_id, 0u);
    EXPECT_EQ(connection.email, "");
    EXPECT_FALSE(proxy.use_proxy);
    EXPECT_EQ(proxy.port, 0);

    // A proxy record with a port and no password keeps the caller's password.
    use(new Cache::MemoryStore, R"({"device_id": 18446744073709551615, "backup_role": -3})",
        R"({"use_proxy": true, "port": 3128})");
    proxy.password = "callers";
    EXPECT_EQ(loadConnectionInfo(getConnectionInfoMutex(), connection, proxy), 0);
    EXPECT_EQ(connection.device_id, 18446744073709551615u);
    EXPECT_EQ(connection.backup_role, -3);
    EXPECT_TRUE(proxy.use_proxy);
    EXPECT_EQ(proxy.port, 3128);
    EXPECT_EQ(proxy.password, "callers");

    // A record that names no appliance (no device, no address), as a proxy set before the first connection once left
    // beside that proxy: no connection, and the proxy still reads.
    for (const char* record : {R"({"device_id": 0, "dp_ip": "", "username": "", "main_account_id": ""})", "{}"}) {
        use(new Cache::MemoryStore, record, R"({"use_proxy": true, "url": "proxy.lan", "port": 3128})");
        connection = ConnectionInfo();
        connection.dp_name = "untouched";
        proxy = ProxyInfo();
        EXPECT_EQ(loadConnectionInfo(getConnectionInfoMutex(), connection, proxy), -2) << record;
        EXPECT_EQ(connection.dp_name, "untouched") << record;
        EXPECT_TRUE(proxy.use_proxy) << record;
        EXPECT_EQ(proxy.url, "proxy.lan") << record;
    }
    // A device alone names one.
    use(new Cache::MemoryStore, R"({"device_id": 9})", "");
    EXPECT_EQ(loadConnectionInfo(getConnectionInfoMutex(), connection, proxy), 0);

    // A failed read of either key.
    for (const char* failing : {"connection", "proxy_info"}) {
        use(new FailingReads({failing}), R"({"dp_ip": "changed"})", "");
        connection = ConnectionInfo();
        EXPECT_EQ(loadConnectionInfo(getConnectionInfoMutex(), connection, proxy), -1) << failing;
        EXPECT_EQ(connection.dp_ip, "") << failing;
    }

    // No key-value store at all.
    Cache::KVService::getInstance().init(nullptr);
    EXPECT_EQ(loadConnectionInfo(getConnectionInfoMutex(), connection, proxy), -1);
}

TEST_F(ConnectionInfoTest, WritersRoundTripThroughTheReader)
{
    use(new Cache::MemoryStore, "", "");
    ConnectionInfo stored{42, "Ann", "1001", "local", "ann", "ann@example.org", 2, "appliance", "dp.lan:9443"};
    ProxyInfo storedProxy{true, true, "proxy.lan", 8080, "user", "pass"};
    ASSERT_EQ(ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), stored, storedProxy), 0);

    std::string text;
    Cache::KVService::getInstance().get("connection", text);
    Json::Value json;
    ASSERT_TRUE(Json::Reader().parse(text, json));
    EXPECT_EQ(json.getMemberNames(),
              (std::vector<std::string>{"account_type", "backup_role", "device_id", "dp_ip", "dp_name", "email",
                                        "login_user", "main_account_id", "username"}));
    EXPECT_TRUE(json["device_id"].isIntegral());
    EXPECT_NE(text.find('\n'), std::string::npos); // styled

    EXPECT_EQ(loadConnectionInfo(getConnectionInfoMutex(), connection, proxy), 0);
    EXPECT_EQ(connection.device_id, 42u);
    EXPECT_EQ(connection.email, "ann@example.org");
    EXPECT_EQ(connection.dp_ip, "dp.lan:9443");
    EXPECT_EQ(proxy.url, "proxy.lan");
    EXPECT_EQ(proxy.password, "pass");
    EXPECT_TRUE(proxy.active_auth);

    ASSERT_EQ(resetConnectionInfo(getConnectionInfoMutex()), 0);
    EXPECT_EQ(loadConnectionInfo(getConnectionInfoMutex(), connection, proxy), -2);

    ASSERT_EQ(ConnectionInfoHelper::setProxyInfoAlone(getConnectionInfoMutex(), storedProxy), 0);
    Cache::KVService::getInstance().get("connection", text);
    EXPECT_EQ(text, "") << "no connection record beside it";
    proxy = ProxyInfo();
    EXPECT_EQ(loadConnectionInfo(getConnectionInfoMutex(), connection, proxy), -2);
    EXPECT_EQ(proxy.url, "proxy.lan");
    EXPECT_EQ(proxy.password, "pass");
}

TEST(ConnectionInfoRecordTest, TextThatIsNoObjectChangesNothing)
{
    ConnectionInfo info;
    info.dp_name = "kept";
    for (const char* text : {"", "[1]", "not json", "\"text\""}) {
        ConnectionInfo::fromJson(info, text);
        EXPECT_EQ(info.dp_name, "kept") << text;
    }
}

} // namespace
