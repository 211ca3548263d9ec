// The agent self-update against the management service's REST stand-in, inside a private mount namespace with a
// tmpfs over "/tmp": real downloads, a real zip archive signed at test time, real unzip and "install.run".
#include "updater/agent_updater.h"

#include <gtest/gtest.h>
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
#include "platform/paths.h"
#include "records/json_text.h"
#include "services/client-log-service.h"
#include "state/backup_data_manager.h"
#include "support/control_fixture.h"
#include "support/data_dir_paths.h"
#include "support/installer_release.h"
#include "support/rest_api.h"
#include "support/simulated_passes.h"
#include "updater/installer_signature.h"

namespace {

using palisor::testing::namesIn;
using palisor::testing::readFile;
using palisor::testing::TempDir;
using palisor::testing::writeFile;
using Rest = palisor::testing::LoopbackManagementRest;
using service_test::InstallerRelease;
using service_test::InstallerReleases;
using service_test::kDownloadRoute;
using service_test::kUpgradeInfoRoute;

// The 7 is the device id that UpdaterWorld stores in the connection info. Change both together, or
// the updater's requests miss this route.
constexpr const char* kUpgradingRoute = "/agent-backup/v1/device/7/upgrading";
// The time, in seconds, at which the clock is held, so that stored failure times can be compared
// exactly and the 24-hour limit tested by adding to it.
constexpr int64_t kNow = 1800000000;

// The attempt directories the updater left in "/tmp".
std::vector<std::string> attemptDirectories()
{
    std::vector<std::string> found;
    for (const std::string& name : namesIn("/tmp")) {
        // With a start position of 0, rfind can match only at the beginning of the name, which
        // makes this a prefix test.
        if (name.rfind("agent_update.", 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

// Everything one update talks to, made inside the namespace: the stand-in, the stores, the data directory with the
// trusted key and the releases signed with it.
class UpdaterWorld {
public:
    // An AgentUpdater is given none of these objects by the tests, it finds them through
    // process-wide singletons. All of them therefore have to point at this world before the first
    // update().
    UpdaterWorld()
    {
        EXPECT_TRUE(log.ready());
        Paths::instance().setImpl(new palisor::testing::DataDirPaths(dataDir.path()));
        writeConfig(releases.trustLine());
        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(kNow)));
        // The pointer is kept beside the service so that kvText can read what the updater stored
        // and tests can reset a record between attempts.
        Cache::KVService::getInstance().init(kv = new Cache::MemoryStore);
        CredentialStoreService::instance().init(new NoCipher, new Cache::MemoryStore);
        CredentialStoreService::instance().set(CacheKey::AccessToken, "access-token-1");
        ConnectionInfo connection;
        connection.device_id = 7;
        EXPECT_EQ(ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, ProxyInfo{}), 0);
        palisor::testing::connectApiTo(rest);
        rest.setStanding("PATCH", kUpgradingRoute, Rest::json(Json::Value(Json::objectValue)));
        BackupDataManager::getInstance().reset();
        // The callback captures this world, so the destructor has to take it out again before
        // activityLogs is gone.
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

    // Replaces the whole file. A test that writes only a "forbid_update" line thereby drops the
    // trusted key too.
    void writeConfig(const std::string& text) const { writeFile(dataDir / "config.txt", text); }
    std::string archiveRunning(const std::string& script, const std::string& entryName = "install.run") const
    {
        return InstallerReleases::archiveRunning(dataDir.path(), script, entryName);
    }
    // The server expects `build` and offers the archive released and signed as that build.
    void offerSigned(const std::string& build, const std::string& archive)
    {
        // One build goes into both the announcement and the signed manifest, so the two agree. The
        // archive may be any text, such as "unused", where no download is expected.
        InstallerReleases::offer(rest, build, releases.release(archive, build));
    }

    // The result of get is not looked at. A key without a value leaves the text empty, which is
    // what tests compare with to show that a record was cleared.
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
    // True only for an InternalError with the updater's own message. Success and an InternalError
    // with another text give false, and any other exception passes through and fails the test, so
    // a different kind of failure cannot be taken for the expected one.
    bool failsToUpdate()
    {
        try {
            AgentUpdater().update();
        } catch (const Vyre::Agent::InternalError& error) {
            return std::string(error.what()).find("Failed to update agent") != std::string::npos;
        }
        return false;
    }

    // Must stay the first member: the log's initialiser below uses the path, and since members are
    // destroyed in reverse order, the log goes before its directory.
    TempDir dataDir;
    palisor::testing::CapturedLog<Logger> log{dataDir / "update.log", "DEFAULT"};
    Rest rest;
    Cache::MemoryStore* kv = nullptr;
    std::vector<int32_t> activityLogs;
    InstallerReleases releases;
};

// The world ends with the inner function, while the private mounts still stand, so nothing it owns
// outlives the "/tmp" it was used with.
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
        // The running build is 0818, so the two rows cover an equal and a lower expected build.
        // "unused" is no zip archive and could not be installed if it were fetched.
        for (const char* build : {"0818", "0700"}) {
            world.offerSigned(build, "unused");
            EXPECT_NO_THROW(AgentUpdater().update()) << build;
            EXPECT_TRUE(world.log.contains(std::string("Agent version '0818' is new enough. Server expects: ") + build))
                << world.log.text();
        }
        EXPECT_TRUE(world.rest.requestsTo("GET", kDownloadRoute).empty());
        // The updater announces itself before it knows whether there is anything to install, then
        // takes that back. Two attempts give true, false, true, false.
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

TEST(AgentUpdaterTest, SignedInstallerRunsInItsPrivateDirectoryWhichIsThenRemovedAndTheRecordStays)
{
    inPrivateTmp([](UpdaterWorld& world) {
        const std::string facts = world.dataDir / "facts";
        // Of the words in the shell's stat line, the first is the process id and the sixth the
        // session id; they are equal for a session leader. Splitting at spaces works because the
        // script's name holds none. The result goes to the data directory because the attempt's
        // own directory is removed before the test can read it.
        const std::string archive = world.archiveRunning(
            "read -r stat < /proc/$$/stat; set -- $stat; echo \"$(pwd) $(stat -c %a .) $1 $6\" > " + facts + "\n");
        Json::Value info = InstallerReleases::upgradeInfo("0819", world.releases.release(archive, "0819"));
        // The checksum is sent in capitals to show that the updater compares it without regard to
        // case.
        std::string upper = info["data"]["installer"]["checksum"].asString();
        for (char& c : upper) {
            // The cast to unsigned char is needed because toupper is undefined for negative values
            // other than EOF, which a plain char can hold.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        info["data"]["installer"]["checksum"] = upper;
        InstallerReleases::offer(world.rest, info, archive);

        ASSERT_NO_THROW(AgentUpdater().update()) << world.log.text();
        const std::vector<std::string> seen = palisor::testing::splitLines(readFile(facts));
        ASSERT_EQ(seen.size(), 1u) << world.log.text();
        std::istringstream fields(seen[0]);
        std::string cwd, mode, pid, session;
        fields >> cwd >> mode >> pid >> session;
        EXPECT_EQ(cwd.rfind("/tmp/agent_update.", 0), 0u) << cwd;
        EXPECT_EQ(mode, "700");
        EXPECT_EQ(pid, session) << "install.run leads a session of its own";
        EXPECT_TRUE(attemptDirectories().empty()) << "the directory is removed once the installer ran";
        // A successful start leaves everything at "updating": the record with the build that was
        // replaced, the flag, and the server's value, for which no closing false is sent. Compare
        // the failing installer below, which resets all three.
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
        // The release is properly signed, so it gets past verification and the failure comes from
        // the script's exit code alone.
        world.offerSigned("0819", world.archiveRunning("exit 3\n"));
        EXPECT_TRUE(world.failsToUpdate());
        EXPECT_TRUE(world.log.contains("install failed with exit code: 3")) << world.log.text();
        EXPECT_TRUE(world.log.contains("Failed to create install process, path: /tmp/agent_update."));
        // 7016 is the entry for a general failure. A refused signature gives 7149 instead, so the
        // number also tells how far the attempt got.
        EXPECT_EQ(world.activityLogs, (std::vector<int32_t>{7016}));
        EXPECT_EQ(world.kvText(CacheKey::AgentUpdateFailedTime), std::to_string(kNow));
        EXPECT_EQ(world.kvText(CacheKey::AgentUpdateInfo), "");
        EXPECT_FALSE(BackupDataManager::getInstance().isAgentUpdating());
        EXPECT_EQ(world.upgradingSent(), (std::vector<bool>{true, false}));
        EXPECT_TRUE(attemptDirectories().empty());

        // One hour after the first failure no entry is added and the stored time stays at kNow.
        // The 24 hours thus count from the last failure shown, not from the last one that
        // happened.
        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(kNow + 3600)));
        EXPECT_TRUE(world.failsToUpdate());
        EXPECT_EQ(world.activityLogs, (std::vector<int32_t>{7016})) << "one entry per 24 hours";
        EXPECT_EQ(world.kvText(CacheKey::AgentUpdateFailedTime), std::to_string(kNow));

        // 86401 seconds after the first failure is one second past the limit. Had the second
        // failure moved the stored time, only 82801 seconds would have passed and this entry would
        // be missing.
        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(kNow + 86401)));
        EXPECT_TRUE(world.failsToUpdate());
        EXPECT_EQ(world.activityLogs, (std::vector<int32_t>{7016, 7016}));
        EXPECT_EQ(world.kvText(CacheKey::AgentUpdateFailedTime), std::to_string(kNow + 86401));
    });
}

TEST(AgentUpdaterTest, InstallerWithoutAValidlySignedManifestIsNeverUnpacked)
{
    inPrivateTmp([](UpdaterWorld& world) {
        const std::string ran = world.dataDir / "ran";
        const std::string archive = world.archiveRunning("touch " + ran + "\n");
        const InstallerRelease good = world.releases.release(archive, "0819");
        // Signs whatever text it gets, so that a malformed manifest carries a valid signature and
        // has to be refused for its content.
        const auto signedManifest = [&](const std::string& manifest) {
            return InstallerRelease{archive, manifest, world.releases.sign(manifest)};
        };
        // Changes one member of the good manifest and signs the result anew. A null value removes
        // the member; any other value replaces it.
        const auto manifestWith = [&](const char* member, const Json::Value& value) {
            Json::Value manifest = parseJson(good.manifest);
            if (value.isNull()) {
                manifest.removeMember(member);
            } else {
                manifest[member] = value;
            }
            return signedManifest(jsonToString(manifest));
        };
        struct Case {
            const char* name;
            InstallerRelease release;
            std::string config;
        };
        const std::string trusted = world.releases.trustLine();
        // The rows go through the checks in turn: first signatures that do not fit, then validly
        // signed manifests with a missing or mistyped member, last a configuration without a
        // usable key. The number 819 is refused although it equals "0819" in value, since the
        // build has to be text.
        const Case cases[] = {
            {"signature of other bytes", {archive, good.manifest, world.releases.sign(good.manifest + " ")}, trusted},
            {"signature of the archive", {archive, good.manifest, world.releases.sign(archive)}, trusted},
            {"no signature", {archive, good.manifest, ""}, trusted},
            {"signature not base64", {archive, good.manifest, "!!"}, trusted},
            {"no manifest", {archive, "", world.releases.sign("")}, trusted},
            {"manifest not JSON", signedManifest("build_number=0819"), trusted},
            {"manifest without a build number", manifestWith("build_number", Json::Value()), trusted},
            {"build number not decimal", manifestWith("build_number", "08x19"), trusted},
            {"build number as a number", manifestWith("build_number", 819), trusted},
            {"manifest without a platform", manifestWith("platform_type", Json::Value()), trusted},
            {"manifest without a hash", manifestWith("archive_sha256", Json::Value()), trusted},
            {"no trusted key", good, "forbid_update=false\n"},
            {"key not a key", good, std::string(InstallerSignature::kSigningKeySetting) + "=AAAA\n"},
        };
        for (const Case& c : cases) {
            // Without this the first case's failure time would hold back the entries of all later
            // cases for 24 hours, and each case expects exactly one.
            world.kv->set(CacheKey::AgentUpdateFailedTime, "");
            world.activityLogs.clear();
            world.writeConfig(c.config);
            Json::Value info = InstallerReleases::upgradeInfo("0819", c.release);
            for (const char* member : {"manifest", "signature"}) {
                // In the table an empty text stands for an absent member. It is removed here so
                // that the answer lacks it altogether instead of holding an empty string.
                if (info["data"]["installer"][member].asString().empty()) {
                    info["data"]["installer"].removeMember(member);
                }
            }
            InstallerReleases::offer(world.rest, info, archive);
            EXPECT_TRUE(world.failsToUpdate()) << c.name;
            EXPECT_EQ(world.activityLogs, (std::vector<int32_t>{7149})) << c.name;
            EXPECT_FALSE(BackupDataManager::getInstance().isAgentUpdating()) << c.name;
            EXPECT_TRUE(attemptDirectories().empty()) << c.name;
        }
        EXPECT_TRUE(world.log.contains("Installer signature verification failed"));
        // One check after the loop is enough, since every case shares this archive and any single
        // run would have left the file.
        EXPECT_NE(::access(ran.c_str(), F_OK), 0) << "nothing ran";

        // A key in a file that others may write is not trusted.
        world.kv->set(CacheKey::AgentUpdateFailedTime, "");
        // Key and release are both good here, so the file's mode, set after writing, is the only
        // thing left to refuse.
        world.writeConfig(trusted);
        ASSERT_EQ(::chmod((world.dataDir / "config.txt").c_str(), 0666), 0);
        InstallerReleases::offer(world.rest, "0819", good);
        EXPECT_TRUE(world.failsToUpdate());
        EXPECT_TRUE(world.log.contains("is not a root-owned file closed to writers")) << world.log.text();
        EXPECT_NE(::access(ran.c_str(), F_OK), 0);
    });
}

TEST(AgentUpdaterTest, ScriptPlantedInTmpByAnotherUserNeverRuns)
{
    inPrivateTmp([](UpdaterWorld& world) {
        // Two separate marker files tell which script ran: the planted one or the one from the
        // signed archive.
        const std::string planted = world.dataDir / "planted-ran";
        const std::string signedRan = world.dataDir / "signed-ran";
        palisor::testing::runAsUnprivileged([&] {
            for (const char* name : {"/tmp/install.run", "/tmp/README"}) {
                writeFile(name, "#!/bin/sh\ntouch " + planted + "\n");
                // Mode 0777 makes the planted scripts executable, so starting one by mistake would
                // succeed and leave its marker rather than fail unnoticed.
                ASSERT_EQ(::chmod(name, 0777), 0);
            }
        });
        world.offerSigned("0819", world.archiveRunning("touch " + signedRan + "\n"));
        ASSERT_NO_THROW(AgentUpdater().update()) << world.log.text();
        EXPECT_EQ(::access(signedRan.c_str(), F_OK), 0);
        EXPECT_NE(::access(planted.c_str(), F_OK), 0) << "the planted script ran";
        struct stat status {};
        // lstat looks at the entry itself and does not follow a link, so the owner checked is that
        // of the file at this very path.
        ASSERT_EQ(::lstat("/tmp/install.run", &status), 0);
        EXPECT_EQ(status.st_uid, palisor::testing::kUnprivilegedId) << "the planted file is left alone";
    });
}

TEST(AgentUpdaterTest, OnlyTheExactValueTrueForbidsUpdates)
{
    inPrivateTmp([](UpdaterWorld& world) {
        // An older build ends the permitted update below without a download, so the test needs no
        // real archive or key.
        world.offerSigned("0700", "unused");
        world.writeConfig("forbid_update=true\n");
        BackupDataManager::getInstance().setAgentUpdating(false);
        EXPECT_NO_THROW(AgentUpdater().update());
        EXPECT_TRUE(world.log.contains("Forbidden agent update from config file"));
        // The setting is checked before the first "updating" message, so not even that reaches the
        // server.
        EXPECT_TRUE(world.rest.requests().empty()) << "nothing is sent";

        world.writeConfig("forbid_update=TRUE\n");
        EXPECT_NO_THROW(AgentUpdater().update());
        // Exactly one request in the whole test: the forbidden attempt asked nothing and the one
        // with "TRUE" went on to ask for the version.
        EXPECT_EQ(world.rest.requestsTo("GET", kUpgradeInfoRoute).size(), 1u);
    });
}

// A JSON object of whatever answers in the server's place is a failed read, tried again as after a 502 and logged as a
// warning at the first failure of a run; the server's own answer without a build number is a failed update.
TEST(AgentUpdaterTest, ForeignOrUnreadableAnswerOrInstallerNameFailsWithoutDownloading)
{
    inPrivateTmp([](UpdaterWorld& world) {
        world.rest.setStanding("GET", kUpgradeInfoRoute, Rest::json(parseJson(R"({"status": "ok"})")));
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                AgentUpdater().update();
                // Reached only if update() returns normally. An exception of another type is not
                // caught and fails the test too.
                ADD_FAILURE() << "taken as the server's answer";
            } catch (const Vyre::Http::ResponseError& error) {
                EXPECT_TRUE(Vyre::isRetryableError(error)) << error.what();
            }
        }
        const std::string withoutVersion =
            std::string("GET ") + kUpgradeInfoRoute + R"(: HTTP 200 without "data"."version" as an object)";
        EXPECT_EQ(palisor::testing::countOf(world.log.text(), "[WARNIN]"), 1u) << world.log.text();
        EXPECT_TRUE(world.log.contains(withoutVersion)) << world.log.text();
        EXPECT_FALSE(world.log.contains("[ERROR]")) << world.log.text();
        // The closing false is sent even though the attempt ends in an exception, so a failed read
        // does not leave the server showing an update in progress.
        EXPECT_EQ(world.upgradingSent(), (std::vector<bool>{true, false, true, false}));
        EXPECT_FALSE(BackupDataManager::getInstance().isAgentUpdating());

        // This answer has "data"."version" as an object, so it passes the check that refused the
        // one above and fails only when the build number is needed.
        Json::Value noBuild;
        noBuild["data"]["version"]["name"] = "2.1.0";
        world.rest.setStanding("GET", kUpgradeInfoRoute, Rest::json(noBuild));
        EXPECT_TRUE(world.failsToUpdate());
        EXPECT_TRUE(world.log.contains("Exception occurred, type: ")) << world.log.text();
        EXPECT_TRUE(world.log.contains("\"name\" : \"2.1.0\"")) << "the answer's data is logged";
        EXPECT_FALSE(BackupDataManager::getInstance().isAgentUpdating());

        // Joined to a directory, the first two names mean the directory itself, the third its
        // parent, and the last a file outside it. The build 0819 is above the running one, so the
        // attempt gets as far as the name.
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
        // Only the overlay loses the program; the machine's own "/usr/bin" is untouched.
        ASSERT_EQ(::unlink("/usr/bin/unzip"), 0);
        inPrivateTmp([](UpdaterWorld& world) {
            world.offerSigned("0819", world.archiveRunning("exit 0\n"));
            EXPECT_TRUE(world.failsToUpdate());
            // The 2 is ENOENT, "no such file or directory". The error of exec itself is logged, so
            // a missing program can be told from an archive that unzip rejected.
            EXPECT_TRUE(world.log.contains("Failed to execl unzip(2)")) << world.log.text();
            EXPECT_EQ(world.activityLogs, (std::vector<int32_t>{7016}));
            EXPECT_TRUE(attemptDirectories().empty());
        });
    });
}

TEST(AgentUpdaterTest, ArchiveWithoutInstallScriptFailsWithTheErrnoOfExec)
{
    inPrivateTmp([](UpdaterWorld& world) {
        // The script is packed under the name "README", so download, signature and unzip all
        // succeed and only the start of "install.run" fails.
        world.offerSigned("0819", world.archiveRunning("exit 0\n", "README"));
        EXPECT_TRUE(world.failsToUpdate());
        EXPECT_TRUE(world.log.contains("Failed to execl install script(2)")) << world.log.text();
        // 127 is the exit code by which shells report a command that was not found. Here it means
        // that exec failed, not that a script returned it.
        EXPECT_TRUE(world.log.contains("install failed with exit code: 127"));
        EXPECT_EQ(world.activityLogs, (std::vector<int32_t>{7016}));
        EXPECT_TRUE(attemptDirectories().empty());
    });
}

// Appends its name to a shared list when it is destroyed.
class Farewell {
public:
    // The list is shared because the destructor still writes to it after the updater is gone, when
    // the test is about to read it.
    Farewell(std::shared_ptr<std::vector<std::string>> gone, std::string name)
        : _gone(std::move(gone)), _name(std::move(name))
    {}
    ~Farewell() { _gone->push_back(_name); }

private:
    std::shared_ptr<std::vector<std::string>> _gone;
    std::string _name;
};

// Its only state is the Farewell, so destroying the receiver adds "receiver" to the list.
class FarewellReceiver : public AgentUpdateCallbacks::Receiver {
public:
    explicit FarewellReceiver(std::shared_ptr<std::vector<std::string>> gone) : _farewell(std::move(gone), "receiver")
    {}

private:
    Farewell _farewell;
};

TEST(AgentUpdaterTest, CallbacksHearTheAttemptAndOutliveTheirReceiver)
{
    inPrivateTmp([](UpdaterWorld& world) {
        const auto gone = std::make_shared<std::vector<std::string>>();
        // These two stand outside the inner block because the callbacks hold references to them
        // for as long as the updater lives.
        std::vector<bool> updating;
        std::vector<int> shown;
        {
            AgentUpdateCallbacks callbacks;
            // The Farewell is held through a shared pointer so that copies of the callback share
            // one, and its name is added once, when the last copy goes. Held by value, each copy
            // would add the name.
            callbacks.updatingChanged = [farewell = std::make_shared<Farewell>(gone, "updatingChanged"),
                                         &updating](bool value) { updating.push_back(value); };
            callbacks.failureShown = [farewell = std::make_shared<Farewell>(gone, "failureShown"), &shown](int kind) {
                shown.push_back(kind);
            };
            callbacks.receiver = std::make_unique<FarewellReceiver>(gone);
            // The callbacks move into the updater, so they and the receiver live exactly as long
            // as it does.
            AgentUpdater updater(std::move(callbacks));
            world.offerSigned("0819", world.archiveRunning("exit 3\n"));
            EXPECT_THROW(updater.update(), Vyre::Agent::InternalError);
            EXPECT_EQ(updating, (std::vector<bool>{true, false}));
            EXPECT_EQ(shown, (std::vector<int>{AgentUpdater::kFailureGeneral}));
            EXPECT_EQ(world.activityLogs, (std::vector<int32_t>{7016}));
            // After the failed attempt nothing has been released yet: the updater keeps its
            // callbacks until it is destroyed itself.
            EXPECT_TRUE(gone->empty());
        }
        // The end of the block destroyed the updater. Only the receiver's place is checked, as the
        // order of the two callbacks does not matter.
        ASSERT_EQ(gone->size(), 3u);
        EXPECT_EQ(gone->front(), "receiver") << "the receiver goes before the callbacks";
    });
}

// Calls recordUpdateFailure directly on the fixture's stores, so no server, archive or mount
// namespace is needed.
class RecordUpdateFailureTest : public palisor::testing::ControlFixture {};

TEST_F(RecordUpdateFailureTest, StoredTimeDecidesWhetherTheFailureIsShown)
{
    struct Case {
        std::string stored;
        bool recorded;
    };
    // An empty or unreadable time counts as no earlier failure. The limit is strict: at exactly
    // 86400 seconds the failure is still held back, at 86401 it is shown.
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
        // A failure that is held back must leave the stored text as it was. The recorded rows need
        // the fixture's clock to stand at the same kNow.
        EXPECT_EQ(kvText(CacheKey::AgentUpdateFailedTime), c.recorded ? std::to_string(kNow) : c.stored) << c.stored;
    }
    EXPECT_TRUE(capturedLog.contains("Exception when parse last failed time: not a number, error: ")) << log();

    kv->set(CacheKey::AgentUpdateFailedTime, "");
    // The empty value is stored before the key is made to fail, so the 24-hour limit cannot be
    // what holds the entry back. The entry depends on the time being stored first: otherwise a
    // store that cannot be written would show the failure at every attempt.
    kv->failingKeys.insert(CacheKey::AgentUpdateFailedTime);
    activityLogs.clear();
    AgentUpdater().recordUpdateFailure(AgentUpdater::kFailureSignature);
    EXPECT_TRUE(activityLogs.empty()) << "no entry without a stored time";
    EXPECT_TRUE(capturedLog.contains("Cache::KVService set failed key: agent_update_failed_time value:"));
}

} // namespace
