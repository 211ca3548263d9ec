#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "orvik/os/fs_util.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "platform/paths.h"
#include "service-handlers/credential_handlers.h"
#include "utility/random_string.h"

namespace {

constexpr const char* kComponent = "default_component";
// The install helper reads this name, backslash included.
constexpr const char* kMassDeployFileName = "\\palisoragentagentmsiconf.json";

// A fresh 0600 file beside the target, synced and renamed over it: an existing file's mode or a planted link
// never receives the credentials.
bool writePrivateFileReplacing(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".tmp-" + generateRandomHexString(12);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to open file at '%s'.\n", path.c_str());
        return false;
    }
    try {
        orvik::os::writeAdv(fd, text.data(), text.size());
        orvik::os::fsyncAdv(fd, temporary);
    } catch (const std::exception& e) {
        PERENNA_LOG_ERROR(kComponent, "write exception: %s\n", e.what());
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to open file at '%s'.\n", path.c_str());
        ::unlink(temporary.c_str());
        return false;
    }
    orvik::os::syncDirectoryOf(path);
    return true;
}

} // namespace

int ServiceDumpAuthInfoHandler::handle(const Json::Value& /*request*/, Json::Value& /*response*/)
{
    PERENNA_LOG_INFO(kComponent, "get internal cmd, dump auth info for mass deploy");
    ConnectionInfo connection;
    ProxyInfo proxy;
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
    if (!writePrivateFileReplacing(Paths::instance().getDataDir() + kMassDeployFileName, content.toStyledString())) {
        PERENNA_LOG_ERROR(kComponent, "write file failed");
        return -1;
    }
    return 0;
}
