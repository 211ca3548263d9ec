// The restore steps after the data files are in place: recovery, opening, checks, a new DBID, redo logs and the
// final handling.
#include "recover-step.h"

#include "rman.h"
#include <db-proxy/oracle/oracle-error.h>

#include <kst-utils/cmd-runner.h>
#include <kst-utils/file-utils.h>
#include <kst-utils/platform/linux/utils.h>
#include <kst-utils/random-generator.h>
#include <kst-utils/utils.h>

#include <agent-backup-utils/platform/unix/process.h>
#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <json/writer.h>

namespace oraclerecover {

namespace {

using agentbackuputils::exception::InternalError;
using agentbackuputils::exception::InvalidArgument;
using oracleclient::OracleError;

constexpr int kFirstOutputTimeout = 120;
constexpr int kOraLogNeeded = 279;
constexpr size_t kTmpRedoNameLength = 10;

// Runs `call`; Oracle's "log needed" answer is logged and tolerated. Returns whether Oracle asked for another log.
bool toleratingLogNeeded(const std::function<void()>& call)
{
    try {
        call();
        return false;
    } catch (const OracleError& error) {
        if (error.oraNumber() != kOraLogNeeded) {
            throw;
        }
        AB_LOG_WARNING("default_component", "msg: [%s]", error.what());
        return true;
    }
}

std::vector<std::string> splitMembers(const std::string& members)
{
    std::vector<std::string> paths;
    size_t start = 0;
    while (start <= members.size()) {
        const size_t comma = members.find(',', start);
        const std::string member = members.substr(start, comma == std::string::npos ? comma : comma - start);
        if (!member.empty()) {
            paths.push_back(member);
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return paths;
}

} // namespace

void RecoverStep::PITRecover()
{
    if (_archive_infos.empty()) {
        return;
    }
    if (_until_time.empty()) {
        toleratingLogNeeded([&] { _soci.PITRecoverStart(); });
    } else {
        toleratingLogNeeded([&] { _soci.PITRecoverTimeStart(_until_time); });
    }
    for (const auto& archive : _archive_infos) {
        AB_LOG_INFO("default_component", "append archivelog name: %s", archive.name().c_str());
        if (!toleratingLogNeeded([&] { _soci.appendArchiveLog(archive.name()); })) {
            break;
        }
    }
    if (_until_time.empty()) {
        toleratingLogNeeded([&] { _soci.PITRecoverEnd(); });
    }
}

void RecoverStep::prepareOpen()
{
    AB_LOG_INFO("default_component", "use oracle backup redo log file");
    for (const auto& [recorded, copy] :
         _path[OraclePathManager::REDO_LOG].PairVec(OraclePathManager::ORIGIN, OraclePathManager::BACKUP)) {
        _soci.renameFile(recorded, copy);
    }
    if (_soci.isBackupMode()) {
        AB_LOG_INFO("default_component", "restore database in backup mode, end backup");
        _soci.endBackup();
    }
}

void RecoverStep::restoreControlfile()
{
    if (_instance.control_file().empty()) {
        throw InvalidArgument("No Found control file");
    }
    _soci.setControlfile(_path[OraclePathManager::CONTROL_FILE].Vector(OraclePathManager::RENAME));
    AB_LOG_INFO("default_component", "SHUTDOWN Database");
    _soci.shutdownImmediate();
    AB_LOG_INFO("default_component", "Startup Nomount with default spfile");
    _soci.startupNomount("");
    AB_LOG_INFO("default_component", "restore controlfiles");
    dbproxy::RMAN(_auth_info)
        .add(dbproxy::rmanscript::restoreControlfile(
            _path[OraclePathManager::CONTROL_FILE].String(OraclePathManager::BACKUP)))
        .runScript();
}

void RecoverStep::openDatabase()
{
    AB_LOG_INFO("default_component", "ALTER MOUNT");
    _soci.alterMount();
    if (!_archive_infos.empty()) {
        AB_LOG_INFO("default_component", "open database with resetlogs");
        _soci.openResetlogs();
    } else {
        AB_LOG_INFO("default_component", "ALTER OPEN");
        _soci.alterOpen();
    }
    AB_LOG_INFO("default_component", "open backup database successfully");
    _stat_info.root_session = _soci.getCurrentSession();
    if (_soci.isCDB()) {
        _soci.openAllPDBs();
    }
    for (const auto& file : _soci.getTempFiles()) {
        AB_LOG_INFO("default_component", "temp file: %s, size: %llu", file.path().c_str(),
                    static_cast<unsigned long long>(file.size()));
    }
}

void RecoverStep::shutdownTwice()
{
    try {
        _soci.shutdownImmediate();
    } catch (const OracleError& error) {
        AB_LOG_ERR("default_component", "soci Failed: [%s]", error.what());
        _soci.shutdownImmediate();
    }
}

void RecoverStep::restartAndOpen()
{
    _soci.startupNomount("");
    _soci.alterMount();
    _soci.alterOpen();
    if (_soci.isCDB()) {
        _soci.openAllPDBs();
    }
}

void RecoverStep::checkDBFile()
{
    const std::vector<dbproxy::OfflineTmpFile> offline = _soci.getOfflineTempFile();
    for (const auto& file : offline) {
        AB_LOG_WARNING("default_component", "Recreate temp file: %s, PDB: %s, size: %llu", file.name.c_str(),
                       file.pdb_name.c_str(), static_cast<unsigned long long>(file.size));
        if (!file.pdb_name.empty()) {
            _soci.alterSession(file.pdb_name);
        }
        _soci.dropTempFile(file.name);
    }
    const bool cdb = _soci.isCDB();
    if (cdb) {
        _soci.alterSession(_stat_info.root_session);
    }
    if (_path.IsOmf()) {
        _stat_info.omf_str = _soci.getOMF();
        _soci.setParameter("_omf", "disabled", true, false);
        shutdownTwice();
        restartAndOpen();
    }
    for (const auto& file : offline) {
        _soci.alterSession(file.pdb_name.empty() ? _stat_info.root_session : file.pdb_name);
        checkAndCreateDir(file.name);
        _soci.AddTempFile(file.size, file.name);
    }
    if (cdb) {
        _soci.alterSession(_stat_info.root_session);
    }
    const std::vector<std::string> copies = _path[OraclePathManager::DATA_FILE].Vector(OraclePathManager::BACKUP);
    AB_LOG_INFO("default_component", "delete copy datafiles");
    dbproxy::RMAN(_auth_info).add(dbproxy::rmanscript::deleteDataFileCopy(copies)).runScript();
    for (const auto& file : _soci.checkDataFile()) {
        AB_LOG_ERR("default_component", " No online datafile: %s, status: %s", file.name.c_str(), file.status.c_str());
    }
}

void RecoverStep::regenDBID()
{
    AB_LOG_INFO("default_component", "SHUTDOWN Database");
    shutdownTwice();
    AB_LOG_INFO("default_component", "Startup Nomount with default spfile");
    _soci.startupNomount("");
    AB_LOG_INFO("default_component", "ALTER MOUNT");
    _soci.alterMount();
    const std::uint64_t old_dbid = _soci.getDBID();
    runNid();
    _soci.startupNomount("");
    _soci.alterMount();
    AB_LOG_INFO("default_component", "open database with resetlogs");
    _soci.openResetlogs();
    // nid's answers are not examined; the identifier itself shows whether it changed.
    if (_soci.getDBID() == old_dbid) {
        throw InternalError("regen dbid failed");
    }
    if (_path.IsOmf()) {
        _soci.setParameter(DB_CREATE_FILE_DEST,
                           _path[OraclePathManager::DB_CREATE_DST].String(OraclePathManager::RENAME), false, true);
        if (_stat_info.omf_str.empty()) {
            _soci.resetParameter("_omf");
        } else {
            _soci.setParameter("_omf", _stat_info.omf_str, true, false);
        }
        _soci.shutdownImmediate();
        _soci.startupNomount("");
        _soci.alterMount();
        _soci.alterOpen();
    }
}

void RecoverStep::runNid()
{
    AB_LOG_INFO("default_component", "regen oracle dbid");
    KSTUtils::OracleInteractiveCommand nid({"nid", "TARGET=sys"});
    nid.execute();
    AB_LOG_INFO("default_component", "nid output: [%s]",
                nid.parseOutputWithEndString("Password: ", kFirstOutputTimeout).c_str());
    nid.input(_stat_info.tmp_password);
    AB_LOG_INFO("default_component", "nid output: [%s]",
                nid.parseOutputWithEndString("(Y/[N]) => ", kFirstOutputTimeout).c_str());
    nid.input("Y\n");
    AB_LOG_INFO("default_component", "nid output: [%s]", nid.parseOutputEnd(kFirstOutputTimeout).c_str());
}

std::uint64_t RecoverStep::addTemporaryRedoGroup(const google::protobuf::RepeatedPtrField<oracle::RedoGroup>& groups)
{
    if (groups.size() != 2) {
        return 0;
    }
    std::uint64_t highest = 0;
    for (const auto& group : groups) {
        highest = std::max<std::uint64_t>(highest, group.group());
    }
    const std::string member = "/tmp/" +
                               KSTUtils::RandomGenerator()
                                   .setFlag(KSTUtils::RandomGenerator::DIGIT | KSTUtils::RandomGenerator::LOWERCASE)
                                   .gen(kTmpRedoNameLength) +
                               ".log";
    // Oracle creates the member; whatever happens next, it does not stay in /tmp.
    _cleanFn.push([member] { KSTUtils::deleteFile(member); });
    _soci.addRedoGroup(highest + 1, groups.Get(0).size(), {member});
    _tmp_redo_member = member;
    return highest + 1;
}

void RecoverStep::recreateRedoGroup(const oracle::RedoGroup& group, const OracleMap& redo_map)
{
    if (group.status() == oracle::RedoStatus::CURRENT) {
        _soci.switchRedo();
        _soci.checkpoint();
    }
    _soci.dropRedoGroup(group.group());
    std::vector<std::string> targets;
    bool managed = false;
    for (const auto& member : splitMembers(group.files())) {
        const std::string target = redo_map[KSTUtils::getActualPath(member)];
        if (target.empty()) {
            throw InvalidArgument("redo log member has no target: [%s]", member.c_str());
        }
        managed = managed || KSTUtils::isOMFFormat(target);
        targets.push_back(target);
    }
    if (managed) {
        _soci.addRedoGroup(group.group(), group.size(), {});
        return;
    }
    for (const auto& target : targets) {
        checkAndCreateDir(target);
    }
    _soci.addRedoGroup(group.group(), group.size(), targets);
}

void RecoverStep::ReCreateRedoGroup()
{
    const OracleMap redo_map =
        _path[OraclePathManager::REDO_LOG].Map(OraclePathManager::BACKUP, OraclePathManager::RENAME);
    const auto groups = _soci.getRedoGroup();
    const std::uint64_t temporary = addTemporaryRedoGroup(groups);
    for (const auto& group : groups) {
        recreateRedoGroup(group, redo_map);
    }
    if (temporary != 0) {
        dropTemporaryRedoGroup(temporary);
    }
}

void RecoverStep::dropTemporaryRedoGroup(std::uint64_t number)
{
    // The switch away from the last re-created group may have made the temporary group current: Oracle drops only a
    // group it no longer needs.
    for (const auto& group : _soci.getRedoGroup()) {
        if (group.group() == number && group.status() == oracle::RedoStatus::CURRENT) {
            _soci.switchRedo();
        }
    }
    _soci.checkpoint();
    _soci.dropRedoGroup(number);
    KSTUtils::deleteFile(_tmp_redo_member);
}

bool RecoverStep::registeredWithSrvctl(const std::string& oracle_home)
{
    KSTUtils::SrvctlCommand config(oracle_home, {"config", "database", "-d", _soci.getDBUniqueName()});
    config.execute();
    try {
        const Json::Value answer = config.parseOutputJson(kFirstOutputTimeout);
        AB_LOG_INFO("default_component", "config database msg: [%s]", answer.toStyledString().c_str());
        return true;
    } catch (const agentbackuputils::exception::ParseError& error) {
        AB_LOG_INFO("default_component", "config database msg: [%s]", error.what());
        return false;
    }
}

void RecoverStep::finalHandle()
{
    const std::string oracle_home = agentbackuputils::process::getEnv("ORACLE_HOME", "");
    const std::string sid = agentbackuputils::process::getEnv("ORACLE_SID", "");
    const bool registered = registeredWithSrvctl(oracle_home);
    if (_stat_info.is_flashback || registered) {
        AB_LOG_INFO("default_component", "SHUTDOWN Database");
        _soci.shutdownImmediate();
        if (registered) {
            KSTUtils::SrvctlCommand modify(oracle_home, {"modify", "database", "-db", sid, "-nodiskgroup"});
            modify.execute();
            AB_LOG_INFO("default_component", "srvct; modify database msg: [%s]",
                        modify.parseOutput(kFirstOutputTimeout).c_str());
        }
        AB_LOG_INFO("default_component", "Startup Nomount with default spfile");
        _soci.startupNomount("");
        AB_LOG_INFO("default_component", "ALTER MOUNT");
        _soci.alterMount();
        if (_stat_info.is_flashback) {
            _soci.flashback(true);
        }
        AB_LOG_INFO("default_component", "ALTER OPEN");
        _soci.alterOpen();
    }
    if (_soci.isCDB()) {
        _soci.openAllPDBs();
    }
    KSTUtils::copy_file_with_preserve(_path[OraclePathManager::PWD_FILE].String(OraclePathManager::BACKUP),
                                      _path[OraclePathManager::PWD_FILE].String(OraclePathManager::ORIGIN));
    // The backed-up password file is in place: the host's former one is no longer put back.
    _host_password_file.reset();
}

} // namespace oraclerecover
