#include "soci-oracle.h"

#include "oracle/rows.h"

#include "fresh-tmp-file.h"
#include "owner-scratch-dir.h"
#include "sql-arguments.h"
#include <db-proxy/oracle-command.h>
#include <db-proxy/oracle/oracle-oci.h>

#include <kst-utils/proto-utils.h>

#include <agent-backup-utils/utils/log.h>

#include <unistd.h>

namespace dbproxy {

using oracleclient::Rows;
namespace replace = oraclecommand::replace;

void OracleSoci::shutdownImmediate()
{
    oracleoci::shutdownOracle(m_runner.get_backend(), oracleoci::kShutdownImmediate);
    try {
        const oracle::Status_Enum status = getStatus();
        if (status == oracle::Status::OPEN || status == oracle::Status::OPEN_MIGRATE) {
            m_runner.ExecuteSql(oraclecommand::CLOSE_NORMAL);
            m_runner.ExecuteSql(oraclecommand::DISMOUNT);
        } else if (status == oracle::Status::MOUNTED) {
            m_runner.ExecuteSql(oraclecommand::DISMOUNT);
        }
    } catch (const std::exception& error) {
        AB_LOG_ERR("default_component", "shutdown database encounter failed: [%s]", error.what());
    }
    oracleoci::shutdownOracle(m_runner.get_backend(), oracleoci::kShutdownFinal);
}

void OracleSoci::shutdownAbort()
{
    connect("prelim");
    oracleoci::shutdownOracle(m_runner.get_backend(), oracleoci::kShutdownAbort);
}

void OracleSoci::startupNomount(std::string pfile_path)
{
    connect("prelim");
    oracleoci::startupOracle(m_runner.get_backend(), 0, std::move(pfile_path));
    connect("sysdba");
}

void OracleSoci::alterMount()
{
    m_runner.ExecuteSql(oraclecommand::MOUNT);
}

void OracleSoci::alterOpen()
{
    m_runner.ExecuteSql(oraclecommand::OPEN);
}

void OracleSoci::openResetlogs()
{
    m_runner.ExecuteReplaceSql(oraclecommand::OPEN_RESETLOGS);
}

void OracleSoci::RestrictedSession()
{
    m_runner.ExecuteReplaceSql(oraclecommand::RESTRICTED_SESSION);
}

void OracleSoci::recover()
{
    m_runner.ExecuteSql(oraclecommand::RECOVER);
}

void OracleSoci::PITRecoverStart()
{
    m_runner.ExecuteSql(oraclecommand::PIT_RECOVER);
}

void OracleSoci::PITRecoverTimeStart(const std::string& time)
{
    m_runner.ExecuteReplaceSql(replace::PIT_RECOVER_TIME, sqlarguments::literal(time).c_str());
}

void OracleSoci::PITRecoverEnd()
{
    m_runner.ExecuteSql(oraclecommand::RECOVER_CACNEL);
}

void OracleSoci::appendArchiveLog(const std::string& name)
{
    m_runner.ExecuteReplaceSql(replace::RECOVER_LOG, sqlarguments::literal(name).c_str());
}

void OracleSoci::SPFileToPFile(const std::string& path)
{
    // Oracle writes the fixed name as the instance owner and would follow whatever stands there: the name is ours,
    // handed to that owner, before it writes.
    createFreshTmpFile(kRestorePfilePath, instanceOwner());
    try {
        m_runner.ExecuteReplaceSql(replace::SPFILE_TO_PFILE, sqlarguments::literal(kRestorePfilePath).c_str(),
                                   sqlarguments::literal(path).c_str());
    } catch (...) {
        ::unlink(kRestorePfilePath);
        throw;
    }
}

void OracleSoci::PFileToSPFile(const std::string& path)
{
    m_runner.ExecuteReplaceSql(replace::PFILE_TO_SPFILE, sqlarguments::literal(path).c_str());
}

void OracleSoci::renameFile(const std::string& old_path, const std::string& new_path)
{
    m_runner.ExecuteReplaceSql(replace::RENAME_FILE, sqlarguments::literal(old_path).c_str(),
                               sqlarguments::literal(new_path).c_str());
}

void OracleSoci::setControlfile(const std::vector<std::string>& control_files)
{
    m_runner.ExecuteReplaceSql(replace::SET_CONTROLFILE, sqlarguments::pathList(control_files).c_str());
}

OracleSoci::Repeated<oracle::RedoGroup> OracleSoci::getRedoGroup()
{
    Repeated<oracle::RedoGroup> groups;
    m_runner.ExecuteSqlCB(oraclecommand::REDO_GROUP, [&](const Rows& result) {
        for (const auto& row : result.rows) {
            auto* group = groups.Add();
            group->set_group(rows::number(row, 1));
            group->set_size(rows::number(row, 2));
            group->set_status(KSTUtils::protoUtils::StringToEnum<oracle::RedoStatus_Enum>(rows::text(row, 3)));
            group->set_files(rows::text(row, 4));
        }
    });
    return groups;
}

std::vector<std::string> OracleSoci::getRedoByGroup(int group)
{
    std::vector<std::string> members;
    m_runner.ExecuteSqlCB(
        oraclecommand::REDO_LOG_BY_GROUP,
        [&](const Rows& result) {
            for (const auto& row : result.rows) {
                members.push_back(rows::text(row, 1));
            }
        },
        use(group, "id"));
    return members;
}

void OracleSoci::dropRedoGroup(std::uint64_t group_number)
{
    m_runner.ExecuteReplaceSql(replace::DROP_REDO, group_number);
}

void OracleSoci::addRedoGroup(std::uint64_t group_number, std::uint64_t size,
                              const std::vector<std::string>& file_paths)
{
    if (file_paths.empty()) {
        m_runner.ExecuteReplaceSql(replace::ADD_REDO, group_number, size);
    } else {
        m_runner.ExecuteReplaceSql(replace::ADD_REDO_WITH_PATH, group_number,
                                   sqlarguments::pathList(file_paths).c_str(), size);
    }
}

void OracleSoci::switchRedo()
{
    m_runner.ExecuteSql(oraclecommand::SWITCH_REDO);
}

void OracleSoci::checkpoint()
{
    m_runner.ExecuteSql(oraclecommand::CHECKPOINT);
}

void OracleSoci::openAllPDBs()
{
    m_runner.ExecuteSql(oraclecommand::OPEN_ALL_PDBS);
}

void OracleSoci::adjustPDB(const std::string& name, const std::string& open_mode)
{
    m_runner.ExecuteReplaceSql(
        replace::ALTER_PDB, sqlarguments::quotedIdentifier(name).c_str(),
        sqlarguments::keyword(open_mode, {"MOUNTED", "READ WRITE", "READ ONLY", "MIGRATE"}).c_str());
}

void OracleSoci::alterSession(const std::string& name)
{
    m_runner.ExecuteReplaceSql(replace::ALTER_SESSION, sqlarguments::identifier(name).c_str());
}

bool OracleSoci::flashback()
{
    return readText(oraclecommand::FLASHBACK) != "NO";
}

void OracleSoci::flashback(bool on_flashback)
{
    m_runner.ExecuteReplaceSql(replace::FLASHBACK_ON_OFF, on_flashback ? "ON" : "OFF");
}

std::vector<GRP> OracleSoci::getGuaranteeRestorePoint()
{
    std::vector<GRP> points;
    m_runner.ExecuteSqlCB(oraclecommand::GUARANTEED_POINT, [&](const Rows& result) {
        for (const auto& row : result.rows) {
            GRP point{rows::text(row, 1), ""};
            if (rows::number(row, 2) != 0) {
                point.pdb_name = rows::text(row, 3);
            }
            points.push_back(point);
        }
    });
    return points;
}

void OracleSoci::dropGuaranteeRestorePoint(const std::string& name, std::string pdb_name)
{
    if (pdb_name.empty()) {
        m_runner.ExecuteReplaceSql(replace::DROP_RESTORE_POINT, sqlarguments::identifier(name).c_str());
    } else {
        m_runner.ExecuteReplaceSql(replace::DROP_PDB_RESTORE_POINT, sqlarguments::identifier(name).c_str(),
                                   sqlarguments::identifier(pdb_name).c_str());
    }
}

std::vector<OfflineTmpFile> OracleSoci::getOfflineTempFile()
{
    std::vector<OfflineTmpFile> files;
    m_runner.ExecuteSqlCB(oraclecommand::OFFLINE_TEMPFILE, [&](const Rows& result) {
        for (const auto& row : result.rows) {
            files.push_back({rows::text(row, 1), rows::text(row, 3), rows::number(row, 2)});
        }
    });
    return files;
}

void OracleSoci::dropTempFile(const std::string& name)
{
    m_runner.ExecuteReplaceSql(replace::DROP_TEMPFILE, sqlarguments::literal(name).c_str());
}

void OracleSoci::AddTempFile(std::uint64_t size, std::string name)
{
    if (name.empty()) {
        m_runner.ExecuteReplaceSql(replace::ADD_TEMPFILE, size);
    } else {
        m_runner.ExecuteReplaceSql(replace::ADD_TEMPFILE_WITH_NAME, sqlarguments::literal(name).c_str(), size);
    }
}

std::vector<DataFileStatus> OracleSoci::checkDataFile()
{
    std::vector<DataFileStatus> files;
    m_runner.ExecuteSqlCB(oraclecommand::CHECK_DATAFILE, [&](const Rows& result) {
        for (const auto& row : result.rows) {
            files.push_back({rows::text(row, 1), rows::text(row, 2)});
        }
    });
    return files;
}

void OracleSoci::setParameter(std::string key, std::string val, bool key_quotes, bool val_quotes)
{
    if (key_quotes) {
        key = "\"" + key + "\"";
    }
    if (val_quotes) {
        val = "'" + val + "'";
    }
    m_runner.ExecuteReplaceSql(replace::SET_PARAMETER, sqlarguments::parameterName(key).c_str(),
                               sqlarguments::parameterValue(val).c_str());
}

void OracleSoci::resetParameter(const std::string& key)
{
    m_runner.ExecuteReplaceSql(replace::RESET_PARAMETER, sqlarguments::quotedIdentifier(key).c_str());
}

} // namespace dbproxy
