/*
 * Writes the agent's account type, zone, private key and access token to a JSON file for mass
 * deployment. handle() gathers the connection and both credentials before it opens any file, so an
 * incomplete set does not replace an earlier one. writePrivateFileReplacing() then puts the text
 * in place in one step.
 */
#include <fcntl.h>

#include <exception>
#include <optional>

#include "orvik/scoped_resource/scoped_fd.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "platform/paths.h"
#include "service-handlers/credential_handlers.h"

namespace {

constexpr const char* kComponent = "default_component";
// The install helper reads this name, backslash included.
constexpr const char* kMassDeployFileName = "\\palisoragentagentmsiconf.json";
constexpr mode_t kPrivateFileMode = 0600;

// A fresh 0600 file beside the target, synced and renamed over it: an existing file's mode or a planted link
// never receives the credentials.
bool writePrivateFileReplacing(const std::string& path, const std::string& text)
{
    // Held in an optional so that opening, writing and committing can each have their own error
    // message while the object lives across all three blocks.
    std::optional<orvik::ScopedAtomicFd> file;
    try {
        file.emplace(orvik::Path(path), O_WRONLY | O_CREAT | O_TRUNC, kPrivateFileMode);
    } catch (const std::exception&) {
        PERENNA_LOG_ERROR(kComponent, "Failed to open file at '%s'.\n", path.c_str());
        return false;
    }
    try {
        file->write(text.data(), text.size());
    } catch (const std::exception& e) {
        PERENNA_LOG_ERROR(kComponent, "write exception: %s\n", e.what());
        return false;
    }
    try {
        // The target changes only here. A return before this point leaves the earlier file as it
        // was.
        file->commit();
    } catch (const std::exception&) {
        PERENNA_LOG_ERROR(kComponent, "Failed to open file at '%s'.\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

int ServiceDumpAuthInfoHandler::handle(const Json::Value& /*request*/, Json::Value& /*response*/)
{
    PERENNA_LOG_INFO(kComponent, "get internal cmd, dump auth info for mass deploy");
    ConnectionInfo connection;
    ProxyInfo proxy;
    // An agent that is not connected has nothing to dump: the result is 0 and no file is written,
    // so success alone does not prove that the file exists.
    if (loadConnectionInfo(getConnectionInfoMutex(), connection, proxy) < 0) {
        PERENNA_LOG_INFO(kComponent, "not connected");
        return 0;
    }
    std::string privateKey;
    if (CredentialStoreService::instance().get(CacheKey::PrivateKey, privateKey) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get private key in credential store");
        return -1;
    }
    std::string accessToken;
    if (CredentialStoreService::instance().get(CacheKey::AccessToken, accessToken) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get access token in credential store");
        return -1;
    }
    Json::Value content;
    content["ACCOUNT_TYPE"] = connection.account_type;
    content["SUBSCRIPTION_ID"] = "";
    content["ZID"] = Vyre::ApiService::instance().getZone();
    content["PRIVATE_KEY"] = privateKey;
    content["ACCESS_TOKEN"] = accessToken;
    // The two parts are joined without a slash. On Linux a backslash is an ordinary character in a
    // file name, so a data directory of "/opt/data" gives a file in /opt whose name begins with
    // "data\".
    if (!writePrivateFileReplacing(Paths::instance().getDataDir() + kMassDeployFileName, content.toStyledString())) {
        PERENNA_LOG_ERROR(kComponent, "write file failed");
        return -1;
    }
    return 0;
}
