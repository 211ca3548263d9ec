#include "utility/control_utility.h"

#include "agent-backup-utils/utils/utils.h"
#include "orvik/logger.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/kv_service.h"

namespace ControlUtility {
namespace {

constexpr const char* kComponent = "default_component";

std::string parameterText(const Json::Value& params, const char* name)
{
    return params.isObject() && params[name].isString() ? params[name].asString() : std::string();
}

} // namespace

bool getDeviceIdentifier(std::string& uuid)
{
    uuid.clear();
    if (Cache::KVService::getInstance().get(CacheKey::DeviceUuid, uuid) != 0) {
        ORVIK_LOG_ERROR("Failed to get device uuid in kv table");
        return false;
    }
    return true;
}

void splitToJsonArray(const std::string& text, Json::Value& array)
{
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        array.append(agentbackuputils::trim(text.substr(start, comma - start), " "));
        if (comma == std::string::npos) {
            return;
        }
        start = comma + 1;
    }
}

void addAgentDownloadLink(const orvik::exception::Exception& error, Json::Value& response)
{
    const Json::Value params = error.getErrorParams();
    const std::string version = parameterText(params, "server_version");
    const std::string model = parameterText(params, "model_type");
    if (!version.empty()) {
        response["error"]["server_version"] = version;
    }
    if (!model.empty()) {
        response["error"]["model_type"] = model;
    }
    if (version.empty() || model.empty()) {
        PERENNA_LOG_WARNING(kComponent, "No agent download link: server version '%s', model '%s'", version.c_str(),
                            model.c_str());
        return;
    }
    const std::string link = std::string(PALISOR_AGENT_DOWNLOAD_PAGE) + model + "?version=" + version + "#utilities";
    response["error"]["installer_url"] = link;
    PERENNA_LOG_INFO(kComponent, "Agent download link for %s %s: %s", model.c_str(), version.c_str(), link.c_str());
}

} // namespace ControlUtility
