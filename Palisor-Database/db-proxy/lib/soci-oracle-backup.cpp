#include "soci-oracle.h"

#include "oracle/rows.h"

#include "sql-arguments.h"
#include <db-proxy/oracle-command.h>

#include <kst-utils/json-utils.h>

#include <agent-backup-utils/utils/log.h>

#include <stdexcept>

namespace dbproxy {

using oracleclient::Rows;

bool OracleSoci::isBackupMode()
{
    bool active = false;
    m_runner.ExecuteSqlCB(oraclecommand::BACKUP_STATUS, [&](const Rows& result) {
        for (const auto& row : result.rows) {
            if (rows::text(row, 1) == "ACTIVE") {
                AB_LOG_WARNING("default_component", "oracle in backup mode");
                active = true;
            }
        }
    });
    return active;
}

void OracleSoci::beginBackup()
{
    m_runner.ExecuteSql(oraclecommand::BEGIN_BACKUP);
}

void OracleSoci::endBackup()
{
    m_runner.ExecuteSql(oraclecommand::END_BACKUP);
}

std::uint64_t OracleSoci::getDBID()
{
    std::uint64_t dbid = 0;
    m_runner.ExecuteSql(oraclecommand::DBID, into(dbid));
    return dbid;
}

std::pair<std::uint64_t, std::string> OracleSoci::getMinCheckpointChange()
{
    std::uint64_t change = 0;
    std::string time;
    m_runner.ExecuteSql(oraclecommand::MIN_CHECKPOINT_CHANGE, into(change), into(time));
    return {change, time};
}

std::pair<std::uint64_t, std::uint64_t> OracleSoci::getMinRecidAndStamp()
{
    // No archived log holding the checkpoint yet: (0, 0), which names no log.
    std::pair<std::uint64_t, std::uint64_t> found{0, 0};
    m_runner.ExecuteSqlCB(oraclecommand::MIN_REC_ID_AND_STAMP, [&](const Rows& result) {
        if (!result.rows.empty()) {
            found = {rows::number(result.rows.front(), 1), rows::number(result.rows.front(), 2)};
        }
    });
    return found;
}

void OracleSoci::archiveLogAll()
{
    try {
        m_runner.ExecuteSql(oraclecommand::ARCHIVE_LOG_ALL);
    } catch (const std::exception& error) {
        AB_LOG_ERR("default_component", "ALTER SYSTEM ARCHIVE LOG ALL error: what: [%s]", error.what());
    }
}

void OracleSoci::archiveLogCurrent()
{
    m_runner.ExecuteSql(oraclecommand::ARCHIVE_LOG_CURRENT);
}

OracleSoci::Repeated<oracle::ArchiveInfo> OracleSoci::getArchiveLogInfo(std::uint64_t rec_id, bool gt)
{
    Repeated<oracle::ArchiveInfo> infos;
    const auto read = [&](const Rows& result) {
        for (const auto& row : result.rows) {
            // A record whose file is gone (deleted) has no name and is never listed again.
            if (row.size() >= 5 && !row[4]) {
                continue;
            }
            auto* info = infos.Add();
            info->set_first_change(rows::number(row, 1));
            info->set_first_time(rows::text(row, 2));
            info->set_next_change(rows::number(row, 3));
            info->set_next_time(rows::text(row, 4));
            info->set_name(rows::text(row, 5));
            info->set_sequence(rows::number(row, 6));
            info->set_rec_id(rows::number(row, 7));
            info->set_stamp(rows::number(row, 8));
            info->set_resetlogs_change(rows::number(row, 9));
            info->set_block_size(rows::number(row, 10));
            info->set_thread(rows::number(row, 11));
            info->set_size(rows::number(row, 12));
        }
    };
    m_runner.ExecuteSqlCB(gt ? oraclecommand::ARCHIVE_LOG_GT_REC_ID : oraclecommand::ARCHIVE_LOG_LE_REC_ID, read,
                          use(rec_id, "recid"));
    return infos;
}

void OracleSoci::backupLog(oracle::Instance& instance)
{
    if (instance.log_mode() == oracle::LogMode::NOARCHIVELOG) {
        AB_LOG_ERR("default_component", "NOARCHIVELOG can not backup log");
        throw std::runtime_error("backup log in NOARCHIVELOG mode");
    }
    const auto& known = instance.backup_info().archive_infos();
    const std::uint64_t last = known.empty() ? 0 : known.rbegin()->rec_id();
    archiveLogAll();
    archiveLogCurrent();
    *instance.mutable_backup_info()->mutable_archive_infos() = getArchiveLogInfo(last, true);
}

void OracleSoci::deleteArchivedLog(const Repeated<oracle::ArchiveInfo>& infos)
{
    for (const auto& info : infos) {
        if (info.name().empty()) {
            continue;
        }
        AB_LOG_WARNING("default_component", "[DELETE ARCHIVED LOG]: %s",
                       KSTUtils::JsonUtils::protobufToJson(info).toStyledString().c_str());
        m_runner.ExecuteReplaceSql(oraclecommand::replace::DELETE_ARCHIVE_LOG, info.rec_id(), info.stamp(),
                                   sqlarguments::literal(info.name()).c_str(), info.thread(), info.sequence(),
                                   info.resetlogs_change(), info.first_change(), info.block_size());
    }
}

} // namespace dbproxy
