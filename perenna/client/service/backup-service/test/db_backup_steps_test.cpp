// The database steps of a backup over snapshot records, plans and events made in the test, with the credentials from
// the management stand-in and real ora-bridge children for fake Oracle homes.
#include "db-backup/db-backup.h"

#include "support/oracle_service_host.h"
#include "support/recorded_events.h"
#include "support/two_volume_snapshot.h"

#include "api_service_fixture.h"
#include "platform/linux/paths-impl.h"
#include "records/backup_restore_event.h"
#include "records/snapshot_info.h"

#include "orvik/logger.h"

#include <agent-backup-utils/utils/log.h>

#include <palisor/testing/captured_log.h>
#include <palisor/testing/file_io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using oracle_service_test::FakeOracleHome;
using oracle_service_test::takeRecordedEventIds;
using oracle_service_test::writeOracleInventory;
using Ids = std::vector<int>;
using StandIn = palisor::testing::LoopbackManagementRest;

constexpr const char* kPassword = "S3cret-Word";
constexpr const char* kDataDir = "/tmp/agent-data";

// The service's data directory inside the test's /tmp.
class TestPaths : public PathsImpl {
public:
    std::string getDataDir() const override { return kDataDir; }
};

Json::Value oracleCredential()
{
    Json::Value credential;
    credential["oracle_login_info"]["user"] = "system";
    credential["oracle_login_info"]["password"] = kPassword;
    credential["mssql_login_info"] = Json::objectValue;
    return credential;
}

// The API service of the process over the management stand-in, answering the credential call with `answer`. It is
// started inside the test's forked host: a stand-in thread that runs while a test process forks could leave the child
// waiting on a lock that thread held.
class ManagementStandIn : public ApiServiceTest {
public:
    explicit ManagementStandIn(const StandIn::Answer& answer)
    {
        SetUp();
        rest.setStanding("GET", "/agent-api/v1/agent/get-db-credential", answer);
    }
    ~ManagementStandIn() override { TearDown(); }

private:
    void TestBody() override {}
};

// Runs `body` on the Oracle host with the service's data directory, the stand-in and the logs captured; no log may
// hold the password.
void onHost(const std::function<void()>& body, const std::vector<std::string>& volumes = {},
            const StandIn::Answer& credential = StandIn::json(oracleCredential()))
{
    oracle_service_test::onOracleServiceHost(
        [&] {
            fs::create_directories(std::string(kDataDir) + "/log");
            Paths::instance().setImpl(new TestPaths);
            palisor::testing::CapturedLog<agentbackuputils::Logger> oracleLog;
            palisor::testing::CapturedLog<Logger> serviceLog;
            {
                const ManagementStandIn management(credential);
                takeRecordedEventIds();
                body();
            }
            Paths::instance().setImpl(nullptr);
            for (const std::string& text :
                 {oracleLog.text(), serviceLog.text(),
                  palisor::testing::readFile(std::string(kDataDir) + "/log/db-proxy_log.txt")}) {
                EXPECT_EQ(text.find(kPassword), std::string::npos) << "the password reached a log";
            }
        },
        volumes);
}

void withSecretPassword(Json::Value& state)
{
    state["accounts"]["system"] = kPassword;
}

bool inBackupMode(const FakeOracleHome& home, const std::string& sid)
{
    const Json::Value state = home.state(sid);
    return std::any_of(state["data_files"].begin(), state["data_files"].end(),
                       [](const Json::Value& file) { return file["backup"].asString() == "ACTIVE"; });
}

bool ran(const FakeOracleHome& home, const std::string& sid, const std::string& prefix)
{
    const Json::Value state = home.state(sid);
    return std::any_of(state["executed"].begin(), state["executed"].end(),
                       [&](const Json::Value& text) { return text.asString().rfind(prefix, 0) == 0; });
}

BackupRestoreEvent backupOfPlan(int oracleLogSettings)
{
    BackupRestoreEvent event = oracle_service_test::runningBackup();
    event.plan.oracle_log_settings = oracleLogSettings;
    return event;
}

TEST(DatabaseSteps, WithoutOracleTheStepsRecordThatNothingWasFound)
{
    onHost([] {
        fs::remove("/etc/oratab");
        BackupRestoreEvent event = backupOfPlan(1);
        SnapshotInfo snapshot;
        EXPECT_EQ(DBBackup::beginDatabaseBackup(event, snapshot, true), DBBackup::Step::Done);
        EXPECT_EQ(takeRecordedEventIds(), (Ids{7128, 7127}));
        EXPECT_TRUE(snapshot.oracle_info.isNull());
        EXPECT_TRUE(snapshot.oracle_meta.isNull());
        EXPECT_FALSE(DBBackup::isDatabasePartialOrFailed());
        EXPECT_EQ(DBBackup::endDatabaseBackup(event, snapshot, true), DBBackup::Step::Done);
        EXPECT_EQ(DBBackup::truncateDatabaseLogs(event, snapshot, true), DBBackup::Step::Done);
        EXPECT_TRUE(takeRecordedEventIds().empty());
        EXPECT_TRUE(oracle_service_test::runningProxies().empty());
    });
}

TEST(DatabaseSteps, ABeginThatFailsForOneInstanceStillEndsBackupModeForBoth)
{
    onHost([] {
        const FakeOracleHome home("db19");
        home.addInstance("ORCLA", withSecretPassword);
        // The second instance fails after it went into backup mode: its 20th statement, the log switch after
        // ALTER DATABASE BEGIN BACKUP, is refused.
        home.addInstance("ORCLB", [](Json::Value& state) {
            withSecretPassword(state);
            state["fail_statement"]["number"] = 20;
            state["fail_statement"]["ora"] = 600;
        });
        writeOracleInventory({{"ORCLA", home.path()}, {"ORCLB", home.path()}});
        BackupRestoreEvent event = backupOfPlan(1);
        SnapshotInfo snapshot;

        EXPECT_EQ(DBBackup::beginDatabaseBackup(event, snapshot, true), DBBackup::Step::Failed);
        EXPECT_EQ(takeRecordedEventIds(), (Ids{7128, 7123, 7107}));
        EXPECT_TRUE(DBBackup::isDatabasePartialOrFailed());
        ASSERT_TRUE(ran(home, "ORCLB", "ALTER DATABASE BEGIN BACKUP"));
        ASSERT_TRUE(inBackupMode(home, "ORCLA"));
        ASSERT_TRUE(inBackupMode(home, "ORCLB"));
        ASSERT_EQ(snapshot.oracle_info["dbs"][0]["instances"].size(), 2u);
        EXPECT_EQ(snapshot.oracle_meta["instance_metas"].size(), 2u);

        EXPECT_EQ(DBBackup::endDatabaseBackup(event, snapshot, true), DBBackup::Step::Done);
        EXPECT_FALSE(inBackupMode(home, "ORCLA"));
        EXPECT_FALSE(inBackupMode(home, "ORCLB"));
        EXPECT_TRUE(DBBackup::isDatabasePartialOrFailed()) << "the status stays failed";

        // A failed backup deletes no logs.
        EXPECT_EQ(DBBackup::truncateDatabaseLogs(event, snapshot, true), DBBackup::Step::Done);
        EXPECT_TRUE(takeRecordedEventIds().empty());
        EXPECT_TRUE(oracle_service_test::runningProxies().empty());
    });
}

TEST(DatabaseSteps, TruncationDeletesOnlyTheArchivedLogsTheBackupHolds)
{
    onHost(
        [] {
            const FakeOracleHome home("db19");
            for (const auto& [sid, volume] :
                 {std::pair<const char*, const char*>{"SAFE", "/tmp/vol-a"}, {"OUTSIDE", "/tmp/vol-b"}}) {
                const std::string dest = std::string(volume) + "/" + sid;
                fs::create_directories(dest);
                home.addInstance(sid, [&](Json::Value& state) {
                    withSecretPassword(state);
                    state["archive_dest"] = dest;
                });
            }
            writeOracleInventory({{"SAFE", home.path()}, {"OUTSIDE", home.path()}});
            BackupRestoreEvent event = backupOfPlan(1);
            SnapshotInfo snapshot = oracle_service_test::twoVolumeSnapshot();

            ASSERT_EQ(DBBackup::beginDatabaseBackup(event, snapshot, true), DBBackup::Step::Done);
            ASSERT_EQ(DBBackup::endDatabaseBackup(event, snapshot, true), DBBackup::Step::Done);
            EXPECT_EQ(takeRecordedEventIds(), (Ids{7128, 7123}));
            for (const Json::Value& instance : snapshot.oracle_info["dbs"][0]["instances"]) {
                ASSERT_FALSE(instance["backup_info"]["archive_infos"].empty()) << instance["sid"].asString();
            }

            EXPECT_EQ(DBBackup::truncateDatabaseLogs(event, snapshot, true), DBBackup::Step::Failed);
            const auto events = oracle_service_test::takeRecordedEvents();
            Ids ids;
            for (const auto& recorded : events) {
                ids.push_back(recorded.id);
            }
            EXPECT_EQ(ids, (Ids{7125, 7119, 7126}));
            ASSERT_EQ(events.size(), 3u);
            EXPECT_EQ(events[1].body["dbid"], "OUTSIDE");
            EXPECT_EQ(events[1].body["error_code"], 100052);
            EXPECT_EQ(events[2].body["dbid"], "SAFE");
            EXPECT_EQ(events[2].body["database_type"], "Oracle Server");
            EXPECT_TRUE(ran(home, "SAFE", "BEGIN\nDBMS_BACKUP_RESTORE.DELETEARCHIVEDLOG"));
            EXPECT_FALSE(ran(home, "OUTSIDE", "BEGIN\nDBMS_BACKUP_RESTORE.DELETEARCHIVEDLOG"));
        },
        {"/tmp/vol-a", "/tmp/vol-b"});
}

TEST(DatabaseSteps, WithoutTheLogSettingNothingIsTruncated)
{
    onHost([] {
        const FakeOracleHome home("db19");
        home.addInstance("ORCL", withSecretPassword);
        writeOracleInventory({{"ORCL", home.path()}});
        BackupRestoreEvent event = backupOfPlan(0);
        SnapshotInfo snapshot;
        ASSERT_EQ(DBBackup::beginDatabaseBackup(event, snapshot, false), DBBackup::Step::Done);
        EXPECT_FALSE(DBBackup::shouldCheckVSSForMSSQL()) << "Oracle came back whole, and nothing finds SQL Server";
        ASSERT_EQ(DBBackup::endDatabaseBackup(event, snapshot, false), DBBackup::Step::Done);
        takeRecordedEventIds();
        EXPECT_EQ(DBBackup::truncateDatabaseLogs(event, snapshot, false), DBBackup::Step::Done);
        EXPECT_TRUE(takeRecordedEventIds().empty());
    });
}

// A failed credential call, and a 2xx answer in the server's place without "oracle_login_info", stop the step: no
// Oracle session with an empty account.
TEST(DatabaseSteps, ACredentialCallThatFailsOrAnswersWithoutTheLoginStopsTheStep)
{
    Json::Value foreign;
    foreign["status"] = "ok";
    for (const StandIn::Answer& credential : {StandIn::json(Json::Value(), 500), StandIn::json(foreign)}) {
        SCOPED_TRACE(credential.body);
        onHost(
            [] {
                BackupRestoreEvent event = backupOfPlan(1);
                SnapshotInfo snapshot;
                EXPECT_EQ(DBBackup::beginDatabaseBackup(event, snapshot, true), DBBackup::Step::Failed);
                EXPECT_FALSE(DBBackup::isDatabasePartialOrFailed());
                EXPECT_EQ(DBBackup::endDatabaseBackup(event, snapshot, true), DBBackup::Step::Failed);
                EXPECT_TRUE(takeRecordedEventIds().empty());
            },
            {}, credential);
    }
}

} // namespace
