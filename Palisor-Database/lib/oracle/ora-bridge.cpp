#include "palisor-database/ora-bridge.h"

#include <agent-backup-utils/platform/process-util.h>
#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>
#include <kst-utils/cmd-runner.h>
#include <kst-utils/file-utils.h>
#include <kst-utils/platform/linux/utils.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <utility>

namespace ZELMKSTB {

namespace ex = agentbackuputils::exception;

namespace {

constexpr const char* kProxySocketPath = "/tmp/Palisor-DataDase-ORACLE.sock";
constexpr const char* kProxyProgram = "ora-bridge";
constexpr const char* kProxyLanguage = "AMERICAN_AMERICA.AL32UTF8";
constexpr int kVersionOutputTimeout = 120;
// About two hours: the checks of one exchange, each followed by a wait of up to a second.
constexpr int kExchangeChecks = 7200;
constexpr int kCheckWaitMs = 1000;
constexpr int kPollMs = 10;

const char* const kLinkedLibraries[] = {"libclntsh.so.", "libocci.so."};

orvik::threads::Mutex& channelMutex()
{
    static orvik::threads::Mutex mutex;
    return mutex;
}

// The home's libraries ahead of the service's own path; never an empty element, which would stand for the
// working directory.
std::string libraryPathFor(const std::string& oracleHome)
{
    const std::string inherited = agentbackuputils::process::getEnv("LD_LIBRARY_PATH", "");
    return inherited.empty() ? oracleHome + "/lib" : oracleHome + "/lib:" + inherited;
}

// "sqlplus -v" of the home, with the home's environment given to the child alone.
class SqlplusVersionCommand : public KSTUtils::Command {
public:
    SqlplusVersionCommand(const std::string& oracleHome, const std::string& libraryPath)
        : Command({oracleHome + "/bin/sqlplus", "-v"})
    {
        m_proc->setEnv("ORACLE_HOME", oracleHome);
        m_proc->setEnv("LD_LIBRARY_PATH", libraryPath);
    }
};

// Whether `transfer` ends within a second; the wait goes through the sleep hook, so tests pass it at once.
bool endsWithinACheck(const std::future<void>& transfer)
{
    for (int waited = 0;; waited += kPollMs) {
        if (transfer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            return true;
        }
        if (waited >= kCheckWaitMs) {
            return false;
        }
        agentbackuputils::sleep(kPollMs);
    }
}

// `into` stays as it was unless the answer holds a T.
template <typename T> void unpackAnswer(const ipc::Response& response, T& into, const char* unexpected)
{
    T answer;
    if (!response.message().Is<T>() || !response.message().UnpackTo(&answer)) {
        throw ex::InternalError("%s", unexpected);
    }
    into = std::move(answer);
}

} // namespace

OraBridge::OraBridge(const ipc::AuthInfo& auth, const std::string& oracleHome, const std::string& logPath)
    : m_channel(channelMutex()), m_auth_info(auth), m_log_path(logPath)
{
    if (m_server.open(kProxySocketPath) != 0) {
        AB_LOG_ERR("default_component", "can not list socket, path: %s", kProxySocketPath);
        return;
    }
    const std::string libraryPath = libraryPathFor(oracleHome);
    std::string output;
    {
        SqlplusVersionCommand version(oracleHome, libraryPath);
        version.execute();
        output = version.parseOutput(kVersionOutputTimeout);
    }
    std::smatch match;
    if (!std::regex_search(output, match, std::regex(R"(Release\s(\d+)\.(\d+))"))) {
        AB_LOG_ERR("default_component", "can not match version from sqlplus, output: %s", output.c_str());
        return;
    }
    if (!linkClientLibraries(oracleHome, match[1].str())) {
        return;
    }
    const std::filesystem::path serviceDir = std::filesystem::path(KSTUtils::getExePath()).parent_path();
    m_proc = std::make_shared<agentbackuputils::process::SubProcess>(
        std::vector<std::string>{(serviceDir / kProxyProgram).string(), "-l", m_log_path});
    m_proc->keepEnv(true);
    m_proc->setEnv("ORACLE_HOME", oracleHome);
    m_proc->setEnv("NLS_LANG", kProxyLanguage);
    m_proc->setEnv("LD_LIBRARY_PATH", libraryPath);
    m_proc->forkBackground();
    // The proxy we started, and no other process, receives the credentials.
    if (!m_server.isReady(m_proc->getChildPid())) {
        AB_LOG_ERR("default_component", "db proxy binary is not ready");
        return;
    }
    m_ready = true;
}

bool OraBridge::linkClientLibraries(const std::string& oracleHome, const std::string& major)
{
    try {
        const std::filesystem::path serviceDir = std::filesystem::path(KSTUtils::getExePath()).parent_path();
        const std::filesystem::path linkDir = serviceDir.parent_path() / "lib";
        for (const char* library : kLinkedLibraries) {
            KSTUtils::deleteFile(linkDir / (std::string(library) + "19.1"));
        }
        for (const char* library : kLinkedLibraries) {
            std::filesystem::create_symlink(oracleHome + "/lib/" + library + major + ".1",
                                            linkDir / (std::string(library) + "19.1"));
        }
    } catch (const std::exception& error) {
        AB_LOG_ERR("default_component", "create oracle lib symlink failed, what: %s", error.what());
        return false;
    }
    return true;
}

ipc::Request OraBridge::request(ipc::RequestType type) const
{
    ipc::Request built;
    built.set_type(type);
    *built.mutable_auth_info() = m_auth_info;
    return built;
}

ipc::Response OraBridge::exchange(ipc::RequestType type, const google::protobuf::Message& message)
{
    ipc::Request built = request(type);
    built.mutable_message()->PackFrom(message);
    ipc::Response response;
    _send(built, response);
    return response;
}

void OraBridge::_send(const ipc::Request& request, ipc::Response& response)
{
    const std::string bytes = request.SerializeAsString();
    std::string answer;
    std::future<void> transfer = std::async(std::launch::async, [this, &bytes, &answer] {
        if (m_server.send(bytes, nullptr) != 0) {
            throw ex::InternalError("send request failed");
        }
        if (m_server.recv(answer, nullptr) != 0) {
            throw ex::InternalError("recv request failed");
        }
    });
    for (int left = kExchangeChecks;; --left) {
        if (left == 0) {
            // The proxy's end of the connection goes with it, so the transfer ends with "recv request failed".
            m_proc->killChild();
            break;
        }
        if (endsWithinACheck(transfer)) {
            break;
        }
    }
    transfer.get();
    if (!response.ParseFromString(answer)) {
        throw ex::InternalError("parse response failed");
    }
    if (response.type() == ipc::ERR || response.type() == ipc::ERR_ORACLE) {
        throw ex::OracleError(response.error_code(), "%s", response.error_string().c_str());
    }
}

void OraBridge::init(const google::protobuf::Message& oratab)
{
    exchange(ipc::INIT, oratab);
}

oracle::Instance OraBridge::getMeta(const google::protobuf::Message& oratab)
{
    oracle::Instance instance;
    unpackAnswer(exchange(ipc::GET_META, oratab), instance, "Unexpect proto type in get oracle instance");
    return instance;
}

void OraBridge::test(const std::string& anyBytes)
{
    ipc::Request built = request(ipc::TEST);
    built.mutable_message()->ParseFromString(anyBytes);
    ipc::Response response;
    _send(built, response);
}

void OraBridge::backupLog(oracle::Instance& instance)
{
    unpackAnswer(exchange(ipc::BACKUP_LOG, instance), instance, "Unexpect proto type in backup log");
}

void OraBridge::backupBegin(oracle::Instance& instance)
{
    unpackAnswer(exchange(ipc::BACKUP_BEGIN, instance), instance, "Unexpect proto type in begin backup");
}

void OraBridge::backupEnd(const oracle::Instance& instance)
{
    exchange(ipc::BACKUP_END, instance);
}

void OraBridge::truncateLog(const oracle::Instance& instance)
{
    exchange(ipc::TRUNCATE_LOG, instance);
}

oracle::ASMInstance OraBridge::getASMMeta(const google::protobuf::Message& oratab)
{
    oracle::ASMInstance instance;
    unpackAnswer(exchange(ipc::ORACLE_GET_ASM_META, oratab), instance, "Unexpect proto type in get ASM instance");
    return instance;
}

void OraBridge::recoverPreCheck(const ipc::OracleRecoverDatabaseRequest& request)
{
    exchange(ipc::ORACLE_RECOVER_PRE_CHECK, request);
}

void OraBridge::recoverDB(const ipc::OracleRecoverDatabaseRequest& request)
{
    exchange(ipc::ORACLE_RECOVER_DB, request);
}

void OraBridge::renameDG(const ipc::renameDGRequest& request)
{
    exchange(ipc::ORACLE_RENAME_DG, request);
}

void OraBridge::mountASM(const ipc::MountASMRequest& request)
{
    exchange(ipc::ORACLE_MOUNT_ASM, request);
}

void OraBridge::umountASM(const ipc::MountASMRequest& request)
{
    exchange(ipc::ORACLE_UMOUNT_ASM, request);
}

} // namespace ZELMKSTB
