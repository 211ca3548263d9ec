// The installer link added to a version error, and the activity log of an incompatible version written once.
#include <atomic>
#include <regex>

#include "orvik/exception/exception_base.h"
#include "perenna-client/base/component_log.h"
#include "services/client-log-service.h"
#include "utility/control_utility.h"

namespace ControlUtility {

namespace {

constexpr const char* kComponent = "default_component";
constexpr int kActivityVersionIncompatible = 7155;
// The limit is inclusive: 64 characters pass and 65 are refused.
constexpr size_t kMaxLinkPartLength = 64;

std::atomic<bool>& versionErrorFlag()
{
    // True means that the activity entry may still be written. The function-local static gives
    // logging and rearming one shared flag, initialised safely on first use from any thread.
    static std::atomic<bool> flag{true};
    return flag;
}

std::string stringParam(const Json::Value& params, const char* name)
{
    // The type of params is tested first because looking up a name is valid only on an object or
    // null value. A missing member reads as null, so it ends as "" just like one of another type.
    if (!params.isObject() || !params[name].isString()) {
        return "";
    }
    return params[name].asString();
}

// Server text becomes part of a link shown to the user: only short plain names.
bool isLinkSafe(const std::string& text)
{
    // The + needs at least one character, so the "" of a missing parameter is refused too, and
    // regex_match must cover the whole text.
    static const std::regex plain("[A-Za-z0-9._-]+");
    return text.size() <= kMaxLinkPartLength && std::regex_match(text, plain);
}

} // namespace

void addAgentDownloadLink(const orvik::exception::Exception& exception, Json::Value& response)
{
    const Json::Value params = exception.getErrorParams();
    const std::string serverVersion = stringParam(params, "server_version");
    const std::string model = stringParam(params, "model_type");
    const bool versionSafe = isLinkSafe(serverVersion);
    const bool modelSafe = isLinkSafe(model);
    if (versionSafe) {
        response["error"]["server_version"] = serverVersion;
    }
    if (modelSafe) {
        response["error"]["model_type"] = model;
    }
    // The link needs both parts. A part that passed alone stays in the response, and a refused one
    // is logged as empty text.
    if (!versionSafe || !modelSafe) {
        PERENNA_LOG_WARNING(kComponent, "No agent download link: server version '%s', model '%s'",
                            versionSafe ? serverVersion.c_str() : "", modelSafe ? model.c_str() : "");
        return;
    }
    const std::string link =
        std::string(PALISOR_AGENT_DOWNLOAD_PAGE) + model + "?version=" + serverVersion + "#utilities";
    response["error"]["installer_url"] = link;
    PERENNA_LOG_INFO(kComponent, "Agent download link for %s %s: %s", model.c_str(), serverVersion.c_str(),
                     link.c_str());
}

void logVersionIncompatibleOnce()
{
    // exchange reads and clears the flag in one step, so of several threads arriving together just
    // one sees true and writes the entry.
    if (versionErrorFlag().exchange(false)) {
        ClientLogService::getInstance().insertActivityLog(kActivityVersionIncompatible, Json::Value(), false, true);
    }
}

void rearmVersionIncompatibleLog()
{
    versionErrorFlag().store(true);
}

} // namespace ControlUtility
