// The restore of a database from backed-up files: the check before it and the restore itself.
#include "base-handler.h"
#include "oracle-recover/recover-step.h"
#include "service.h"

#include <kst-utils/platform/linux/utils.h>
#include <kst-utils/utils.h>

#include <agent-backup-utils/platform/unix/process.h>
#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <filesystem>
#include <map>

namespace dbproxy {
namespace {

namespace fs = std::filesystem;
using agentbackuputils::exception::InternalError;
using agentbackuputils::exception::InvalidArgument;
using Files = google::protobuf::RepeatedPtrField<oracle::DBFile>;

ipc::OracleRecoverDatabaseRequest unpackRecoverRequest(const ipc::Request& request)
{
    ipc::OracleRecoverDatabaseRequest recover;
    if (!request.message().UnpackTo(&recover)) {
        // Thrown for both the pre-check and the restore, since the two share this function and the
        // same request type.
        throw InternalError("unexpected message in backup log handler");
    }
    return recover;
}

bool isAsm(const std::string& path)
{
    return std::get<0>(KSTUtils::isASMPath(path));
}

// The parent directories of the files, made where missing; a disk group needs none.
void checkDir(const Files& files)
{
    for (const auto& file : files) {
        // An ASM path names a place in a disk group and not in the file system, so there is no
        // directory to create.
        if (isAsm(file.path())) {
            continue;
        }
        const fs::path directory = fs::path(file.path()).parent_path();
        // create_directories also returns false when the directory appeared in the meantime, so
        // the last test accepts that case and rejects only a path that is still not a directory.
        if (!fs::exists(directory) && !fs::create_directories(directory) && !fs::is_directory(directory)) {
            throw InternalError("create dir failed: %s", directory.c_str());
        }
    }
}

void checkOracleTools(const std::string& oracle_home)
{
    const fs::path bin = fs::path(oracle_home) / "bin";
    // All three tools must be present before a restore is attempted; finding one missing halfway
    // through would be far more costly.
    const bool found =
        fs::exists(oracle_home) && fs::exists(bin / "nid") && fs::exists(bin / "orapwd") && fs::exists(bin / "rman");
    if (!found) {
        throw InternalError("Oracle home[%s] Not found oracle binary nid/orapwd/rman", oracle_home.c_str());
    }
}

// Every volume of a source mount path must have more room than the files restored from it.
void checkFreeSpace(const oracle::Instance& instance, const KSTUtils::MountPathConverter& converter)
{
    std::map<std::string, std::uint64_t> needed;
    for (const Files* files : {&instance.data_file(), &instance.redo_log(), &instance.control_file()}) {
        for (const auto& file : *files) {
            // Sizes are added up per mount, so files that share a volume are judged together: 10
            // GB of data files and 2 GB of redo logs on one mount need 12 GB. Temp files are not
            // part of the sum.
            needed[std::get<0>(converter.getMountAndRelativePath(file.path()))] += file.size();
        }
    }
    for (const auto& [mount, bytes] : needed) {
        // Equality is refused as well: 12 GB needed on a volume with exactly 12 GB free throws
        // NoSpace, so some room is always left over.
        if (bytes >= KSTUtils::getVolumeFreeSpace(mount)) {
            throw agentbackuputils::exception::NoSpace("Available Space is not enough");
        }
    }
}

class RecoverCheckHandler : public BaseHandler {
public:
    RecoverCheckHandler() : BaseHandler(ipc::ORACLE_RECOVER_PRE_CHECK) {}

    void Handle(const ipc::Request& request, ipc::Response&) override
    {
        const ipc::OracleRecoverDatabaseRequest recover = unpackRecoverRequest(request);
        const oracle::Instance& instance = recover.instance();
        // The home comes from the environment that INIT set. An unset variable gives an empty
        // path, which does not exist and so fails the tool check.
        checkOracleTools(agentbackuputils::process::getEnv("ORACLE_HOME", ""));
        for (const Files* files :
             {&instance.data_file(), &instance.redo_log(), &instance.temp_file(), &instance.control_file()}) {
            // The check does change the host: it creates missing parent directories, and they
            // remain even if a later test fails.
            checkDir(*files);
        }
        // An empty time is allowed and skips the format test; a given one is rejected here, before
        // the restore has touched the database.
        if (!recover.until_time().empty() && !KSTUtils::isOracleTimeFormat(recover.until_time())) {
            throw InvalidArgument("invalid time format: [%s]", recover.until_time().c_str());
        }
        const KSTUtils::MountPathConverter converter(recover.mount_map());
        // The copies come from another host: they become the Oracle software owner's, never through a link.
        for (const Files* files :
             {&instance.data_file(), &instance.redo_log(), &instance.temp_file(), &instance.control_file()}) {
            for (const auto& file : *files) {
                // The converter turns the original path into that of the backup copy under the
                // mount map, so the copy is changed and not the file at the original location.
                KSTUtils::modifyOracleFileMeta(converter.getBackupPath(file.path()));
            }
        }
        try {
            // The password file is treated as optional: a failure is logged as a warning, whereas
            // a failure on one of the database files above ends the check.
            KSTUtils::modifyOracleFileMeta(converter.getBackupPath(KSTUtils::getPWDFilePath()));
        } catch (const std::exception& error) {
            AB_LOG_WARNING("default_component", "check backup pwd path failed, %s", error.what());
        }
        // Free space is measured per mounted volume, which says nothing about room in a disk
        // group, so ASM instances skip this test.
        if (!instance.is_asm()) {
            checkFreeSpace(instance, converter);
        }
    }
};

class RecoverDatabaseHandler : public BaseHandler {
public:
    RecoverDatabaseHandler() : BaseHandler(ipc::ORACLE_RECOVER_DB) {}

    void Handle(const ipc::Request& request, ipc::Response&) override
    {
        // A modifiable copy, because the steps take the instance and archive list in mutable form.
        // It is declared before the steps object and is therefore destroyed after it.
        ipc::OracleRecoverDatabaseRequest recover = unpackRecoverRequest(request);
        ipc::AuthInfo auth_info = request.auth_info();
        oraclerecover::RecoverStep steps(auth_info, recover.mount_map(), recover.path_map(),
                                         *recover.mutable_instance(), *recover.mutable_archive_infos(),
                                         recover.until_time(), Service::getAbortFlag());
        // The steps form one fixed sequence on a shared object. An exception from one skips the
        // rest and goes to the dispatcher; this handler undoes nothing, so a failure after
        // dropDatabase leaves the restore partly done.
        steps.prepareRecover();
        steps.dropDatabase();
        steps.startupWithBackupPFile();
        steps.dropFlashBack();
        steps.restoreDataFile();
        steps.createSPFile();
        // Recovery has to follow the restore of the data files, since it rolls those files
        // forward, and has to finish before the database is opened.
        steps.PITRecover();
        steps.prepareOpen();
        steps.restoreControlfile();
        steps.openDatabase();
        steps.checkDBFile();
        // Placed after openDatabase and checkDBFile, so the new DBID is made only for a database
        // that has been opened and whose files have been checked.
        steps.regenDBID();
        steps.ReCreateRedoGroup();
        steps.finalHandle();
    }
};

RecoverCheckHandler handler_RecoverCheckHandler;
RecoverDatabaseHandler handler_RecoverDatabaseHandler;

} // namespace
} // namespace dbproxy
