#include "perenna-client/protocol/api_service.h"
#include "service-handlers/info_handlers.h"
#include "state/backup_data_manager.h"

std::string getPortalDeviceKind()
{
    BackupPlan plan;
    if (BackupDataManager::getInstance().getBackupPlan(plan) != 0) {
        return "";
    }
    switch (plan.backup_type) {
    case 2:
        return "endpoint";
    case 3:
        return "server";
    default:
        return "";
    }
}

namespace {

// The site becomes a host name label of a link shown to the user.
bool isHostLabel(const std::string& text)
{
    return !text.empty() && text.size() <= 63 &&
           text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
}

} // namespace

bool extractVyreSite(const std::string& text, std::string& site)
{
    const size_t at = text.find('@');
    if (at == std::string::npos || text.find(".vyre") == std::string::npos) {
        return false;
    }
    const std::string domain = text.substr(at + 1);
    site = domain.substr(0, domain.find(".vyre"));
    return true;
}

int ServiceGetPortalLinkHandler::handle(const Json::Value& request, Json::Value& response)
{
    if (request.isMember("subaction") && !request["subaction"].isString()) {
        return refuseMemberType(response);
    }
    const std::string subaction = request.get("subaction", "web_console").asString();
    ConnectionInfo connection;
    if (subaction != "help") {
        ProxyInfo proxy;
        if (loadConnectionInfo(getConnectionInfoMutex(), connection, proxy) < 0) {
            response["error"]["code"] = -1;
            response["error"]["reason"] = "failed to get connection info";
            return -1;
        }
    }
    const Vyre::ApiService& api = Vyre::ApiService::instance();
    const std::string deviceId = std::to_string(connection.device_id);
    std::string url;
    if (subaction == "web_console") {
        const std::string kind = getPortalDeviceKind();
        url = api.getServiceUrl() + (kind.empty() ? "/on-premises/endpoint" : "/on-premises/" + kind + "/" + deviceId);
    } else if (subaction == "restore_portal") {
        std::string site;
        const bool ownSite =
            connection.account_type != "zelm" && extractVyreSite(connection.email, site) && isHostLabel(site);
        url = (ownSite ? api.buildServiceHost(site) : api.getServiceUrl()) + "/portal/devices/" + deviceId;
    } else if (subaction == "help") {
        url = PALISOR_HELP_LINK_BASE "/palisor-agent-help";
    } else if (subaction == "subscription") {
        url = api.getServiceUrl() + "/subscription";
    }
    response["url"] = url;
    return 0;
}
