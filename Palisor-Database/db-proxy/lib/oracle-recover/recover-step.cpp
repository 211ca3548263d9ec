#include "recover-step.h"

#include "rman.h"
#include <db-proxy/oracle/oracle-error.h>

#include <kst-utils/cmd-runner.h>
#include <kst-utils/file-utils.h>
#include <kst-utils/pfile-parser.h>
#include <kst-utils/platform/linux/utils.h>
#include <kst-utils/random-generator.h>
#include <kst-utils/tasks.h>

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include "fresh-tmp-file.h"

namespace oraclerecover {

const std::string PFILE_CONTROL_FILE_KEY = "control_files";
const std::string DB_CREATE_FILE_DEST = "db_create_file_dest";
const std::string DB_RECOVERY_FILE_DEST = "db_recovery_file_dest";
const std::string DB_RECOVERY_FILE_DEST_SIZE = "db_recovery_file_dest_size";
const std::string TMP_ORAPWD_FILE_PATH = "/tmp/KRN_ORAPWD_FILE";

namespace {

using agentbackuputils::exception::InternalError;
using agentbackuputils::exception::InvalidArgument;
using oracleclient::OracleError;

constexpr int kFirstOutputTimeout = 120;
constexpr size_t kTmpPasswordLength = 20;
constexpr int kOraRestorePointInUse = 38701;

} // namespace

RecoverStep::RecoverStep(ipc::AuthInfo& auth_info, const ProtoMap& mount_map, const ProtoMap& path_map,
                         oracle::Instance& instance, ArchiveInfos& archive_infos, const std::string& until_time,
                         KSTUtils::abort_t& abort)
    : _auth_info(auth_info), _path(instance, mount_map, path_map), _instance(instance), _soci(auth_info, abort, false),
      _archive_infos(archive_infos), _until_time(until_time)
{}

RecoverStep::~RecoverStep()
{
    while (!_cleanFn.empty()) {
        try {
            _cleanFn.top()();
        } catch (const std::exception& error) {
            AB_LOG_ERR("default_component", "clean up failed: [%s]", error.what());
        }
        _cleanFn.pop();
    }
}

void RecoverStep::prepareRecover()
{
    writeTmpPFile();
    setTmpPassword();
    connectAndShutdown();
}

void RecoverStep::writeTmpPFile()
{
    AB_LOG_INFO("default_component", "modify controlfile path in pfile");
    PFileParser parser;
    parser.parseFromString(_instance.pfile_content());
    const std::vector<std::string> controls = _path[OraclePathManager::CONTROL_FILE].Vector(OraclePathManager::BACKUP);
    if (controls.empty()) {
        throw InvalidArgument("No Found control file");
    }
    parser.write(PFILE_CONTROL_FILE_KEY, controls, "");
    KSTUtils::CatchException([&] {
        _path.Add(OraclePathManager::DB_CREATE_DST, parser.read<std::string>(DB_CREATE_FILE_DEST));
        parser.remove(DB_CREATE_FILE_DEST);
    });
    KSTUtils::CatchException(
        [&] { _path.Add(OraclePathManager::DB_RECOVER_DST, parser.read<std::string>(DB_RECOVERY_FILE_DEST)); });
    KSTUtils::CatchException(
        [&] { _stat_info.db_recovery_file_dest_size = parser.read<uint64_t>(DB_RECOVERY_FILE_DEST_SIZE); });

    dbproxy::createFreshTmpFile(dbproxy::kRestorePfilePath);
    parser.outputPFile(dbproxy::kRestorePfilePath);
    KSTUtils::setFileMeta(dbproxy::kRestorePfilePath, _instance.pfile_meta());
    _cleanFn.push([] { KSTUtils::deleteFile(dbproxy::kRestorePfilePath); });
}

void RecoverStep::setTmpPassword()
{
    AB_LOG_INFO("default_component", "gen tmp oracle pwd");
    const std::string password = KSTUtils::RandomGenerator()
                                     .setFlag(KSTUtils::RandomGenerator::ALL | KSTUtils::RandomGenerator::LEASTONE)
                                     .gen(kTmpPasswordLength);
    _stat_info.tmp_password = password + "\n";

    dbproxy::createFreshTmpFile(TMP_ORAPWD_FILE_PATH);
    _cleanFn.push([] { KSTUtils::deleteFile(TMP_ORAPWD_FILE_PATH); });
    KSTUtils::Command orapwd({agentbackuputils::process::getEnv("ORACLE_HOME", "") + "/bin/orapwd",
                              "file=" + TMP_ORAPWD_FILE_PATH, "force=Y"});
    orapwd.execute();
    orapwd.input(_stat_info.tmp_password);
    AB_LOG_INFO("default_component", "orapwd output: [%s]", orapwd.parseOutput(kFirstOutputTimeout).c_str());

    // Until the restore has put the backed-up password file in place, a failure gives the host its own file back.
    const std::string host = KSTUtils::getPWDFilePath();
    _host_password_file = std::make_unique<KeptFile>(host);
    _cleanFn.push([this] {
        if (_host_password_file) {
            _host_password_file->putBack();
        }
    });
    KSTUtils::copy_file_with_preserve(TMP_ORAPWD_FILE_PATH, host);
    _auth_info.set_password(password);
}

void RecoverStep::connectAndShutdown()
{
    _soci.setAuthInfo(_auth_info);
    try {
        _soci.connect("sysdba");
    } catch (const OracleError& error) {
        AB_LOG_ERR("default_component", "_soci connection failed: [%s]", error.what());
    }
    AB_LOG_INFO("default_component", "SHUTDOWN Database");
    try {
        _soci.shutdownImmediate();
    } catch (const OracleError& error) {
        AB_LOG_ERR("default_component", "shutdown failed: [%s]", error.what());
        _soci.shutdownAbort();
    }
}

void RecoverStep::dropDatabase()
{
    try {
        AB_LOG_INFO("default_component", "Startup Nomount");
        _soci.startupNomount("");
        AB_LOG_INFO("default_component", "Restricted Session");
        _soci.RestrictedSession();
        AB_LOG_INFO("default_component", "ALTER MOUNT");
        _soci.alterMount();
    } catch (const OracleError& error) {
        AB_LOG_ERR("default_component", "database mount failed: [%s]", error.what());
        return;
    }
    AB_LOG_INFO("default_component", "drop database");
    try {
        dbproxy::RMAN(_auth_info).runCmd(dbproxy::rmanscript::dropDatabase());
    } catch (const OracleError& error) {
        AB_LOG_ERR("default_component", "drop database failed: [%s]", error.what());
    }
}

void RecoverStep::startupWithBackupPFile()
{
    if (_soci.isConnected()) {
        try {
            _soci.shutdownImmediate();
        } catch (const std::exception& error) {
            AB_LOG_ERR("default_component", "shutdown failed: [%s]", error.what());
        }
    }
    AB_LOG_INFO("default_component", "Startup Nomount with tmp pfile");
    _soci.startupNomount(dbproxy::kRestorePfilePath);
    AB_LOG_INFO("default_component", "ALTER MOUNT");
    _soci.alterMount();
}

void RecoverStep::dropFlashBack()
{
    if (!_soci.flashback()) {
        _stat_info.is_flashback = false;
        return;
    }
    _soci.flashback(false);
    _stat_info.is_flashback = true;
    for (const auto& point : _soci.getGuaranteeRestorePoint()) {
        try {
            _soci.dropGuaranteeRestorePoint(point.name, point.pdb_name);
        } catch (const OracleError& error) {
            if (error.oraNumber() != kOraRestorePointInUse) {
                throw;
            }
            AB_LOG_WARNING("default_component", "msg: [%s]", error.what());
        }
    }
}

void RecoverStep::restoreDataFile()
{
    std::vector<std::string> copies = _path[OraclePathManager::DATA_FILE].Vector(OraclePathManager::BACKUP);
    auto dataFiles = _path[OraclePathManager::DATA_FILE].PairVec(OraclePathManager::ORIGIN, OraclePathManager::RENAME);
    auto tempFiles = _path[OraclePathManager::TEMP_FILE].PairVec(OraclePathManager::ORIGIN, OraclePathManager::RENAME);
    AB_LOG_INFO("default_component", "restore data files");
    dbproxy::RMAN(_auth_info).add(dbproxy::rmanscript::restoreDataFile(copies, dataFiles, tempFiles)).runScript();
    for (const auto& file : _soci.getTempFiles()) {
        AB_LOG_INFO("default_component", "temp file: %s, size: %llu", file.path().c_str(),
                    static_cast<unsigned long long>(file.size()));
    }
    for (const auto& file : _soci.getDataFiles()) {
        AB_LOG_INFO("default_component", "data file: %s, size: %llu", file.path().c_str(),
                    static_cast<unsigned long long>(file.size()));
    }
}

void RecoverStep::createSPFile()
{
    AB_LOG_INFO("default_component", "create spfile~");
    _soci.PFileToSPFile(dbproxy::kRestorePfilePath);
    AB_LOG_INFO("default_component", "SHUTDOWN Database");
    _soci.shutdownImmediate();
    AB_LOG_INFO("default_component", "Startup Nomount");
    _soci.startupNomount("");
    AB_LOG_INFO("default_component", "ALTER MOUNT");
    _soci.alterMount();
}

} // namespace oraclerecover
