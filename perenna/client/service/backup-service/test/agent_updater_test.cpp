// The agent self-update against the management service's REST stand-in, inside a private mount namespace with a
// tmpfs over "/tmp": real downloads, a real zip archive signed at test time, real unzip and "install.run".
#include "updater/agent_updater.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "palisor/testing/captured_log.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loopback_management_rest.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/base/crypto_helpers.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/zipper.h"
#include "platform/paths.h"
#include "services/client-log-service.h"
#include "support/control_fixture.h"
#include "support/data_dir_paths.h"
#include "support/rest_api.h"
#include "updater/installer_signature.h"
#include "utility/backup_data_manager.h"
#include "utility/json_text.h"

namespace {

using palisor::testing::namesIn;
using palisor::testing::readFile;
using palisor::testing::TempDir;
using palisor::testing::writeFile;
using Rest = palisor::testing::LoopbackManagementRest;

constexpr const char* kUpgradeInfoRoute = "/agent-api/v1/upgrade-info";
constexpr const char* kDownloadRoute = "/agent-api/v1/agent/download-installer";
constexpr const char* kUpgradingRoute = "/agent-backup/v1/device/7/upgrading";
constexpr int64_t kNow = 1800000000;

std::string base64(const unsigned char* bytes, size_t size)
{
    std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
}

// The attempt directories the updater left in "/tmp".
std::vector<std::string> attemptDirectories()
{
    std::vector<std::string> found;
    for (const std::string& name : namesIn("/tmp")) {
        if (name.rfind("agent_update.", 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

// Everything one update talks to, made inside the namespace: the stand-in, the stores, the data directory with the
// trusted key and a signing key pair.
class UpdaterWorld {
public:
    UpdaterWorld()
    {
        EXPECT_TRUE(log.ready());
        EXPECT_EQ(sodium_init() >= 0, true);
        crypto_sign_keypair(publicKey, secretKey);
        Paths::instance().setImpl(new palisor::testing::DataDirPaths(dataDir.path()));
        writeConfig(std::string(InstallerSignature::kSigningKeySetting) + "=" + publicKeyText() + "\n");
        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(kNow)));
        Cache::KVService::getInstance().init(kv = new Cache::MemoryStore);
        CredentialStoreService::instance().init(new NoCipher, new Cache::MemoryStore);
        CredentialStoreService::instance().set(CacheKey::AccessToken, "access-token-1");
        ConnectionInfo connection;
        connection.device_id = 7;
        EXPECT_EQ(ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, ProxyInfo{}), 0);
        palisor::testing::connectApiTo(rest);
        rest.setStanding("PATCH", kUpgradingRoute, Rest::json(Json::Value(Json::objectValue)));
        BackupDataManager::getInstance().reset();
        ClientLogService::getInstance().setLogCallback([this](const ClientLog& entry) {
            activityLogs.push_back(entry.type);
            return 0;
        });
    }
    ~UpdaterWorld()
    {
        ClientLogService::getInstance().setLogCallback({});
        Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        Cache::KVService::getInstance().init(nullptr);
        orvik::threads::setWallClock(std::nullopt);
    }

    void writeConfig(const std::string& text) const { writeFile(dataDir / "config.txt", text); }
    std::string publicKeyText() const { return base64(publicKey, sizeof publicKey); }
    std::string sign(const std::string& bytes) const
    {
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             secretKey);
        return base64(signature, sizeof signature);
    }

    // A zip archive holding an executable "install.run" with this body.
    std::string archiveRunning(const std::string& script, const std::string& entryName = "install.run") const
    {
        const TempDir scratch(dataDir.path());
        writeFile(scratch / entryName, "#!/bin/sh\n" + script);
        auto zipper = Helper::Zipper::create();
        zipper->push_back(scratch / entryName);
        EXPECT_EQ(zipper->zip(scratch / "installer.zip", Helper::Zipper::kFormatZip), 0);
        return readFile(scratch / "installer.zip");
    }

    // The server expects `build` and offers `archive` with the given checksum and signature ("" leaves it out).
    void offer(const std::string& build, const std::string& archive, const std::string& checksum,
               const std::string& signature)
    {
        Json::Value answer;
        answer["data"]["version"]["build_number"] = build;
        answer["data"]["installer"]["name"] = "agent-installer.zip";
        answer["data"]["installer"]["checksum"] = checksum;
        if (!signature.empty()) {
            answer["data"]["installer"]["signature"] = signature;
        }
        rest.setStanding("GET", kUpgradeInfoRoute, Rest::json(answer));
        Rest::Answer download;
        download.body = archive;
        download.headers["Content-Type"] = "application/octet-stream";
        rest.setStanding("GET", kDownloadRoute, download);
    }
    void offerSigned(const std::string& build, const std::string& archive)
    {
        offer(build, archive, md5Digest(archive.data(), archive.size(), true), sign(archive));
    }

    std::string kvText(const std::string& key) const
    {
        std::string value;
        kv->get(key, value);
        return value;
    }
    // The "updating" values sent to the server, in order.
    std::vector<bool> upgradingSent() const
    {
        std::vector<bool> sent;
        for (const Rest::Request& request : rest.requestsTo("PATCH", kUpgradingRoute)) {
            sent.push_back(parseJson(request.body)["updating"].asBool());
        }
        return sent;
    }
    bool failsToUpdate()
    {
        try {
            AgentUpdater().update();
        } catch (const Vyre::Agent::InternalError& error) {
            return std::string(error.what()).find("Failed to update agent") != std::string::npos;
        }
        return false;
    }

    TempDir dataDir;
    palisor::testing::CapturedLog<Logger> log{dataDir / "update.log", "DEFAULT"};
    Rest rest;
    Cache::MemoryStore* kv = nullptr;
    std::vector<int32_t> activityLogs;
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
};

void inPrivateTmp(const std::function<void(UpdaterWorld&)>& body)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [&] {
        UpdaterWorld world;
        body(world);
    });
}

TEST(AgentUpdaterTest, AgentAsNewAsTheServerExpectsDownloadsNothing)
{
    inPrivateTmp([](UpdaterWorld& world) {
        for (const char* build : {"0818", "0700"}) {
            world.offerSigned(build, "unused");
            EXPECT_NO_THROW(AgentUpdater().update()) << build;
            EXPECT_TRUE(world.log.contains(std::string("Agent version '0818' is new enough. Server expects: ") + build))
                << world.log.text();
        }
        EXPECT_TRUE(world.rest.requestsTo("GET", kDownloadRoute).empty());
        EXPECT_EQ(world.upgradingSent(), (std::vector<bool>{true, false, true, false}));
        const std::vector<Rest::Request> asked = world.rest.requestsTo("GET", kUpgradeInfoRoute);
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(asked[0].params.count("platform_type"), 1u);
        EXPECT_EQ(asked[0].params.count("os_version"), 1u);
        EXPECT_EQ(world.kvText(CacheKey::AgentUpdateInfo), "");
        EXPECT_FALSE(BackupDataManager::getInstance().isAgentUpdating());
        EXPECT_TRUE(attemptDirectories().empty());
        EXPECT_TRUE(world.activityLogs.empty());
    });
}

TEST(AgentUpdaterTest, SignedInstallerRunsInItsPrivateDirectoryAndTheRecordStays)
{
    inPrivateTmp([](UpdaterWorld& world) {
        const std::string facts = world.dataDir / "facts";
        const std::string archive = world.archiveRunning(
            "read -r stat < /proc/$$/stat; set -- $stat; echo \"$(pwd) $(stat -c %a .) $1 $6\" > " + facts + "\n");
        const std::string checksum = md5Digest(archive.data(), archive.size(), true);
        std::string upper = checksum;
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        world.offer("0819", archive, upper, world.sign(archive));

        ASSERT_NO_THROW(AgentUpdater().update()) << world.log.text();
        const std::vector<std::string> seen = palisor::testing::splitLines(readFile(facts));
        ASSERT_EQ(seen.size(), 1u) << world.log.text();
        const std::vector<std::string> dirs = attemptDirectories();
        ASSERT_EQ(dirs.size(), 1u) << "the installer keeps its directory";
        std::istringstream fields(seen[0]);
        std::string cwd, mode, pid, session;
        fields >> cwd >> mode >> pid >> session;
        EXPECT_EQ(cwd, "/tmp/" + dirs[0]);
        EXPECT_EQ(mode, "700");
        EXPECT_EQ(pid, session) << "install.run leads a session of its own";
        EXPECT_EQ(world.kvText(CacheKey::AgentUpdateInfo),
                  R"({"current_service_build_number":"0818","updating":true})");
        EXPECT_TRUE(BackupDataManager::getInstance().isAgentUpdating());
        EXPECT_EQ(world.upgradingSent(), (std::vector<bool>{true}));
        EXPECT_TRUE(world.activityLogs.empty());
        const std::vector<Rest::Request> downloads = world.rest.requestsTo("GET", kDownloadRoute);
        ASSERT_EQ(downloads.size(), 1u);
        EXPECT_EQ(downloads[0].params.count("download_location"), 0u) << "the download path stays local";
    });
}

TEST(AgentUpdaterTest, FailingInstallerIsReportedOncePerDayAndItsDirectoryRemoved)
{
    inPrivateTmp([](UpdaterWorld& world) {
        world.offerSigned("0819", world.archiveRunning("exit 3\n"));
        EXPECT_TRUE(world.failsToUpdate());
        EXPECT_TRUE(world.log.contains("install failed with exit code: 3")) << world.log.text();
        EXPECT_TRUE(world.log.contains("Failed to create install process, path: /tmp/agent_update."));
        EXPECT_EQ(world.activityLogs, (std::vector<int32_t>{7016}));
        EXPECT_EQ(world.kvText(CacheKey::AgentUpdateFailedTime), std::to_string(kNow));
        EXPECT_EQ(world.kvText(CacheKey::AgentUpdateInfo), "");
        EXPECT_FALSE(BackupDataManager::getInstance().isAgentUpdating());
        EXPECT_EQ(world.upgradingSent(), (std::vector<bool>{true, false}));
        EXPECT_TRUE(attemptDirectories().empty());

        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(kNow + 3600)));
        EXPECT_TRUE(world.failsToUpdate());
        EXPECT_EQ(world.activityLogs, (std::vector<int32_t>{7016})) << "one entry per 24 hours";
        EXPECT_EQ(world.kvText(CacheKey::AgentUpdateFailedTime), std::to_string(kNow));

        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(kNow + 86401)));
        EXPECT_TRUE(world.failsToUpdate());
        EXPECT_EQ(world.activityLogs, (std::vector<int32_t>{7016, 7016}));
        EXPECT_EQ(world.kvText(CacheKey::AgentUpdateFailedTime), std::to_string(kNow + 86401));
    });
}

TEST(AgentUpdaterTest, InstallerWithoutAValidSignatureIsNeverUnpacked)
{
    inPrivateTmp([](UpdaterWorld& world) {
        const std::string ran = world.dataDir / "ran";
        const std::string archive = world.archiveRunning("touch " + ran + "\n");
        const std::string checksum = md5Digest(archive.data(), archive.size(), true);
        struct Case {
            const char* name;
            std::string signature;
            std::string config;
        };
        const std::string trusted = std::string(InstallerSignature::kSigningKeySetting) + "=" + world.publicKeyText();
        const Case cases[] = {
            {"signature of other bytes", world.sign(archive + "x"), trusted},
            {"no signature", "", trusted},
            {"signature not base64", "!!", trusted},
            {"no trusted key", world.sign(archive), "forbid_update=false"},
            {"key not a key", world.sign(archive), std::string(InstallerSignature::kSigningKeySetting) + "=AAAA"},
        };
        for (const Case& c : cases) {
            world.kv->set(CacheKey::AgentUpdateFailedTime, "");
            world.activityLogs.clear();
            world.writeConfig(c.config + "\n");
            world.offer("0819", archive, checksum, c.signature);
            EXPECT_TRUE(world.failsToUpdate()) << c.name;
            EXPECT_EQ(world.activityLogs, (std::vector<int32_t>{7149})) << c.name;
            EXPECT_FALSE(BackupDataManager::getInstance().isAgentUpdating()) << c.name;
            EXPECT_TRUE(attemptDirectories().empty()) << c.name;
        }
        EXPECT_TRUE(world.log.contains("Installer signature verification failed"));
        EXPECT_NE(::access(ran.c_str(), F_OK), 0) << "nothing ran";

        // A key in a file that others may write is not trusted.
        world.kv->set(CacheKey::AgentUpdateFailedTime, "");
        world.writeConfig(trusted + "\n");
        ASSERT_EQ(::chmod((world.dataDir / "config.txt").c_str(), 0666), 0);
        world.offer("0819", archive, checksum, world.sign(archive));
        EXPECT_TRUE(world.failsToUpdate());
        EXPECT_TRUE(world.log.contains("is not a root-owned file closed to writers")) << world.log.text();
        EXPECT_NE(::access(ran.c_str(), F_OK), 0);
    });
}

TEST(AgentUpdaterTest, ScriptPlantedInTmpByAnotherUserNeverRuns)
{
    inPrivateTmp([](UpdaterWorld& world) {
        const std::string planted = world.dataDir / "planted-ran";
        const std::string signedRan = world.dataDir / "signed-ran";
        palisor::testing::runAsUnprivileged([&] {
            for (const char* name : {"/tmp/install.run", "/tmp/README"}) {
                writeFile(name, "#!/bin/sh\ntouch " + planted + "\n");
                ASSERT_EQ(::chmod(name, 0777), 0);
            }
        });
        world.offerSigned("0819", world.archiveRunning("touch " + signedRan + "\n"));
        ASSERT_NO_THROW(AgentUpdater().update()) << world.log.text();
        EXPECT_EQ(::access(signedRan.c_str(), F_OK), 0);
        EXPECT_NE(::access(planted.c_str(), F_OK), 0) << "the planted script ran";
        struct stat status {};
        ASSERT_EQ(::lstat("/tmp/install.run", &status), 0);
        EXPECT_EQ(status.st_uid, palisor::testing::kUnprivilegedId) << "the planted file is left alone";
    });
}

TEST(AgentUpdaterTest, OnlyTheExactValueTrueForbidsUpdates)
{
    inPrivateTmp([](UpdaterWorld& world) {
        world.offerSigned("0700", "unused");
        world.writeConfig("forbid_update=true\n");
        BackupDataManager::getInstance().setAgentUpdating(false);
        EXPECT_NO_THROW(AgentUpdater().update());
        EXPECT_TRUE(world.log.contains("Forbidden agent update from config file"));
        EXPECT_TRUE(world.rest.requests().empty()) << "nothing is sent";

        world.writeConfig("forbid_update=TRUE\n");
        EXPECT_NO_THROW(AgentUpdater().update());
        EXPECT_EQ(world.rest.requestsTo("GET", kUpgradeInfoRoute).size(), 1u);
    });
}

TEST(AgentUpdaterTest, UnreadableAnswerOrInstallerNameFailsWithoutDownloading)
{
    inPrivateTmp([](UpdaterWorld& world) {
        Json::Value noBuild;
        noBuild["data"]["version"]["name"] = "2.1.0";
        world.rest.setStanding("GET", kUpgradeInfoRoute, Rest::json(noBuild));
        EXPECT_TRUE(world.failsToUpdate());
        EXPECT_TRUE(world.log.contains("Exception occurred, type: ")) << world.log.text();
        EXPECT_TRUE(world.log.contains("\"name\" : \"2.1.0\"")) << "the answer's data is logged";
        EXPECT_FALSE(BackupDataManager::getInstance().isAgentUpdating());

        for (const char* name : {"", ".", "..", "../agent-installer.zip"}) {
            Json::Value answer;
            answer["data"]["version"]["build_number"] = "0819";
            answer["data"]["installer"]["name"] = name;
            world.rest.setStanding("GET", kUpgradeInfoRoute, Rest::json(answer));
            EXPECT_TRUE(world.failsToUpdate()) << name;
            EXPECT_TRUE(world.log.contains(std::string("Invalid installer name: '") + name + "'")) << name;
        }
        EXPECT_TRUE(world.rest.requestsTo("GET", kDownloadRoute).empty());
        EXPECT_TRUE(attemptDirectories().empty());
        EXPECT_TRUE(world.activityLogs.empty()) << "answer failures are not shown to the user";
    });
}

TEST(AgentUpdaterTest, MissingUnzipIsLoggedWithTheErrnoOfExec)
{
    // The overlay's child is forked before the world's stand-in threads start: a fork beside running threads can
    // leave the child waiting for a lock one of them held.
    palisor::testing::runInPrivateOverlays({"/usr/bin"}, [&] {
        ASSERT_EQ(::unlink("/usr/bin/unzip"), 0);
        inPrivateTmp([](UpdaterWorld& world) {
            world.offerSigned("0819", world.archiveRunning("exit 0\n"));
            EXPECT_TRUE(world.failsToUpdate());
            EXPECT_TRUE(world.log.contains("Failed to execl unzip(2)")) << world.log.text();
            EXPECT_EQ(world.activityLogs, (std::vector<int32_t>{7016}));
            EXPECT_TRUE(attemptDirectories().empty());
        });
    });
}

TEST(AgentUpdaterTest, ArchiveWithoutInstallScriptFailsWithTheErrnoOfExec)
{
    inPrivateTmp([](UpdaterWorld& world) {
        world.offerSigned("0819", world.archiveRunning("exit 0\n", "README"));
        EXPECT_TRUE(world.failsToUpdate());
        EXPECT_TRUE(world.log.contains("Failed to execl install script(2)")) << world.log.text();
        EXPECT_TRUE(world.log.contains("install failed with exit code: 127"));
        EXPECT_EQ(world.activityLogs, (std::vector<int32_t>{7016}));
        EXPECT_TRUE(attemptDirectories().empty());
    });
}

class RecordUpdateFailureTest : public palisor::testing::ControlFixture {};

TEST_F(RecordUpdateFailureTest, StoredTimeDecidesWhetherTheFailureIsShown)
{
    struct Case {
        std::string stored;
        bool recorded;
    };
    const Case cases[] = {
        {"", true},
        {"not a number", true},
        {std::to_string(kNow - 3600), false},
        {std::to_string(kNow - 86400), false},
        {std::to_string(kNow - 86401), true},
    };
    for (const Case& c : cases) {
        kv->set(CacheKey::AgentUpdateFailedTime, c.stored);
        activityLogs.clear();
        AgentUpdater().recordUpdateFailure(AgentUpdater::kFailureGeneral);
        EXPECT_EQ(activityLogs, c.recorded ? std::vector<int32_t>{7016} : std::vector<int32_t>{}) << c.stored;
        EXPECT_EQ(kvText(CacheKey::AgentUpdateFailedTime), c.recorded ? std::to_string(kNow) : c.stored) << c.stored;
    }
    EXPECT_TRUE(capturedLog.contains("Exception when parse last failed time: not a number, error: ")) << log();

    kv->set(CacheKey::AgentUpdateFailedTime, "");
    kv->failingKeys.insert(CacheKey::AgentUpdateFailedTime);
    activityLogs.clear();
    AgentUpdater().recordUpdateFailure(AgentUpdater::kFailureSignature);
    EXPECT_TRUE(activityLogs.empty()) << "no entry without a stored time";
    EXPECT_TRUE(capturedLog.contains("Cache::KVService set failed key: agent_update_failed_time value:"));
}

} // namespace
