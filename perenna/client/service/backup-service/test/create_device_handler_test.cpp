// The "create_device" command against the management service's REST stand-in over real SQLite stores: what a first
// and a repeated registration store, when local snapshots go, and the auth fork of a mass-deployed agent.
#include "service-handlers/create_device_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "linux.pb.h"
#include "orvik/env.h"
#include "perenna-client/utility.h"
#include "records/json_text.h"
#include "records/snapshot_info.h"
#include "support/registration_fixture.h"
#include "support/snaptool_stand_in.h"
#include "system-db/stored_device_info.h"

namespace {

using palisor::testing::RegistrationFixture;

class CreateDeviceTest : public RegistrationFixture {
protected:
    void SetUp() override
    {
        RegistrationFixture::SetUp();
        // Its paths replace the fixture's: the snapshot tool of its install directory, its data directory.
        snaptool.emplace();
        snaptool->answer("delete_snapshots", "{}");
        ASSERT_EQ(Cache::KVService::getInstance().set(CacheKey::DeviceUuid, "device-uuid-1"), 0);
        ASSERT_EQ(Cache::KVService::getInstance().set(CacheKey::JwtToken, "jwt-secret"), 0);
        StoredDeviceInfo device;
        device.device_name = "old-name";
        ASSERT_EQ(SystemDB::addDeviceInfo(device), 0);
    }
    void TearDown() override
    {
        ::unsetenv("VYRESERVICE_URL");
        ::unsetenv("VYRE_KEY_SERVICE_URL");
        snaptool.reset();
        RegistrationFixture::TearDown();
    }

    int createDevice(const Json::Value& request, Json::Value& response) { return run(request, response); }

    // A snapshot of an earlier backup with a snapshot volume marked for deletion, and the repository cache.
    void leaveBackupState()
    {
        SnapshotInfo snapshot;
        DiskImage image;
        DiskInterval marked;
        marked.type = os_linux::DISK_INTERVAL_TYPE_SNAPSHOT;
        marked.snapshot_id = "snapshot-1";
        image.intervals.push_back(marked);
        snapshot.disk_images.push_back(image);
        snapshot.main_account_id = "42";
        snapshot.version_uuid = "version-1";
        snapshot.status = "done";
        int64_t id = 0;
        ASSERT_EQ(SystemDB::addSnapshot(snapshot, id), 0);
        std::filesystem::create_directories(dedupDir() / "repo");
    }
    std::filesystem::path dedupDir() const { return std::filesystem::path(snaptool->dataDir()) / "dedup"; }
    bool markedSnapshotsDeleted() const
    {
        const std::vector<std::string> calls = snaptool->calls();
        return std::find(calls.begin(), calls.end(), "delete_snapshots") != calls.end() &&
               snaptool->lastRequest("delete_snapshots")["snapshot_ids"][0] == "snapshot-1";
    }

    std::optional<palisor::testing::SnaptoolStandIn> snaptool;
    static size_t snapshotRows()
    {
        std::vector<SnapshotInfo> snapshots;
        EXPECT_EQ(SystemDB::getSnapshotList("", snapshots), 0);
        return snapshots.size();
    }
};

TEST_F(CreateDeviceTest, FirstRegistrationStoresTheConnectionAndStartsTheStandingEvents)
{
    rest.serveDeviceRoutes(Rest::DeviceAccount{});
    Json::Value response;
    ASSERT_EQ(createDevice(createDeviceRequest(), response), 0) << jsonToString(response);
    EXPECT_EQ(response["account_type"], "zelm");

    const std::vector<Rest::Request> calls = rest.requestsTo("POST", Rest::DevicePath);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].headers.at("authorization"), "Bearer jwt-secret");
    const Json::Value payload = parseJson(calls[0].body);
    EXPECT_EQ(payload["device_uuid"], "device-uuid-1");
    EXPECT_EQ(payload["backup_type"], 2);
    EXPECT_EQ(payload["version_number"], "2.1.0-0818");
    EXPECT_EQ(payload["platform_type"], 2);
    EXPECT_EQ(payload["device_name"], Utility::getHostName());

    const ConnectionInfo connection = storedConnection();
    EXPECT_EQ(connection.device_id, 7u);
    EXPECT_EQ(connection.main_account_id, "42");
    EXPECT_EQ(connection.username, "Agent One");
    EXPECT_EQ(connection.email, "one@example.com");
    EXPECT_EQ(connection.backup_role, 1);
    EXPECT_EQ(connection.dp_name, "dp-1");
    EXPECT_EQ(connection.dp_ip, address());
    EXPECT_EQ(connection.login_user, "");
    EXPECT_EQ(credential(CacheKey::AccessToken), "agent-token-1");
    EXPECT_EQ(kvText(CacheKey::DeviceUuid), "device-uuid-1");
    EXPECT_EQ(kvText(CacheKey::DataPlanePublicKey), rest.publicKeyPin());
    EXPECT_EQ(kvText(CacheKey::JwtToken), "");
    EXPECT_EQ(kvText(CacheKey::MassDeploy), "0");
    EXPECT_EQ(parseJson(kvText(CacheKey::DataPlaneIpList))["prefer_ips"][0], address());
    EXPECT_EQ(std::string(std::getenv("VYRESERVICE_URL")), address());
    EXPECT_EQ(std::string(std::getenv("VYRE_KEY_SERVICE_URL")), address());
    StoredDeviceInfo device;
    ASSERT_EQ(SystemDB::getDeviceInfo(device), 0);
    EXPECT_EQ(device.device_name, Utility::getHostName());
    EXPECT_EQ(status(), 8192);
    EXPECT_EQ(queuedEventTypes().size(), 7u);
    EXPECT_FALSE(capturedLog.contains("agent-token-1")) << log();
}

TEST_F(CreateDeviceTest, RegistrationOfAnotherDeviceRemovesTheLocalSnapshotsOnly)
{
    struct Case {
        const char* name;
        std::string newUuid;
        uint64_t newDeviceId;
        bool snapshotsKept;
        const char* loginUser;
    };
    const Case cases[] = {
        {"same device", "device-uuid-1", 7, true, ""},
        {"new uuid, same device id", "device-uuid-2", 7, true, "user_for_clear_snapshot"},
        {"another device", "device-uuid-3", 8, false, "user_for_clear_snapshot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rest.serveDeviceRoutes(Rest::DeviceAccount{});
        Json::Value response;
        ASSERT_EQ(createDevice(createDeviceRequest(), response), 0) << jsonToString(response);
        leaveBackupState();
        queuedEventTypes();

        Rest::DeviceAccount account;
        account.deviceUuid = c.newUuid;
        account.deviceId = c.newDeviceId;
        account.agentToken = "agent-token-2";
        rest.serveDeviceRoutes(account);
        ASSERT_EQ(createDevice(createDeviceRequest(), response), 0) << jsonToString(response);
        EXPECT_EQ(snapshotRows() != 0, c.snapshotsKept);
        EXPECT_EQ(std::filesystem::exists(dedupDir()), c.snapshotsKept);
        EXPECT_EQ(markedSnapshotsDeleted(), !c.snapshotsKept);
        const ConnectionInfo connection = storedConnection();
        EXPECT_EQ(connection.device_id, c.newDeviceId);
        EXPECT_EQ(connection.login_user, c.loginUser);
        EXPECT_EQ(kvText(CacheKey::DeviceUuid), c.newUuid);
        EXPECT_EQ(credential(CacheKey::AccessToken), "agent-token-2");
        EXPECT_EQ(status(), 8192);

        // Back to a host that never registered.
        ASSERT_EQ(SystemDB::removeAllSnapshot(), 0);
        std::filesystem::remove_all(dedupDir());
        snaptool.emplace();
        snaptool->answer("delete_snapshots", "{}");
        ASSERT_EQ(run(action("clean_local"), response), 0);
        ASSERT_EQ(Cache::KVService::getInstance().set(CacheKey::DeviceUuid, "device-uuid-1"), 0);
    }
    EXPECT_TRUE(capturedLog.contains("account changes, remove all snapshots")) << log();
}

TEST_F(CreateDeviceTest, AccountsOfOtherTypesGetAnAddressOfTheirTenant)
{
    Rest::DeviceAccount account;
    account.accountType = "vyre";
    rest.serveDeviceRoutes(account);
    Vyre::ApiService::instance().setServiceUrls(ServiceUrls{"api.eu.example.com", address(), address()});
    Json::Value response;
    ASSERT_EQ(createDevice(createDeviceRequest(), response), 0) << jsonToString(response);
    EXPECT_EQ(response["account_type"], "vyre");
    // The zone comes from the service address the command switched to: a loopback address has none.
    EXPECT_EQ(storedConnection().email, "one@tenant-1.vyre.0");
}

TEST_F(CreateDeviceTest, AuthForkStoresTheDeviceCredentialOrFailsBesideTheAccountType)
{
    for (const std::string forkToken : {"fork-token-1", ""}) {
        SCOPED_TRACE(forkToken.empty() ? "answer without token" : "token answered");
        rest.serveDeviceRoutes(Rest::DeviceAccount{}, forkToken);
        Json::Value request = createDeviceRequest();
        request["mass_deploy"] = true;
        request["is_auth_fork"] = true;
        Json::Value response;
        const int result = createDevice(request, response);
        EXPECT_EQ(rest.requestsTo("POST", Rest::scoped(Rest::DevicePath)).size(), forkToken.empty() ? 2u : 1u);
        const std::vector<Rest::Request> forks = rest.requestsTo("POST", Rest::scoped(Rest::authForkPath(7)));
        ASSERT_FALSE(forks.empty());
        EXPECT_FALSE(parseJson(forks.back().body)["public_key"].asString().empty());
        EXPECT_EQ(kvText(CacheKey::MassDeploy), "1");
        EXPECT_EQ(storedConnection().device_id, 7u) << "the device is stored before the fork";
        EXPECT_EQ(response["account_type"], "zelm");
        if (forkToken.empty()) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(response["error"]["code"], 4);
            EXPECT_TRUE(capturedLog.contains("auth fork response doesn't have token element")) << log();
        } else {
            EXPECT_EQ(result, 0) << jsonToString(response);
            EXPECT_EQ(credential(CacheKey::AccessToken), "fork-token-1");
            EXPECT_FALSE(credential(CacheKey::PrivateKey).empty());
        }
        ASSERT_EQ(run(action("clean_local"), response), 0);
        ASSERT_EQ(Cache::KVService::getInstance().set(CacheKey::DeviceUuid, "device-uuid-1"), 0);
        Vyre::ApiService::instance().setServiceUrls(ServiceUrls{address(), address(), address()});
    }
}

TEST_F(CreateDeviceTest, RefusalsAnswerTheirCodeAndABadRequestTouchesNothing)
{
    Json::Value request = createDeviceRequest();
    request.removeMember("tmp_dp_pub_key");
    request["proxy_info"]["password"] = "proxy-secret";
    Json::Value response;
    EXPECT_EQ(createDevice(request, response), -1);
    EXPECT_TRUE(response.isNull());
    EXPECT_TRUE(capturedLog.contains("API contract required parameter or parameter type wrong")) << log();
    EXPECT_FALSE(capturedLog.contains("proxy-secret")) << log();
    EXPECT_TRUE(rest.requestsTo("POST", Rest::DevicePath).empty());

    Json::Value wrongType = parseJson(R"({"data": {"device_id": "seven", "main_account_id": 42, "backup_role": 1}})");
    struct Case {
        Rest::Answer answer;
        int code;
    };
    const Case cases[] = {
        {Rest::text(403, R"({"error":"forbidden"})"), 8},
        {Rest::json(wrongType), 4},
    };
    for (const Case& c : cases) {
        rest.setStanding("POST", Rest::DevicePath, c.answer);
        EXPECT_EQ(createDevice(createDeviceRequest(), response), -1);
        EXPECT_EQ(response["error"]["code"], c.code) << jsonToString(response);
        EXPECT_FALSE(response.isMember("account_type"));
        EXPECT_EQ(kvText(CacheKey::Connection), "");
        EXPECT_EQ(credential(CacheKey::AccessToken), "");
    }
    Vyre::ApiService::instance().setServiceUrls(ServiceUrls{address(), address(), address()});
    Json::Value unreachable = createDeviceRequest();
    unreachable["dp_ip"] = "127.0.0.1:1";
    EXPECT_EQ(createDevice(unreachable, response), -1);
    EXPECT_EQ(response["error"]["code"], 5) << jsonToString(response);
}

} // namespace
