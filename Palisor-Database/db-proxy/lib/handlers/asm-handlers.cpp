// ASM disk groups of restored disks: renamed with renamedg, mounted, dismounted and removed from the registration.
#include "base-handler.h"
#include "service.h"
#include "soci-oracle.h"
#include "sql-arguments.h"
#include <db-proxy/oracle/oracle-error.h>

#include <kst-utils/cmd-runner.h>
#include <kst-utils/file-utils.h>
#include <kst-utils/random-generator.h>

#include <agent-backup-utils/platform/unix/process.h>
#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace dbproxy {
namespace {

using agentbackuputils::exception::InternalError;
using agentbackuputils::exception::InvalidArgument;

constexpr int kOutputTimeout = 120;
constexpr size_t kConfigSuffixLength = 5;
constexpr int kConfigNameAttempts = 16;
const char* const kUnexpected = "unexpected message in GetOracleMetaHandler";

template <typename Message> Message unpack(const ipc::Request& request)
{
    // UnpackTo fails when the packed type differs from Message or its bytes do not parse; the
    // exception then becomes the ERR answer in the dispatcher.
    Message message;
    if (!request.message().UnpackTo(&message)) {
        throw InternalError("%s", kUnexpected);
    }
    return message;
}

// renamedg reads one disk per line, its fields separated by blanks: a field may hold neither.
void checkRenameRequest(const ipc::renameDGRequest& rename)
{
    // Called for the check alone; the result is not used. Both names later go into the
    // configuration lines and onto the renamedg command line.
    sqlarguments::identifier(rename.old_dg_name());
    sqlarguments::identifier(rename.new_dg_name());
    for (const auto& disk : rename.asm_strings()) {
        for (const char c : disk) {
            // The casts to unsigned char are required: passing a negative char to isspace or
            // iscntrl is undefined behaviour, and bytes above 127 are negative where char is
            // signed.
            if (std::isspace(static_cast<unsigned char>(c)) != 0 || std::iscntrl(static_cast<unsigned char>(c)) != 0) {
                throw InvalidArgument("invalid asm string: [%s]", disk.c_str());
            }
        }
    }
}

// The renamedg configuration file, created exclusively under a fresh name and removed whatever happens.
class ConfigFile {
public:
    ConfigFile()
    {
        // A name that cannot be created, because it is taken or for another reason, leaves _fd at
        // -1 and a new random name is tried, up to 16 times. O_EXCL makes the test for existence
        // and the creation one step.
        for (int attempt = 0; attempt < kConfigNameAttempts && _fd < 0; ++attempt) {
            _path = "/tmp/KRN_CONFIG_" +
                    KSTUtils::RandomGenerator()
                        .setFlag(KSTUtils::RandomGenerator::DIGIT | KSTUtils::RandomGenerator::UPPERCASE)
                        .gen(kConfigSuffixLength);
            // renamedg runs as the Oracle home's owner and must read it; it names disks, nothing secret.
            _fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        }
        // Throwing from the constructor means the destructor does not run, which is right here: no
        // file was opened and there is none to delete.
        if (_fd < 0) {
            throw InternalError("Failed to open file: %s", _path.c_str());
        }
    }
    ~ConfigFile()
    {
        ::close(_fd);
        // Destructors are noexcept by default, so an exception leaving this one would end the
        // process. A failed deletion is therefore only logged.
        try {
            KSTUtils::deleteFile(_path);
        } catch (const std::exception& error) {
            AB_LOG_ERR("default_component", "delete file failed: [%s]", error.what());
        }
    }
    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;

    void write(const std::string& text) const { KSTUtils::writeAll(_fd, text.data(), text.size(), _path); }
    const std::string& path() const { return _path; }

private:
    std::string _path;
    int _fd = -1;
};

// Reads the process environment, where the INIT handler stored the home, so INIT has to run before
// the requests that use it.
std::string oracleHome()
{
    return agentbackuputils::process::getEnv("ORACLE_HOME", "");
}

class RenameDGHandler : public BaseHandler {
public:
    RenameDGHandler() : BaseHandler(ipc::ORACLE_RENAME_DG) {}

    void Handle(const ipc::Request& request, ipc::Response&) override
    {
        const auto rename = unpack<ipc::renameDGRequest>(request);
        checkRenameRequest(rename);
        const std::string home = oracleHome();
        // Lives until Handle returns, so the file is still there while renamedg runs and its
        // output is collected, and it is removed on an exception too.
        const ConfigFile config;
        std::string lines;
        for (const auto& disk : rename.asm_strings()) {
            // With old name DATA and new name DATA2, the disk /dev/sdb gives the line "/dev/sdb
            // DATA DATA2". A blank inside a field would shift the ones after it, which is why the
            // request is checked first.
            lines += disk + " " + rename.old_dg_name() + " " + rename.new_dg_name() + "\n";
        }
        config.write(lines);
        // Phase two renames the disks listed in a configuration file. Phase one, which would
        // discover the disks and write that file, is not run because the lines above take its
        // place.
        KSTUtils::Command renamedg({(std::filesystem::path(home) / "bin" / "renamedg").string(), "phase=two", "-dgname",
                                    rename.old_dg_name(), "-newdgname", rename.new_dg_name(), "config=" + config.path(),
                                    "verbose=true"});
        renamedg.execute();
        AB_LOG_INFO("default_component", "renamedg output: [%s]", renamedg.parseOutput(kOutputTimeout).c_str());
    }
};

class MountOracleASMHandler : public BaseHandler {
public:
    MountOracleASMHandler() : BaseHandler(ipc::ORACLE_MOUNT_ASM) {}

    void Handle(const ipc::Request& request, ipc::Response&) override
    {
        // Passing false goes together with the explicit connect below, which selects sysasm. The
        // handlers that pass true make no connect call of their own.
        OracleSoci db(request.auth_info(), Service::getAbortFlag(), false);
        db.connect("sysasm");
        const auto mount = unpack<ipc::MountASMRequest>(request);
        std::string current;
        for (const auto& name : db.getASMDG()) {
            current += (current.empty() ? "" : ", ") + name;
        }
        AB_LOG_INFO("default_component", "current dg: [%s]", current.c_str());
        // Only the map's values are used, and a protobuf map has no defined iteration order, so
        // the groups must not depend on being mounted in sequence. An exception from one group
        // ends the loop and leaves the groups mounted so far as they are.
        for (const auto& [key, group] : mount.dg_map()) {
            db.mountASMGD(group);
        }
    }
};

class UmountOracleASMHandler : public BaseHandler {
public:
    UmountOracleASMHandler() : BaseHandler(ipc::ORACLE_UMOUNT_ASM) {}

    void Handle(const ipc::Request& request, ipc::Response&) override
    {
        OracleSoci db(request.auth_info(), Service::getAbortFlag(), false);
        db.connect("sysasm");
        const auto umount = unpack<ipc::MountASMRequest>(request);
        const std::string home = oracleHome();
        for (const auto& [key, group] : umount.dg_map()) {
            // The list is read again for each group, so it reflects the dismounts already made. A
            // group that is not listed skips the dismount but still has its registration removed
            // below.
            if (db.getASMDG().count(group) != 0) {
                try {
                    db.disMountASMGD(group);
                } catch (const oracleclient::OracleError& error) {
                    // An Oracle error is logged and the loop goes on to the removal, so one busy
                    // group does not stop the rest. Other exceptions still end the request.
                    AB_LOG_ERR("default_component", "dismount disk group[%s] failed: [%s]", group.c_str(),
                               error.what());
                }
            }
            KSTUtils::SrvctlCommand remove(home, {"remove", "diskgroup", "-diskgroup", group, "-force"});
            remove.execute();
            AB_LOG_INFO("default_component", "srvctl remove disk group msg: [%s]",
                        remove.parseOutput(kOutputTimeout).c_str());
        }
    }
};

// Constructing these objects is what registers the handlers, and nothing refers to them by name.
// If this source were put in a static library, the linker could drop it and its request types
// would be answered as not found.
RenameDGHandler handler_RenameDGHandler;
MountOracleASMHandler handler_MountOracleASMHandler;
UmountOracleASMHandler handler_UmountOracleASMHandler;

} // namespace
} // namespace dbproxy
