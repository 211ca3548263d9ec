/*
 * Prepares an Oracle instance for a snapshot, brings it back afterwards, and backs up or truncates
 * its archived logs. The log mode decides the method: with archiving the database stays open in
 * backup mode, while in NOARCHIVELOG mode it is shut down at the start and started again at the
 * end. The begin step returns the instance message enriched with backup figures; the end step
 * picks its branch from the log mode in the message it receives, and truncation uses the archive
 * list stored there. Begin and end must therefore be given matching instance data.
 */
#include "base-handler.h"
#include "service.h"
#include "soci-oracle.h"
#include <db-proxy/oracle/oracle-error.h>

#include <kst-utils/proto-utils.h>

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <cstdlib>

#include "source-type.h"

namespace dbproxy {
namespace {

using agentbackuputils::exception::InternalError;

oracle::Instance unpackInstance(const ipc::Request& request, const char* unexpected)
{
    oracle::Instance instance;
    if (!request.message().UnpackTo(&instance)) {
        throw InternalError("%s", unexpected);
    }
    return instance;
}

// RAC, Data Guard and (outside a VM source) ASM instances are left alone around the snapshot.
bool checkSkip(const oracle::Instance& instance)
{
    // Begin and end both ask this question. If the flags differed between the two requests, an
    // instance put into backup mode or shut down by the first could be left that way by the
    // second.
    if (instance.is_rac() || instance.is_data_guard()) {
        return true;
    }
    return instance.is_asm() && !isVmSource();
}

// Runs `call`, logging and swallowing the Oracle error `tolerated`; true when it was swallowed.
template <typename Call> bool tolerating(int tolerated, const char* warning, Call&& call)
{
    try {
        call();
    } catch (const oracleclient::OracleError& error) {
        // Only the one expected number is swallowed. With tolerated 1034, an ORA-01034 returns
        // true, while an ORA-01031 is rethrown unchanged and reaches the dispatcher with its own
        // code.
        if (error.oraNumber() != tolerated) {
            throw;
        }
        AB_LOG_WARNING("default_component", "%s", warning);
        return true;
    }
    return false;
}

class BackupBeginHandler : public BaseHandler {
public:
    BackupBeginHandler() : BaseHandler(ipc::BACKUP_BEGIN) {}

    void Handle(const ipc::Request& request, ipc::Response& response) override
    {
        oracle::Instance instance = unpackInstance(request, "unexpected message in truncate log handler");
        if (!checkSkip(instance)) {
            OracleSoci db(request.auth_info(), Service::getAbortFlag(), true);
            if (instance.log_mode() != oracle::LogMode::NOARCHIVELOG) {
                // Oracle refuses to begin a backup on files already in backup mode, so one left
                // active earlier is ended first.
                if (db.isBackupMode()) {
                    db.endBackup();
                }
                db.beginBackup();
                // These calls come after the start of backup mode and before the figures are read,
                // so the archive list stored below is taken once they have returned.
                db.archiveLogCurrent();
                db.archiveLogAll();
                oracle::BackupInfo info;
                info.set_dbid(db.getDBID());
                const auto [checkpoint, time] = db.getMinCheckpointChange();
                info.set_min_checkpoint(checkpoint);
                info.set_min_time(time);
                const auto [recid, stamp] = db.getMinRecidAndStamp();
                info.set_min_rec_id(recid);
                info.set_min_time_stamp(stamp);
                *info.mutable_archive_infos() = db.getArchiveLogInfo(0, true);
                *instance.mutable_backup_info() = info;
            } else {
                // ORA-01034 means that Oracle is not available, so the wanted state is already
                // reached. This branch records no backup figures.
                tolerating(1034, "instance has been shut down", [&] { db.shutdownImmediate(); });
            }
        }
        // Also reached when the instance is skipped; the caller then gets its message back without
        // new figures.
        response.mutable_message()->PackFrom(instance);
    }
};

class BackupEndHandler : public BaseHandler {
public:
    BackupEndHandler() : BaseHandler(ipc::BACKUP_END) {}

    void Handle(const ipc::Request& request, ipc::Response&) override
    {
        const oracle::Instance instance = unpackInstance(request, "unexpected message in truncate log handler");
        if (checkSkip(instance)) {
            return;
        }
        OracleSoci db(request.auth_info(), Service::getAbortFlag(), false);
        if (instance.log_mode() != oracle::LogMode::NOARCHIVELOG) {
            db.connect("sysdba");
            // ORA-01142 says that no file is in backup mode, so there is nothing to end and the
            // log switch still follows.
            tolerating(1142, "instance alread exsit backup mode", [&] { db.endBackup(); });
            db.archiveLogCurrent();
            return;
        }
        // The instance is expected to be down here, so no connect comes first. ORA-01081 means it
        // is already running; the handler then returns and leaves its mount state and PDBs as they
        // are.
        if (tolerating(1081, "instance is running in end backup handler", [&] { db.startupNomount(""); })) {
            return;
        }
        // An instance started in NOMOUNT state has to be mounted before it can be opened, and the
        // PDBs can only be adjusted once the database is open.
        db.alterMount();
        db.alterOpen();
        for (const auto& pdb : instance.pdbs()) {
            // Compares with the mode recorded in the message, so a PDB that already came up in
            // that mode is not touched.
            if (db.getPDBOpenMode(pdb.name()) != pdb.open_mode()) {
                db.adjustPDB(pdb.name(), KSTUtils::protoUtils::EnumToString<oracle::PDBOpenMode_Enum>(pdb.open_mode()));
            }
        }
    }
};

class BackupLogHandler : public BaseHandler {
public:
    BackupLogHandler() : BaseHandler(ipc::BACKUP_LOG) {}

    void Handle(const ipc::Request& request, ipc::Response& response) override
    {
        OracleSoci db(request.auth_info(), Service::getAbortFlag(), true);
        oracle::Instance instance = unpackInstance(request, "unexpected message in backup log handler");
        db.backupLog(instance);
        response.mutable_message()->PackFrom(instance);
    }
};

class TruncateLogHandler : public BaseHandler {
public:
    TruncateLogHandler() : BaseHandler(ipc::TRUNCATE_LOG) {}

    void Handle(const ipc::Request& request, ipc::Response&) override
    {
        const oracle::Instance instance = unpackInstance(request, "unexpected message in truncate log handler");
        OracleSoci db(request.auth_info(), Service::getAbortFlag(), true);
        const auto& recorded = instance.backup_info().archive_infos();
        // With no recorded archive logs there is no upper mark, and nothing is deleted. With
        // records 41, 42 and 43 stored in that order, 43 is passed on: the last entry is taken as
        // it stands, without a search for the highest.
        if (!recorded.empty()) {
            db.deleteArchivedLog(db.getArchiveLogInfo(recorded.rbegin()->rec_id(), false));
        }
    }
};

BackupBeginHandler handler_BackupBeginHandler;
BackupEndHandler handler_BackupEndHandler;
BackupLogHandler handler_BackupLogHandler;
TruncateLogHandler handler_TruncateLogHandler;

} // namespace
} // namespace dbproxy
