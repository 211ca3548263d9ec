/*
 * Sets up the process for one Oracle instance and reads the description of a database or ASM
 * instance from it. INIT has to come first: it puts the SID and home into the process environment
 * and may switch the process user, and both stay in force for later requests. The metadata
 * handlers then query one session, fill a message field by field and pack it into the response at
 * the end, so an exception on the way leaves no partial message. A test request runs a short RMAN
 * script and a timed PL/SQL block.
 */
#include "base-handler.h"
#include "owner-scratch-dir.h"
#include "rman.h"
#include "service.h"
#include "soci-oracle.h"
#include <db-proxy/oracle/oracle-error.h>

#include <kst-utils/file-utils.h>
#include <kst-utils/platform/linux/utils.h>
#include <kst-utils/utils.h>

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <google/protobuf/descriptor.h>

#include <cstdlib>

#include "source-type.h"

namespace dbproxy {
namespace {

using agentbackuputils::exception::InternalError;

// Marks a set-up failure of INIT; the later steps still run.
void initFailed(ipc::Response& response, const char* text)
{
    AB_LOG_ERR("default_component", "%s", text);
    // Set without throwing, so the dispatcher keeps ERR and the remaining steps still run. If
    // several steps fail, the text of the last one is answered, while the log has them all.
    response.set_type(ipc::ERR);
    response.set_error_string(text);
}

// Whether any oracle.DBFile, at any depth of `message`, has an ASM path.
bool holdsAsmPath(const google::protobuf::Message& message)
{
    // A DBFile ends the descent: its own path decides, and an empty path counts as not ASM.
    if (const auto* file = dynamic_cast<const oracle::DBFile*>(&message)) {
        return !file->path().empty() && std::get<0>(KSTUtils::isASMPath(file->path()));
    }
    const auto* descriptor = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const auto* field = descriptor->field(i);
        // Only message fields can contain a DBFile, so scalar fields, strings and enums are
        // skipped.
        if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
            continue;
        }
        if (field->is_repeated()) {
            for (int j = 0; j < reflection->FieldSize(message, field); ++j) {
                // Repeated fields have no presence flag and are walked by index; a singular
                // message is entered only when it is set. The search stops at the first match.
                if (holdsAsmPath(reflection->GetRepeatedMessage(message, field, j))) {
                    return true;
                }
            }
        } else if (reflection->HasField(message, field) && holdsAsmPath(reflection->GetMessage(message, field))) {
            return true;
        }
    }
    return false;
}

class ConnectHandler : public BaseHandler {
public:
    ConnectHandler() : BaseHandler(ipc::INIT) {}

    void Handle(const ipc::Request& request, ipc::Response& response) override
    {
        oracle::OraTab oratab;
        if (!request.message().UnpackTo(&oratab)) {
            initFailed(response, "parse message failed");
            // Drops whatever a failed parse left behind, so the variables below are set to empty
            // strings and not to half-read values.
            oratab.Clear();
        }
        // The final 1 overwrites an inherited value, so the process works with the requested
        // instance whatever environment it was started in.
        if (::setenv("ORACLE_SID", oratab.sid().c_str(), 1) != 0) {
            initFailed(response, "set sid failed");
        }
        if (::setenv("ORACLE_HOME", oratab.home().c_str(), 1) != 0) {
            initFailed(response, "set oracle home failed");
        }
        // Asks Oracle's Java-based cluster tools, such as srvctl, for English messages whatever
        // the host's locale.
        if (::setenv("SRVM_PROPERTY_DEFS", "-Duser.language=en", 1) != 0) {
            initFailed(response, "set SRVM_PROPERTY_DEFS failed");
        }
        if (request.auth_info().type() == ipc::OS_AUTH) {
            // Comes after the environment is set and affects the whole process, so later requests
            // run under this account too.
            KSTUtils::changeProcessUser(request.auth_info().user());
        } else if (!isVmSource()) {
            KSTUtils::SetRootGroups();
        }
    }
};

class GetOracleMetaHandler : public BaseHandler {
public:
    GetOracleMetaHandler() : BaseHandler(ipc::GET_META) {}

    void Handle(const ipc::Request& request, ipc::Response& response) override
    {
        OracleSoci db(request.auth_info(), Service::getAbortFlag(), true);
        if (!request.message().Is<oracle::OraTab>()) {
            throw InternalError("unexpected message in GetOracleMetaHandler");
        }
        oracle::Instance instance;
        instance.set_is_rac(db.isRAC());
        instance.set_status(db.getDatabaseStatus());
        instance.set_instance_type(db.getInstanceType());
        instance.set_version(db.getVersion());
        *instance.mutable_name() = db.getName();
        instance.set_open_mode(db.getOpenMode());
        if (instance.open_mode() == oracle::OpenMode::MOUNTED) {
            // Raised by hand with Oracle's own number, so the caller receives ERR_ORACLE with code
            // 1109 just as if the server had reported it. The queries below are not attempted on a
            // database that is only mounted.
            throw oracleclient::OracleError(1109, "database not open");
        }
        instance.set_is_data_guard(db.isDataGaurd());
        std::vector<int> version;
        try {
            version = KSTUtils::parseOracleVersion(instance.version());
        } catch (const std::exception& error) {
            AB_LOG_ERR("default_component", "parse oracle version failed, what: [%s]", error.what());
        }
        // Container databases exist from release 12 on, so the check runs only above 11:
        // 19.3.0.0.0 gives 19 and asks isCDB, while 11.2.0.4.0 gives 11 and does not. A version
        // that could not be parsed leaves the vector empty, and the PDB list is left out without
        // failing the request.
        if (!version.empty() && version.front() > 11 && db.isCDB()) {
            *instance.mutable_pdbs() = db.getPDB();
        }
        instance.set_log_mode(db.getLogMode());
        *instance.mutable_redo_log() = db.getLogFiles();
        *instance.mutable_standby_log() = db.getStandByLogs();
        *instance.mutable_data_file() = db.getDataFiles();
        *instance.mutable_temp_file() = db.getTempFiles();
        *instance.mutable_control_file() = db.getControlFiles();
        // Never through a fixed name in /tmp: another user could hold it, or place a link there before Oracle writes.
        const OwnerScratchDir scratch;
        const std::string pfile = scratch.file(kPfileName);
        // This call has to come before getFileMeta, which needs the file to exist, and both before
        // the deletion.
        instance.set_pfile_content(db.getPFileContent(pfile));
        instance.set_pfile_meta(KSTUtils::getFileMeta(pfile));
        try {
            KSTUtils::deleteFile(pfile);
        } catch (const std::exception& error) {
            AB_LOG_ERR("default_component", "delete temp pfile failed, what: [%s]", error.what());
        }
        // Has to stay after the file lists are filled, since it searches the whole message for ASM
        // paths; called earlier, it would miss the ones added later.
        instance.set_is_asm(holdsAsmPath(instance));
        response.mutable_message()->PackFrom(instance);
    }
};

class GetOracleASMMetaHandler : public BaseHandler {
public:
    GetOracleASMMetaHandler() : BaseHandler(ipc::ORACLE_GET_ASM_META) {}

    void Handle(const ipc::Request& request, ipc::Response& response) override
    {
        OracleSoci db(request.auth_info(), Service::getAbortFlag(), false);
        db.connect("sysasm");
        // Only the type of the message is checked; its contents are not read, because the instance
        // was already chosen through the environment.
        if (!request.message().Is<oracle::OraTab>()) {
            throw InternalError("unexpected message in GetOracleMetaHandler");
        }
        oracle::ASMInstance asm_instance;
        asm_instance.set_version(db.getVersion());
        *asm_instance.mutable_disk_groups() = db.getASMDiskInfo();
        response.mutable_message()->PackFrom(asm_instance);
    }
};

class TestHandler : public BaseHandler {
public:
    TestHandler() : BaseHandler(ipc::TEST) {}

    void Handle(const ipc::Request& request, ipc::Response&) override
    {
        RMAN(request.auth_info()).add("LIST BACKUP;").runScript();
        SqlRunner runner(Service::getAbortFlag());
        runner.connect(request.auth_info(), "sysdba");
        // DBMS_LOCK.SLEEP counts in seconds, so this keeps a call running on the session for about
        // 15 seconds.
        runner.ExecuteSql("BEGIN\nDBMS_LOCK.SLEEP(15);END;");
    }
};

ConnectHandler handler_ConnectHandler;
GetOracleMetaHandler handler_GetOracleMetaHandler;
GetOracleASMMetaHandler handler_GetOracleASMMetaHandler;
TestHandler handler_TestHandler;

} // namespace
} // namespace dbproxy
