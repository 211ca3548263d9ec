#include "soci-oracle.h"

#include "owner-scratch-dir.h"

#include "oracle/rows.h"

#include "sql-arguments.h"
#include <db-proxy/oracle-command.h>

#include <kst-utils/proto-utils.h>

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dbproxy {
namespace {

using KSTUtils::protoUtils::StringToEnum;
using oracleclient::Rows;

// The whole content of `path` when it is a regular file (not a link) owned by `owner`.
std::optional<std::string> readOwnedRegularFile(const char* path, uid_t owner)
{
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> content;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == owner) {
        content.emplace();
        char buffer[8192];
        ssize_t count = 0;
        while ((count = ::read(fd, buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)) {
            if (count > 0) {
                content->append(buffer, static_cast<size_t>(count));
            }
        }
        if (count < 0) {
            content.reset();
        }
    }
    ::close(fd);
    return content;
}

} // namespace

OracleSoci::OracleSoci(const ipc::AuthInfo& auth_info, KSTUtils::abort_t& abort_flag, bool connect)
    : m_auth_info(auth_info), m_runner(abort_flag)
{
    if (connect) {
        this->connect("sysdba");
    }
}

OracleSoci::~OracleSoci()
{
    AB_LOG_INFO("default_component", "last query command: %s", m_runner.get_last_query().c_str());
}

void OracleSoci::connect(std::string mode)
{
    m_runner.connect(m_auth_info, std::move(mode));
}

std::string OracleSoci::readText(const std::string& sql)
{
    std::string value;
    m_runner.ExecuteSql(sql, into(value));
    return value;
}

OracleSoci::Repeated<oracle::DBFile> OracleSoci::readFiles(const std::string& sql)
{
    Repeated<oracle::DBFile> files;
    m_runner.ExecuteSqlCB(sql, [&](const Rows& result) {
        for (const auto& row : result.rows) {
            auto* file = files.Add();
            file->set_path(rows::text(row, 1));
            file->set_size(rows::number(row, 2));
        }
    });
    return files;
}

oracle::DBStatus_Enum OracleSoci::getDatabaseStatus()
{
    return StringToEnum<oracle::DBStatus_Enum>(readText(oraclecommand::DATABASE_STATUS));
}

oracle::Status_Enum OracleSoci::getStatus()
{
    return StringToEnum<oracle::Status_Enum>(readText(oraclecommand::STATUS));
}

oracle::InstanceType_Enum OracleSoci::getInstanceType()
{
    return StringToEnum<oracle::InstanceType_Enum>(readText(oraclecommand::INSTANCE_TYPE));
}

std::string OracleSoci::getVersion()
{
    return readText(oraclecommand::VERSION);
}

oracle::DBName OracleSoci::getName()
{
    oracle::DBName name;
    name.set_name(readText(oraclecommand::NAME));
    m_runner.ExecuteSqlCB(oraclecommand::BANNER_NAME, [&](const Rows& result) {
        if (result.rows.empty()) {
            return;
        }
        const auto& row = result.rows.front();
        if (row.size() > 2) {
            name.set_banner(rows::text(row, 1));
            name.set_banner_full(rows::text(row, 2));
            name.set_banner_legacy(rows::text(row, 3));
        } else if (!row.empty()) {
            name.set_banner(rows::text(row, 1));
        }
    });
    return name;
}

oracle::LogMode_Enum OracleSoci::getLogMode()
{
    return StringToEnum<oracle::LogMode_Enum>(readText(oraclecommand::LOG_MODE));
}

oracle::OpenMode_Enum OracleSoci::getOpenMode()
{
    return StringToEnum<oracle::OpenMode_Enum>(readText(oraclecommand::OPEN_MODE));
}

OracleSoci::Repeated<oracle::DBFile> OracleSoci::getLogFiles()
{
    return readFiles(oraclecommand::LOG_FILES);
}

OracleSoci::Repeated<oracle::DBFile> OracleSoci::getStandByLogs()
{
    return readFiles(oraclecommand::STANDBY_LOGS);
}

OracleSoci::Repeated<oracle::DBFile> OracleSoci::getDataFiles()
{
    return readFiles(oraclecommand::DATA_FILES);
}

OracleSoci::Repeated<oracle::DBFile> OracleSoci::getTempFiles()
{
    return readFiles(oraclecommand::TEMP_FILES);
}

OracleSoci::Repeated<oracle::DBFile> OracleSoci::getControlFiles()
{
    return readFiles(oraclecommand::CONTROL_FILES);
}

std::vector<std::string> OracleSoci::getControlFilesFromParameter()
{
    const std::string value = readText(oraclecommand::CONTROL_FILES_FROM_PARAMETER);
    std::vector<std::string> files;
    size_t start = 0;
    for (size_t found = value.find(", "); found != std::string::npos; found = value.find(", ", start)) {
        files.push_back(value.substr(start, found - start));
        start = found + 2;
    }
    files.push_back(value.substr(start));
    return files;
}

std::string OracleSoci::getPFileContent(const std::string& path)
{
    m_runner.ExecuteReplaceSql(oraclecommand::replace::SPFILE_TO_PFILE, sqlarguments::literal(path).c_str(), "");
    const auto owner = instanceOwner();
    const auto content = owner ? readOwnedRegularFile(path.c_str(), *owner) : std::nullopt;
    if (!content) {
        throw agentbackuputils::exception::InternalError("open pfile failed after read");
    }
    return *content;
}

std::string OracleSoci::getDBUniqueName()
{
    return readText(oraclecommand::DB_UNIQUE_NAME);
}

std::string OracleSoci::getDBDomain()
{
    return readText(oraclecommand::DB_DOMAIN);
}

bool OracleSoci::isDataGaurd()
{
    if (readText(oraclecommand::DATABASE_ROLE) != "PRIMARY") {
        return true;
    }
    size_t standbys = 0;
    m_runner.ExecuteSqlCB(oraclecommand::STANDBY_STATUS, [&](const Rows& result) {
        for (const auto& row : result.rows) {
            AB_LOG_WARNING("default_component", "find data guard, standby name: %s, status: %s",
                           rows::text(row, 1).c_str(), rows::text(row, 2).c_str());
            ++standbys;
        }
    });
    return standbys > 0;
}

bool OracleSoci::isCDB()
{
    return readText(oraclecommand::CDB) == "YES";
}

bool OracleSoci::isRAC()
{
    std::string value = readText(oraclecommand::RAC);
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value == "true";
}

OracleSoci::Repeated<oracle::PDB> OracleSoci::getPDB()
{
    Repeated<oracle::PDB> pdbs;
    m_runner.ExecuteSqlCB(oraclecommand::PDB, [&](const Rows& result) {
        for (const auto& row : result.rows) {
            auto* pdb = pdbs.Add();
            pdb->set_name(rows::text(row, 1));
            pdb->set_guid(rows::text(row, 2));
            pdb->set_open_mode(StringToEnum<oracle::PDBOpenMode_Enum>(rows::text(row, 3)));
        }
    });
    return pdbs;
}

oracle::PDBOpenMode_Enum OracleSoci::getPDBOpenMode(const std::string& name)
{
    std::optional<std::string> mode;
    m_runner.ExecuteSqlCB(
        oraclecommand::PDB_OPEN_MODE,
        [&](const Rows& result) {
            if (!result.rows.empty()) {
                mode = rows::text(result.rows.front(), 1);
            }
        },
        use(name, "pdbname"));
    if (!mode) {
        throw agentbackuputils::exception::InternalError("Not found pdb open mode, pdb: %s", name.c_str());
    }
    return StringToEnum<oracle::PDBOpenMode_Enum>(*mode);
}

std::string OracleSoci::getCurrentSession()
{
    return readText(oraclecommand::CUR_SESSION);
}

bool OracleSoci::isOMF()
{
    bool set = false;
    m_runner.ExecuteSqlCB(
        oraclecommand::GET_PARAMETER,
        [&](const Rows& result) {
            for (const auto& row : result.rows) {
                set = set || !rows::textOrEmpty(row, 1).empty();
            }
        },
        use(std::string(DB_CREATE_FILE_DEST), "key"));
    return set;
}

std::string OracleSoci::getOMF()
{
    std::string value;
    m_runner.ExecuteSqlCB(
        oraclecommand::GET_PARAMETER,
        [&](const Rows& result) {
            for (const auto& row : result.rows) {
                value = rows::text(row, 1);
            }
        },
        use(std::string("_omf"), "key"));
    return value;
}

OracleSoci::Repeated<oracle::ASMGroup> OracleSoci::getASMDiskInfo()
{
    Repeated<oracle::ASMGroup> groups;
    m_runner.ExecuteSqlCB(oraclecommand::DISK_AND_DISK_GROUP, [&](const Rows& result) {
        for (const auto& row : result.rows) {
            oracle::ASMDisk disk;
            disk.set_path(rows::textOrEmpty(row, 1));
            disk.set_mode_status(StringToEnum<oracle::ModeStatus_Enum>(rows::text(row, 2)));
            const std::string group = rows::text(row, 3);
            // The rows come ordered by group name, so a group's disks are adjacent.
            if (groups.empty() || groups.rbegin()->name() != group) {
                groups.Add()->set_name(group);
            }
            *groups.rbegin()->add_disks() = disk;
        }
    });
    return groups;
}

std::set<std::string> OracleSoci::getASMDG()
{
    std::set<std::string> names;
    m_runner.ExecuteSqlCB(oraclecommand::ASM_DISKGROUP, [&](const Rows& result) {
        for (const auto& row : result.rows) {
            names.insert(rows::text(row, 1));
        }
    });
    return names;
}

void OracleSoci::mountASMGD(const std::string& key)
{
    m_runner.ExecuteReplaceSql(oraclecommand::replace::MOUNT_ASM_DG, sqlarguments::identifier(key).c_str());
}

void OracleSoci::disMountASMGD(const std::string& key)
{
    m_runner.ExecuteReplaceSql(oraclecommand::replace::DISMOUNT_ASM_DG, sqlarguments::identifier(key).c_str());
}

} // namespace dbproxy
