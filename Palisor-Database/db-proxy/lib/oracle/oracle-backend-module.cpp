#include "oracle/oracle-backend-module.h"

#include <agent-backup-utils/platform/linux/trusted-library-path.h>
#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <dlfcn.h>
#include <sys/stat.h>

namespace oracleclient {
namespace {

[[noreturn]] void refuse(const std::string& module, const std::string& reason)
{
    throw agentbackuputils::exception::InternalError("Oracle client backend [%s] refused: %s", module.c_str(),
                                                     reason.c_str());
}

std::string loaderError()
{
    const char* error = ::dlerror();
    return error != nullptr ? error : "unknown loader error";
}

} // namespace

std::shared_ptr<OracleClient> loadOracleBackend(const std::string& oracleHome)
{
    const std::string module = oracleHome + "/" + kOracleBackendModule;
    struct stat st {};
    if (::lstat(module.c_str(), &st) != 0) {
        return nullptr;
    }
    std::string resolved;
    std::string reason;
    if (!agentbackuputils::resolveTrustedLibraryPath(module, resolved, reason)) {
        refuse(module, reason);
    }
    // Loaded from the path checked, never through the link that led there; never unloaded, as its client lives on.
    void* handle = ::dlopen(resolved.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        refuse(module, loaderError());
    }
    const auto entry = reinterpret_cast<OracleBackendEntry>(::dlsym(handle, kOracleBackendEntry));
    OracleClient* client = entry != nullptr ? entry() : nullptr;
    if (client == nullptr) {
        refuse(module, std::string("no client from its entry point ") + kOracleBackendEntry);
    }
    AB_LOG_INFO("default_component", "Oracle client backend [%s] loaded", resolved.c_str());
    return std::shared_ptr<OracleClient>(client, [](OracleClient*) {});
}

} // namespace oracleclient
