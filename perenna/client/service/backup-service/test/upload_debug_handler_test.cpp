// The debug upload against the management service's REST stand-in (the appliance login), the cloud services fake
// (storage access) and the object-store fake, over the real system and log databases of a scratch data directory.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "event-handlers/upload_debug_handler.h"
#include "orvik/env_settings.h"
#include "orvik/transfer_agent/restclient/credential_rule.h"
#include "orvik/utility"
#include "palisor/testing/command.h"
#include "palisor/testing/connect_proxy.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/loopback_cloud_services.h"
#include "palisor/testing/loopback_object_store.h"
#include "palisor/testing/test_certificates.h"
#include "records/backup_restore_event.h"
#include "support/handler_fixture.h"
#include "support/simulated_passes.h"
#include "system-db/log_db.h"
#include "system-db/system_db.h"
#include "system-db/system_db_store.h"
#include "zelmdedup-agent/backup/stream_action.h"

namespace {

using palisor::testing::LoopbackCloudServices;
using palisor::testing::LoopbackObjectStore;
using palisor::testing::runCommand;
using palisor::testing::ScopedEnv;
using palisor::testing::writeFile;

using namespace std::chrono_literals;

constexpr const char* kContainer = "debug-box";
constexpr const char* kEndedLine = "the service's stop ended the request";

// The management sender's end flag, as the service passes it.
std::atomic<bool> serviceEnd{false};

// The stop as the service's SIGTERM raises it: the end flag, the stop request, the abort of the server calls.
void stopTheService()
{
    serviceEnd = true;
    BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
    DedupAgent::Backup::StreamAction::enableTransferAborted();
}

// A pause between tries during which the service stops.
void stopDuringThePause(uint32_t)
{
    stopTheService();
}
constexpr const char* kObjectName = "debug/account-1/7";
constexpr const char* kStorageTokenRoute = "/perennial/backup/v1/storage/token";
const std::vector<std::string> kSecrets = {"access-secret-1", "private-secret-2", "recovery-secret-3",
                                           "jwt-secret-4",    "proxy-secret-5",   "stream-secret-6"};

std::set<std::string> entriesOf(const std::string& archive)
{
    const auto listing = runCommand({"bsdtar", "-tf", archive});
    EXPECT_EQ(listing.status, 0) << listing.err;
    std::set<std::string> names;
    size_t start = 0;
    while (start < listing.out.size()) {
        const size_t end = listing.out.find('\n', start);
        names.insert(listing.out.substr(start, end - start));
        start = end == std::string::npos ? listing.out.size() : end + 1;
    }
    return names;
}

// The first column of the query's first row in the database file, the query's one parameter bound to `key`.
std::string storedValue(const std::string& database, const char* key,
                        const char* query = "SELECT value FROM system_table WHERE key = ?1;")
{
    sqlite3* db = nullptr;
    std::string value = "<none>";
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_bind_text(statement, 1, key, -1, SQLITE_STATIC) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

class UploadDebugHandlerTest : public palisor::testing::HandlerFixture {
protected:
    void SetUp() override
    {
        HandlerFixture::SetUp();
        // The object store speaks HTTPS under an authority of its own, trusted beside the management service's.
        writeFile(dir / "ca.pem", palisor::testing::readFile(rest.caFile()) + authority.certificatePem());
        connectApi(dir / "ca.pem");
        BackupDataManager::getInstance().setSwiftInfo({});
        serviceEnd = false;
        // The data directory holds the live databases, as on a real agent.
        dataDir = dir.path();
        Paths::instance().setImpl(new palisor::testing::DataDirPaths(dataDir));
        ASSERT_EQ(LogDB::initialize(dir / "log-db.sqlite"), 0);
        // Both stores over the system table, as the service keeps them, with a secret under every key.
        CredentialStoreService::instance().init(new NoCipher, new Cache::SystemDBStore);
        Cache::KVService::getInstance().init(new Cache::SystemDBStore);
        CredentialStoreService::instance().set(CacheKey::AccessToken, kSecrets[0]);
        CredentialStoreService::instance().set(CacheKey::PrivateKey, kSecrets[1]);
        CredentialStoreService::instance().set(CacheKey::RecoveryPassword, kSecrets[2]);
        Cache::KVService::getInstance().set(CacheKey::JwtToken, kSecrets[3]);
        ProxyInfo proxy;
        proxy.url = "proxy.lan";
        proxy.username = "proxy-user";
        proxy.password = kSecrets[4];
        ASSERT_NO_FATAL_FAILURE(storeConnection(proxy));
        // A backup in progress holds its stream's token; the log database its activity.
        BackupRestoreEvent backup;
        backup.id = 31;
        backup.task_uuid = "task-31";
        backup.setDedupStreamToken(kSecrets[5]);
        ASSERT_EQ(SystemDB::addBackupRestoreEvent(backup), 0);
        ClientLog activity;
        activity.type = 1201;
        activity.body["task_uuid"] = "task-31";
        activity.time = 1700000000;
        ASSERT_EQ(LogDB::insertLog(activity), 0);

        Json::Value certificate;
        certificate["certificate"] = "TUlJQmFzZTY0Ym9keQ==";
        rest.setStanding("GET", "/agent-backup/v1/certificate", data(certificate));
        store.createContainer(kContainer);
        store.handOutAccessThrough(cloud, kContainer);

        ASSERT_EQ(::mkdir((dir / "log").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((dir / "log/archive").c_str(), 0700), 0);
        writeFile(dir / "log/service.log", "service log\n");
        writeFile(dir / "log/agent.log", "agent log\n");
        writeFile(dir / "log/archive/old.log", "old log\n");
    }
    void TearDown() override
    {
        LogDB::deinitialize();
        HandlerFixture::TearDown();
    }

    void run()
    {
        UploadDebugHandler handler;
        handler.setWorkerId(8);
        handler.handle(asyncEvent("upload_debug"));
    }
    size_t accessRequests() const
    {
        return cloud.requestsTo(LoopbackCloudServices::Service::Backup, "GET", kStorageTokenRoute).size();
    }
    std::string uploaded() const { return store.object(kContainer, kObjectName).value_or(""); }

    LoopbackCloudServices cloud;
    const palisor::testing::TestCertificateAuthority authority{"object store CA"};
    const palisor::testing::TestCertificateAuthority::ServerCertificate storeCertificate =
        authority.issueServerCertificate({"localhost"});
    LoopbackObjectStore store{{storeCertificate.certificatePem, storeCertificate.privateKeyPem}};
    palisor::testing::TempDir workingSpace;
    ScopedEnv noConfig{"VYRE_WORKING_SPACE", workingSpace.path()};
    ScopedEnv backupUrl{"VYRE_BACKUP_SERVICE_URL", cloud.baseUrl(LoopbackCloudServices::Service::Backup)};
    ScopedEnv nginxPort{orvik::DefaultNginxPortEnvKey, std::nullopt};
    ScopedEnv dedupAddress{"DEDUP_SERVER_ADDRESS", std::nullopt};
};

TEST_F(UploadDebugHandlerTest, TheArchiveHoldsTheLogsAndADatabaseCopyWithoutSecrets)
{
    run();
    EXPECT_NE(log().find("AsyncWorker (8) (41): UploadDebugHandler"), std::string::npos);
    EXPECT_EQ(count("UploadDebugHandler finished"), 1u) << log();
    const std::string archive = dir / "debug.tar";
    struct stat status {};
    ASSERT_EQ(::stat(archive.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(uploaded(), palisor::testing::readFile(archive)) << "the archive went to the debug path of the device";
    EXPECT_EQ(entriesOf(archive),
              (std::set<std::string>{"service.log", "agent.log", "system-db.sqlite", "log-db.sqlite"}));

    const auto copy = runCommand({"bsdtar", "-xOf", archive, "system-db.sqlite"});
    ASSERT_EQ(copy.status, 0) << copy.err;
    EXPECT_GT(copy.out.size(), 0u);
    EXPECT_NE(copy.out.find("proxy-user"), std::string::npos) << "settings that are no secret stay";
    for (const std::string& secret : kSecrets) {
        EXPECT_EQ(copy.out.find(secret), std::string::npos) << secret << " left the machine";
    }
    // The proxy password is stored encrypted: the copy holds none at all.
    ASSERT_EQ(::mkdir((dir / "extract").c_str(), 0700), 0);
    ASSERT_EQ(runCommand({"bsdtar", "-xf", archive, "-C", dir / "extract", "system-db.sqlite"}).status, 0);
    const Json::Value proxy = parse(storedValue(dir / "extract/system-db.sqlite", CacheKey::ProxyInfo));
    EXPECT_EQ(proxy["username"].asString(), "proxy-user");
    EXPECT_EQ(proxy["password"].asString(), "");
    EXPECT_EQ(storedValue(dir / "extract/system-db.sqlite", CacheKey::AccessToken), "");
    const Json::Value backup = parse(storedValue(dir / "extract/system-db.sqlite", "31",
                                                 "SELECT context FROM backup_restore_event_table WHERE id = ?1;"));
    EXPECT_EQ(backup["dedup_stream_token"].asString(), "");
    EXPECT_EQ(backup["task_uuid"].asString(), "task-31") << "the rest of the event stays";
    EXPECT_EQ(backup["dedup_token_status"].asInt(), DEDUP_TOKEN_SET);
    // The log database holds no secret and is copied whole.
    ASSERT_EQ(runCommand({"bsdtar", "-xf", archive, "-C", dir / "extract", "log-db.sqlite"}).status, 0);
    EXPECT_EQ(parse(storedValue(dir / "extract/log-db.sqlite", "1201",
                                "SELECT event FROM log_table WHERE type = CAST(?1 AS INTEGER);"))["task_uuid"]
                  .asString(),
              "task-31");
    // The live database keeps them.
    std::string value;
    ASSERT_EQ(SystemDB::getValue(CacheKey::JwtToken, value), 0);
    EXPECT_EQ(value, kSecrets[3]);
    // Nothing of the copies stays behind.
    const auto left = runCommand({"find", dir.path(), "-maxdepth", "1", "-name", "debug-*"});
    EXPECT_EQ(left.out, "");
}

TEST_F(UploadDebugHandlerTest, FetchedAccessIsCachedAndARotatedTokenGetsFreshAccessOnce)
{
    run();
    EXPECT_EQ(accessRequests(), 1u) << "no cached token: access is fetched first";
    EXPECT_EQ(BackupDataManager::getInstance().getSwiftInfo().token, store.token());

    run();
    EXPECT_EQ(accessRequests(), 1u) << "the cached access serves the next event";
    EXPECT_EQ(store.requestsOf("PUT").size(), 2u);

    const std::string rotated = store.rotateToken();
    run();
    EXPECT_EQ(count("Failed to upload file, what: "), 1u) << log();
    EXPECT_EQ(accessRequests(), 2u);
    EXPECT_EQ(BackupDataManager::getInstance().getSwiftInfo().token, rotated);
    const auto puts = store.requestsOf("PUT");
    ASSERT_EQ(puts.size(), 4u);
    EXPECT_EQ(puts.back().status, 201);
    EXPECT_EQ(puts.back().path, std::string("/") + kContainer + "/" + kObjectName);
    EXPECT_EQ(count("UploadDebugHandler finished"), 3u);
}

TEST_F(UploadDebugHandlerTest, TheTokenRequestAndTheUploadGoThroughTheStoredProxyWithItsLogin)
{
    const palisor::testing::ConnectProxy proxyServer({{"HTTP/1.1 200 Connection established\r\n\r\n"}, true});
    ProxyInfo proxy;
    proxy.use_proxy = true;
    proxy.active_auth = true;
    proxy.url = "127.0.0.1";
    proxy.port = proxyServer.port();
    proxy.username = "proxy-user";
    proxy.password = kSecrets[4];
    ASSERT_NO_FATAL_FAILURE(storeConnection(proxy));
    run();
    EXPECT_EQ(count("UploadDebugHandler finished"), 1u) << log();
    EXPECT_EQ(accessRequests(), 1u);
    EXPECT_EQ(uploaded(), palisor::testing::readFile(dir / "debug.tar"));

    // The storage token request and the archive's PUT, each in a tunnel opened with the proxy's login.
    for (const std::string& target : {RestClient::authorityOf(cloud.baseUrl(LoopbackCloudServices::Service::Backup)),
                                      RestClient::authorityOf(store.storageUrl())}) {
        SCOPED_TRACE(target);
        std::vector<std::string> opened;
        for (const std::string& request : proxyServer.requests()) {
            if (request.starts_with("CONNECT " + target + " ")) {
                opened.push_back(request);
            }
        }
        ASSERT_FALSE(opened.empty()) << "the request went direct";
        for (const std::string& request : opened) {
            EXPECT_NE(request.find("Proxy-Authorization: Basic cHJveHktdXNlcjpwcm94eS1zZWNyZXQtNQ=="),
                      std::string::npos)
                << "proxy-user:proxy-secret-5: " << request;
        }
    }
    EXPECT_EQ(count(kSecrets[4]), 0u) << log();
}

TEST_F(UploadDebugHandlerTest, TenFailedLoginsEndTheEventAndAStopEndsThemSooner)
{
    // The management server refuses the appliance's certificate, or something in its place answers without one (an
    // empty root would be no login either): no login.
    const Rest::Answer refusals[] = {Rest::text(403, R"({"error":"forbidden"})"), data(parse(R"({"status":"ok"})"))};
    size_t runs = 0;
    for (const Rest::Answer& refusal : refusals) {
        SCOPED_TRACE(refusal.body);
        rest.setStanding("GET", "/agent-backup/v1/certificate", refusal);
        run();
        ++runs;
        EXPECT_EQ(count("Failed to get swift info, what: fail to get auth info !!!, exception name: "), 10u * runs)
            << log();
        EXPECT_EQ(count("API retry count reached limit"), runs);
        EXPECT_EQ(count("UploadDebugHandler finished"), runs);
        EXPECT_TRUE(store.requestsOf("PUT").empty());
    }

    BackupDataManager::getInstance().setStopRequested(true, 1);
    run();
    BackupDataManager::getInstance().setStopRequested(false, 0);
    EXPECT_EQ(count("Failed to get swift info, what: "), 10u * runs + 1) << "one attempt while the service stops";
    EXPECT_EQ(count("API retry count reached limit"), runs + 1);
}

// The management sender's end ends the login's certificate request, or the upload with cached access, while the server
// holds it: no error, one INFO line, nothing tried or asked for after it.
TEST_F(UploadDebugHandlerTest, TheStopEndsTheLoginOrTheUploadWithoutAnErrorOrAnotherTry)
{
    connectApi(dir / "ca.pem", &serviceEnd);
    const struct Row {
        const char* name;
        std::function<void()> hold;
        std::function<bool()> held;
        std::function<void()> letGo;
    } rows[] = {
        {"the login's certificate request", [this] { rest.holdRoute("GET", "/agent-backup/v1/certificate"); },
         [this] { return rest.requestsTo("GET", "/agent-backup/v1/certificate").size() == 1; },
         [this] { rest.releaseRoute("GET", "/agent-backup/v1/certificate"); }},
        {"the upload",
         [this] {
             BackupDataManager::getInstance().setSwiftInfo({store.storageUrl(), kContainer, store.token(), {}});
             store.holdRequests("PUT", true);
         },
         [this] { return store.heldRequests() == 1; }, [this] { store.holdRequests("PUT", false); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        serviceEnd = false;
        row.hold();
        const size_t logBefore = log().size();
        std::thread stop([&] {
            ASSERT_TRUE(palisor::testing::eventually(row.held));
            serviceEnd = true;
            BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
        });
        run();
        stop.join();
        row.letGo();
        BackupDataManager::getInstance().setStopRequested(false, 0);
        const std::string added = log().substr(logBefore);
        EXPECT_EQ(palisor::testing::countOf(added, kEndedLine), 1u) << added;
        EXPECT_EQ(added.find("[ERROR]"), std::string::npos) << added;
        EXPECT_EQ(palisor::testing::countOf(added, "API retry count reached limit"), 0u);
        EXPECT_EQ(accessRequests(), 0u) << "no storage access asked for after the stop";
        EXPECT_LE(store.requestsOf("PUT").size(), 1u) << "the upload is not tried again";
    }
}

// The service's stop ends the storage token's request under way, to a backup service that never answers, or the pause
// after a 500: at once, as no failure (no error, one INFO line for a request it cut), with nothing tried or uploaded
// after it. The abort is one-way for the process, so each row runs in a child of its own with its own backup service.
TEST_F(UploadDebugHandlerTest, TheStopEndsTheStorageTokenRequestWithoutAnErrorOrAnotherTry)
{
    const struct Row {
        const char* name;
        LoopbackCloudServices::Answer answer;
        bool stopInThePause;
        size_t endedLines;
        size_t errorsBeforeTheStop;
    } rows[] = {
        {"never answered",
         [] {
             LoopbackCloudServices::Answer held = LoopbackCloudServices::json(Json::Value(Json::objectValue));
             held.held = true;
             return held;
         }(),
         false, 1, 0},
        {"answered 500", LoopbackCloudServices::errorRecord(500, "ServerInternalError"), true, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        palisor::testing::runInForkedChild(
            [] {},
            [&] {
                const size_t logBefore = log().size();
                std::optional<LoopbackCloudServices> backup(std::in_place);
                backup->setStanding(LoopbackCloudServices::Service::Backup, "GET", kStorageTokenRoute, row.answer);
                const ScopedEnv ownBackupUrl{"VYRE_BACKUP_SERVICE_URL",
                                             backup->baseUrl(LoopbackCloudServices::Service::Backup)};
                connectApi(dir / "ca.pem", &serviceEnd);
                const orvik::SleepHook previous = orvik::setSleepHook(stopDuringThePause);
                auto upload = std::async(std::launch::async, [this] { run(); });
                const auto tokenRequests = [&] {
                    return backup->requestsTo(LoopbackCloudServices::Service::Backup, "GET", kStorageTokenRoute).size();
                };
                if (!row.stopInThePause) {
                    ASSERT_TRUE(palisor::testing::eventually([&] { return tokenRequests() == 1; }));
                    stopTheService();
                }
                const bool ended = upload.wait_for(1s) == std::future_status::ready;
                const size_t requests = tokenRequests();
                // Whatever still waits is let go, so that a failing row ends.
                backup.reset();
                upload.get();
                orvik::setSleepHook(previous);
                EXPECT_TRUE(ended) << "the stop did not end the request at once";
                EXPECT_EQ(requests, 1u) << "tried again after the stop";
                const std::string added = log().substr(logBefore);
                EXPECT_EQ(palisor::testing::countOf(added, kEndedLine), row.endedLines) << added;
                EXPECT_EQ(palisor::testing::countOf(added, "[ERROR]"), row.errorsBeforeTheStop) << added;
                EXPECT_EQ(palisor::testing::countOf(added, "API retry count reached limit"), 0u);
            });
    }
}

TEST_F(UploadDebugHandlerTest, PackingProblemsAreLoggedAndAFailedArchiveIsNotUploaded)
{
    ASSERT_EQ(runCommand({"rm", "-r", dir / "log"}).status, 0);
    run();
    EXPECT_EQ(count("Failed to open dir at " + (dir / "log") + ", errno 2"), 1u) << log();
    EXPECT_EQ(entriesOf(dir / "debug.tar"), (std::set<std::string>{"system-db.sqlite", "log-db.sqlite"}));

    // An old archive that cannot be removed.
    ASSERT_EQ(::unlink((dir / "debug.tar").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "debug.tar").c_str(), 0700), 0);
    writeFile(dir / "debug.tar/keep", "x");
    const size_t uploads = store.requestsOf("PUT").size();
    run();
    EXPECT_EQ(count("failed to unlink path '" + (dir / "debug.tar") + "', errno "), 1u) << log();
    EXPECT_EQ(count("failed to zip file: "), 1u);
    EXPECT_EQ(store.requestsOf("PUT").size(), uploads);
}

} // namespace
