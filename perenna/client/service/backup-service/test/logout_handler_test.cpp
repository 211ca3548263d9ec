// The "logout" and "clean_local" commands over real SQLite stores: what a sign-out keeps and clears, and that a
// failed clear, store or commit puts every saved value back.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <list>
#include <string>

#include "orvik/os/fs_util.h"
#include "records/json_text.h"
#include "support/registration_fixture.h"

namespace {

using palisor::testing::RegistrationFixture;

// While alive, the first write or sync of the system database's journal fails with EIO.
class JournalFault {
public:
    // The hook is a static function with no object to refer to, so its state lives in static
    // members and only one fault can be in force at a time. They are reset before the hook is
    // installed, so it cannot act on what an earlier fault left behind.
    explicit JournalFault(orvik::os::IoCall call)
    {
        _call = call;
        _fired = false;
        _previous = orvik::os::setIoFaultHook(&inject);
    }
    // Puts back whichever hook was there before, so faults must end in the reverse order of their
    // creation.
    ~JournalFault() { orvik::os::setIoFaultHook(_previous); }
    // A copy would restore the previous hook a second time, possibly while the original is still
    // meant to be in force.
    JournalFault(const JournalFault&) = delete;
    JournalFault& operator=(const JournalFault&) = delete;

    static bool fired() { return _fired; }

private:
    // Returns 0 to let the call go ahead, or the errno value it is to fail with.
    static int inject(orvik::os::IoCall call, int fd, size_t&)
    {
        if (_fired || call != _call) {
            return 0;
        }
        // Only a descriptor is passed in, so the file is found through its /proc link. readlink
        // does not terminate its result and returns -1 on failure; a failure gives an empty path,
        // which matches nothing.
        char target[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
        const std::string path(target, length > 0 ? static_cast<size_t>(length) : 0);
        // The leading slash makes this the whole file name. Writes to the database file itself, or
        // to the log database, are let through.
        if (!path.ends_with("/system.db-journal")) {
            return 0;
        }
        // Set before the error is returned, so the fault strikes once and the journal calls that
        // follow, those of the rollback among them, succeed.
        _fired = true;
        return EIO;
    }

    static inline orvik::os::IoCall _call = orvik::os::IoCall::Write;
    static inline bool _fired = false;
    orvik::os::IoFaultHook _previous = nullptr;
};

class LogoutTest : public RegistrationFixture {
protected:
    void SetUp() override
    {
        RegistrationFixture::SetUp();
        rest.serveDeviceRoutes(Rest::DeviceAccount{});
    }

    // A connected agent as device creation and a few backups leave it.
    void connectAgent(const std::string& massDeploy = "0")
    {
        ConnectionInfo connection;
        connection.device_id = 7;
        connection.main_account_id = "42";
        connection.dp_ip = address();
        ProxyInfo proxy;
        // Not in use: the calls go straight to the stand-in.
        proxy.url = "proxy.example";
        proxy.port = 3128;
        proxy.password = "proxy-secret";
        ASSERT_EQ(ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, proxy), 0);
        const std::pair<const char*, std::string> entries[] = {
            {CacheKey::MassDeploy, massDeploy},
            {CacheKey::DeviceUuid, "device-uuid-1"},
            {CacheKey::DataPlanePublicKey, rest.publicKeyPin()},
            {CacheKey::JwtToken, "jwt-secret"},
            {CacheKey::DataPlaneIpList, R"({"prefer_ips":["10.0.0.1"]})"},
            {CacheKey::Bandwidth, R"({"limit":5})"},
            {CacheKey::LastBackupTime, "1700000000"},
            {CacheKey::TaskNextBackupInfo, R"({"task-1":1})"},
        };
        for (const auto& [key, value] : entries) {
            ASSERT_EQ(Cache::KVService::getInstance().set(key, value), 0);
        }
        // The token goes through the credential store, which encrypts it, and not through the
        // key-value service like the entries above.
        ASSERT_EQ(CredentialStoreService::instance().set(CacheKey::AccessToken, "agent-secret"), 0);
        ClientLog entry;
        entry.time = 1;
        // A single row is enough to tell an activity log that was emptied from one that was left
        // alone.
        ASSERT_EQ(LogDB::insertLog(entry), 0);
    }

    static std::list<ClientLog> activity()
    {
        std::list<ClientLog> logs;
        EXPECT_EQ(LogDB::getLogs(logs, 0), 0);
        return logs;
    }

    // Looks at what the stores hand out and also at the rows beneath them, since a rollback could
    // put the rows back while the values in memory stay cleared, or the reverse.
    void expectConnectedState()
    {
        EXPECT_EQ(storedConnection().device_id, 7u);
        EXPECT_EQ(kvText(CacheKey::DeviceUuid), "device-uuid-1");
        EXPECT_EQ(kvText(CacheKey::DataPlanePublicKey), rest.publicKeyPin());
        EXPECT_EQ(kvText(CacheKey::JwtToken), "jwt-secret");
        EXPECT_EQ(kvText(CacheKey::DataPlaneIpList), R"({"prefer_ips":["10.0.0.1"]})");
        EXPECT_EQ(kvText(CacheKey::Bandwidth), R"({"limit":5})");
        EXPECT_EQ(kvText(CacheKey::LastBackupTime), "1700000000");
        EXPECT_NE(kvText(CacheKey::ProxyInfo).find("proxy-secret"), std::string::npos);
        EXPECT_EQ(credential(CacheKey::AccessToken), "agent-secret");
        // The rolled-back rows agree with what the stores hand out.
        EXPECT_NE(storedValue(CacheKey::Connection), "");
        EXPECT_EQ(storedValue(CacheKey::Bandwidth), R"({"limit":5})");
        EXPECT_EQ(storedValue(CacheKey::DataPlaneIpList), R"({"prefer_ips":["10.0.0.1"]})");
        EXPECT_EQ(Vyre::ApiService::instance().getServiceUrl(), address());
        EXPECT_EQ(status(), 8192);
        EXPECT_EQ(queuedEventTypes().size(), 7u) << "standing events queued again";
        // The long poll ends once a stop is requested, so a sign-out that failed must not leave
        // the request standing.
        EXPECT_FALSE(BackupDataManager::getInstance().isStopRequested());
    }
};

TEST_F(LogoutTest, SignOutKeepsTheDeviceUuidAndClearsTheRest)
{
    struct Case {
        const char* name;
        std::string massDeploy;
        bool serverDown;
        size_t serverCalls;
    };
    const Case cases[] = {
        {"server told", "0", false, 1},
        {"mass deployment: the server is not told", "1", false, 0},
        {"server unreachable", "0", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connectAgent(c.massDeploy);
        if (c.serverDown) {
            // Only the second URL is replaced, and it is the one the logout request uses. Nothing
            // is expected to listen on port 1, so the connection fails.
            Vyre::ApiService::instance().setServiceUrls(ServiceUrls{address(), "127.0.0.1:1", address()});
        }
        const size_t before = rest.requestsTo("POST", Rest::LogoutPath).size();
        Json::Value response;
        // The command succeeds even when the server cannot be reached: signing out locally does
        // not depend on its answer.
        ASSERT_EQ(run(action("logout"), response), 0);
        EXPECT_TRUE(response.isNull());
        EXPECT_EQ(rest.requestsTo("POST", Rest::LogoutPath).size() - before, c.serverCalls);
        if (c.serverDown) {
            EXPECT_TRUE(capturedLog.contains("failed to send logout request [")) << log();
        } else {
            EXPECT_FALSE(capturedLog.contains("failed to send logout request [")) << log();
        }

        EXPECT_EQ(kvText(CacheKey::DeviceUuid), "device-uuid-1");
        EXPECT_EQ(kvText(CacheKey::Connection), "");
        EXPECT_EQ(kvText(CacheKey::ProxyInfo).find("proxy.example"), std::string::npos);
        EXPECT_EQ(kvText(CacheKey::JwtToken), "");
        EXPECT_EQ(kvText(CacheKey::DataPlanePublicKey), "");
        // The list is not removed but overwritten with the text of a null JSON value. The failure
        // test below refuses exactly this write.
        EXPECT_EQ(kvText(CacheKey::DataPlaneIpList), "null");
        EXPECT_EQ(kvText(CacheKey::LastBackupTime), "");
        EXPECT_EQ(credential(CacheKey::AccessToken), "");
        EXPECT_EQ(storedValue(CacheKey::Connection), "") << "committed";
        EXPECT_EQ(Vyre::ApiService::instance().getServiceUrl(), "");
        EXPECT_TRUE(activity().empty());
        EXPECT_EQ(status(), 4097);
        EXPECT_TRUE(queuedEventTypes().empty());
        EXPECT_FALSE(BackupDataManager::getInstance().isStopRequested());
        Vyre::ApiService::instance().setServiceUrls(ServiceUrls{address(), address(), address()});
    }
    EXPECT_FALSE(capturedLog.contains("agent-secret")) << log();
    EXPECT_FALSE(capturedLog.contains("jwt-secret")) << log();
}

TEST_F(LogoutTest, AFailedClearStoreOrCommitRestoresEveryValue)
{
    struct Case {
        const char* name;
        orvik::os::IoCall journalFault;
        const char* refusedKey;
        const char* message;
    };
    // The faults strike at different depths. SQLite writes the journal before it changes the
    // database, so a failed write stops the clear itself; it syncs the journal at commit, when the
    // clear has already gone through. The last row fails through a refused store instead, and its
    // Read fault is expected not to fire.
    const Case cases[] = {
        {"clear fails at its first write", orvik::os::IoCall::Write, nullptr, "Failed to clearConnection"},
        {"commit fails", orvik::os::IoCall::Fsync, nullptr, "Failed to end transaction"},
        {"storing the device information fails", orvik::os::IoCall::Read, CacheKey::DataPlaneIpList,
         "Failed to updateCreateDeviceInfo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connectAgent();
        kv->refusedWrites.clear();
        if (c.refusedKey != nullptr) {
            // The refusal is tied to the value as well as the key: clearing the list to "null"
            // fails, while writing the old list back during the restore is still accepted.
            kv->refusedWrites.emplace(c.refusedKey, "null");
        }
        {
            // Confined to this block, so the checks below and the next row's setup run with
            // ordinary file access.
            const JournalFault fault(c.journalFault);
            Json::Value response;
            // The command reports success even though the sign-out was undone, so the log message
            // is what shows which step failed.
            ASSERT_EQ(run(action("logout"), response), 0);
            EXPECT_TRUE(response.isNull());
            EXPECT_EQ(JournalFault::fired(), c.refusedKey == nullptr);
        }
        EXPECT_TRUE(capturedLog.contains(c.message)) << log();
        expectConnectedState();
        EXPECT_FALSE(activity().empty()) << "the activity log is emptied only with a committed clear";
    }
    EXPECT_FALSE(capturedLog.contains("agent-secret")) << log();
    EXPECT_FALSE(capturedLog.contains("jwt-secret")) << log();
    EXPECT_FALSE(capturedLog.contains("proxy-secret")) << log();
}

TEST_F(LogoutTest, ATokenThatCannotBeReadIsNotRestoredAsEmpty)
{
    connectAgent();
    // Not a text of the store's cipher: the credential read fails.
    ASSERT_EQ(SystemDB::setValue(CacheKey::AccessToken, "not-ciphertext"), 0);
    // Starts the credential store afresh over the same database, so that the token is read from
    // the row planted above and not from what connectAgent set.
    CredentialStoreService::instance().init(new AESCipher("machine-key"), new Cache::SystemDBStore);
    // Failing at the commit lets the clear run first, so the restore has to deal with a token
    // whose old value it never obtained.
    const JournalFault fault(orvik::os::IoCall::Fsync);
    Json::Value response;
    ASSERT_EQ(run(action("logout"), response), 0);
    ASSERT_TRUE(JournalFault::fired());
    EXPECT_TRUE(capturedLog.contains("Failed to get id")) << log();
    EXPECT_FALSE(capturedLog.contains("Restore key: id")) << log();
    // Had the failed read been taken for an empty token, the restore would have overwritten this
    // row and lost the stored text. The rollback alone brings it back.
    EXPECT_EQ(storedValue(CacheKey::AccessToken), "not-ciphertext");
}

TEST_F(LogoutTest, CleanLocalEmptiesTheDeviceWithoutTellingTheServer)
{
    // The second pass runs on the device the first one emptied, so the command must also succeed
    // when there is nothing to clear. Unlike a sign-out, it removes the device UUID too.
    for (const bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "never connected");
        if (connected) {
            connectAgent();
        }
        Json::Value response;
        ASSERT_EQ(run(action("clean_local"), response), 0);
        EXPECT_TRUE(response.isNull());
        EXPECT_EQ(kvText(CacheKey::DeviceUuid), "");
        EXPECT_EQ(kvText(CacheKey::Connection), "");
        EXPECT_EQ(kvText(CacheKey::DataPlanePublicKey), "");
        EXPECT_EQ(credential(CacheKey::AccessToken), "");
        EXPECT_EQ(Vyre::ApiService::instance().getServiceUrl(), "");
        EXPECT_EQ(status(), 4097);
    }
    // Checked after both passes, so it also covers the connected one, where a sign-out would have
    // sent a request.
    EXPECT_TRUE(rest.requestsTo("POST", Rest::LogoutPath).empty());
    EXPECT_TRUE(capturedLog.contains("get internal cmd, clean local for e2e test")) << log();
}

TEST_F(LogoutTest, TrayMenuQueuesOneRefreshOnlyWhenTheBillingInformationIsOld)
{
    BackupDataManager& manager = BackupDataManager::getInstance();
    const int64_t now = std::time(nullptr);
    struct Case {
        int64_t storedAt;
        size_t queued;
    };
    // The limit is 43200 s, or 12 hours, and reaching it exactly counts as old. The clock only
    // adds to that age while the test runs. The last case is 200 s short of the limit, which
    // leaves room for a slow run.
    const Case cases[] = {{0, 1}, {now - 43200, 1}, {now - 43000, 0}};
    for (const Case& c : cases) {
        manager.setBillingInfoTime(c.storedAt);
        Json::Value response;
        ASSERT_EQ(run(action("update_tray_menu"), response), 0);
        ASSERT_EQ(run(action("update_tray_menu"), response), 0) << "a waiting refresh is not queued twice";
        EXPECT_TRUE(response.isNull());
        // Reading the types must also take the events out of the queue: the third row expects
        // none, although the first two each queued one.
        const std::vector<std::string> types = queuedEventTypes();
        EXPECT_EQ(types.size(), c.queued);
        for (const std::string& type : types) {
            EXPECT_EQ(type, "billing_user_info");
        }
    }
}

} // namespace
