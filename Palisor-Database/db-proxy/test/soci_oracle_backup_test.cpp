#include "support/captured_log.h"
#include "support/fake_instance.h"

#include "soci-oracle.h"
#include <db-proxy/oracle-command.h>
#include <db-proxy/oracle/oracle-error.h>

#include <palisor/testing/expect_error.h>
#include <palisor/testing/file_io.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using dbproxy::OracleSoci;
using oracleclient::OracleError;
using palisor::testing::messageOf;

ipc::AuthInfo osAuth()
{
    ipc::AuthInfo auth;
    auth.set_type(ipc::OS_AUTH);
    return auth;
}

std::vector<uint64_t> recids(const OracleSoci::Repeated<oracle::ArchiveInfo>& infos)
{
    std::vector<uint64_t> ids;
    for (const auto& info : infos) {
        ids.push_back(info.rec_id());
    }
    return ids;
}

class OracleSociBackupTest : public ::testing::Test {
protected:
    // Archives the current redo `count` times, each a new archived log with the next record id.
    void archive(int count)
    {
        for (int i = 0; i < count; ++i) {
            db.archiveLogCurrent();
        }
    }

    FakeInstance instance{"OPEN"};
    KSTUtils::abort_t abort = 0;
    OracleSoci db{osAuth(), abort, true};
};

TEST_F(OracleSociBackupTest, BackupModeBeginsAndEndsAndEndingWithoutItIsOra1142)
{
    EXPECT_FALSE(db.isBackupMode());
    EXPECT_EQ(db.getDBID(), 1623456789u);
    db.beginBackup();
    {
        CapturedLog log;
        EXPECT_TRUE(db.isBackupMode());
        size_t warnings = 0;
        for (const auto& line : log.lines()) {
            warnings += line.find("oracle in backup mode") != std::string::npos;
        }
        EXPECT_EQ(warnings, 2u) << log.text();
    }
    const auto checkpoint = db.getMinCheckpointChange();
    EXPECT_EQ(checkpoint.first, 2100000u);
    EXPECT_EQ(checkpoint.second, "2026-12-18:09:00:00");

    db.endBackup();
    EXPECT_FALSE(db.isBackupMode());
    try {
        db.endBackup();
        FAIL() << "ended a backup that was not running";
    } catch (const OracleError& error) {
        EXPECT_EQ(error.oraNumber(), 1142);
    }
}

TEST_F(OracleSociBackupTest, NoFuzzyFileLeavesNoCheckpointToRead)
{
    EXPECT_THROW(db.getMinCheckpointChange(), agentbackuputils::exception::InternalError);
}

TEST_F(OracleSociBackupTest, ArchivedLogHoldingTheOldestCheckpoint)
{
    db.beginBackup();
    EXPECT_EQ(db.getMinRecidAndStamp(), (std::pair<uint64_t, uint64_t>{0, 0}));
    archive(2);
    const auto logs = db.getArchiveLogInfo(0, true);
    ASSERT_EQ(logs.size(), 2);
    EXPECT_EQ(db.getMinRecidAndStamp(), (std::pair<uint64_t, uint64_t>{logs[0].rec_id(), logs[0].stamp()}));
}

TEST_F(OracleSociBackupTest, ArchivedLogsAboveOrUpToARecordId)
{
    archive(5);
    EXPECT_EQ(recids(db.getArchiveLogInfo(0, true)), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(recids(db.getArchiveLogInfo(3, true)), (std::vector<uint64_t>{4, 5}));
    EXPECT_EQ(recids(db.getArchiveLogInfo(3, false)), (std::vector<uint64_t>{1, 2, 3}));

    const auto first = db.getArchiveLogInfo(0, true)[0];
    EXPECT_TRUE(std::filesystem::is_regular_file(first.name())) << first.name();
    EXPECT_EQ(first.sequence(), 1u);
    EXPECT_EQ(first.thread(), 1u);
    EXPECT_EQ(first.block_size(), 512u);
    EXPECT_EQ(first.size(), 512u * 8u);
    EXPECT_EQ(first.first_change(), 2100000u);
    EXPECT_EQ(first.next_change(), 2100100u);
    EXPECT_EQ(first.first_time().size(), std::string("yyyy-mm-dd:hh:mi:ss").size());

    // Standby copies and records whose file is gone are never listed.
    instance.update([](Json::Value& state) {
        state["archived_logs"][1]["standby_dest"] = "YES";
        state["archived_logs"][2]["name"] = Json::nullValue;
    });
    EXPECT_EQ(recids(db.getArchiveLogInfo(0, true)), (std::vector<uint64_t>{1, 4, 5}));
    EXPECT_EQ(recids(db.getArchiveLogInfo(4, false)), (std::vector<uint64_t>{1, 4}));
}

TEST_F(OracleSociBackupTest, BackupLogReportsTheLogsAddedSinceTheLastKnownOne)
{
    instance.update([](Json::Value& state) { state["full_online_logs"] = 2; });
    oracle::Instance database;
    database.set_log_mode(oracle::LogMode::ARCHIVELOG);
    database.set_version("kept");
    db.backupLog(database);
    EXPECT_EQ(recids(database.backup_info().archive_infos()), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(recids(database.backup_info().archive_infos()), recids(db.getArchiveLogInfo(0, true)));

    // No full log to archive: that error is only logged, the current one is still archived.
    CapturedLog log;
    db.backupLog(database);
    EXPECT_EQ(recids(database.backup_info().archive_infos()), (std::vector<uint64_t>{4}));
    EXPECT_EQ(database.version(), "kept");
    EXPECT_TRUE(log.contains("ALTER SYSTEM ARCHIVE LOG ALL error: what: [ORA-00271")) << log.text();
}

TEST_F(OracleSociBackupTest, BackupLogRefusesNoarchivelogAndRunsNothing)
{
    oracle::Instance database;
    database.set_log_mode(oracle::LogMode::NOARCHIVELOG);
    const size_t before = instance.executed().size();
    CapturedLog log;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { db.backupLog(database); }), "backup log in NOARCHIVELOG mode");
    EXPECT_EQ(instance.executed().size(), before);
    EXPECT_TRUE(log.contains("NOARCHIVELOG can not backup log")) << log.text();
}

TEST_F(OracleSociBackupTest, DeletingArchivedLogsRemovesTheirFilesAndNames)
{
    archive(3);
    const std::string quoted = instance.dataDir() + "/it's.arc";
    palisor::testing::writeFile(quoted, "redo");
    instance.update([&](Json::Value& state) { state["archived_logs"][1]["name"] = quoted; });
    auto logs = db.getArchiveLogInfo(2, false);
    const std::string other = logs[0].name();
    logs.Add(); // an entry without a name is skipped

    CapturedLog log;
    db.deleteArchivedLog(logs);
    EXPECT_FALSE(std::filesystem::exists(quoted));
    EXPECT_FALSE(std::filesystem::exists(other));
    EXPECT_EQ(recids(db.getArchiveLogInfo(0, true)), (std::vector<uint64_t>{3}));
    EXPECT_TRUE(instance.read()["archived_logs"][1]["name"].isNull());
    EXPECT_TRUE(log.contains("[DELETE ARCHIVED LOG]: {")) << log.text();
    EXPECT_TRUE(log.contains("DBMS_BACKUP_RESTORE.DELETEARCHIVEDLOG('2','1100000002','" + instance.dataDir() +
                             "/it''s.arc','1','2',"))
        << log.text();
}

TEST_F(OracleSociBackupTest, TheFirstFailedDeletionStopsTheRest)
{
    archive(3);
    auto logs = db.getArchiveLogInfo(0, true);
    logs[1].set_stamp(7); // names no record Oracle holds
    EXPECT_THROW(db.deleteArchivedLog(logs), OracleError);
    EXPECT_EQ(recids(db.getArchiveLogInfo(0, true)), (std::vector<uint64_t>{2, 3}));
    EXPECT_TRUE(std::filesystem::exists(logs[2].name()));
}

} // namespace
