// Projects of the quota service, reached with the service user of the settings.
#include "orvik/env.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/transfer_agent/vyreservice_agent.h"
#include "transfer_agent/vyre_call.h"

namespace orvik {
namespace {

constexpr const char* DefaultQuotaServiceUrl = "https://quota.us.vyre-dev.palisor-test.net";

// No built-in credential: the service user and password must be set (an empty user sends none).
std::unique_ptr<RestClient::Connection> quotaConnection()
{
    const auto user = process::getOptionalEnv("VYREQUOTA_USER");
    const auto password = process::getOptionalEnv("VYREQUOTA_PASSWD");
    if (!user || !password) {
        ORVIK_THROW(exception::InvalidArgument,
                    "quota service credentials are not set: VYREQUOTA_USER[%s] VYREQUOTA_PASSWD[%s]",
                    user ? "set" : "unset", password ? "set" : "unset");
    }
    auto connection = std::make_unique<RestClient::Connection>(
        process::getOptionalEnv("VYREQUOTA_URL").value_or(DefaultQuotaServiceUrl));
    connection->SetBasicAuth(*user, *password);
    return connection;
}

// An id becomes one path component: refused when it could leave it, encoded otherwise.
std::string pathComponent(const char* what, const std::string& id)
{
    if (id.find_first_of("/?#") != std::string::npos || id.find("..") != std::string::npos) {
        ORVIK_THROW(exception::InvalidArgument, "Invalid %s[%s]", what, id.c_str());
    }
    return RestClient::urlEncode(id);
}

} // namespace

void VyreServiceAgent::updateQuota(const std::string& projectId, const std::string& targetId, uint64_t usedBytes,
                                   int retryTimes)
{
    const auto connection = quotaConnection();
    RestClient::Request request;
    request.path =
        "/v1/project/" + pathComponent("projectId", projectId) + "/target/" + pathComponent("targetId", targetId);
    Json::Value body(Json::objectValue);
    body["used_bytes"] = Json::UInt64(usedBytes);
    request.body = fmt::to_string(body);
    vyre_call::send(*connection, request, vyre_call::Verb::Put, retryTimes);
}

Project VyreServiceAgent::getProject(const std::string& projectId, int retryTimes)
{
    const auto connection = quotaConnection();
    if (projectId.empty()) {
        ORVIK_THROW(exception::InvalidArgument, "Invalid empty projectId");
    }
    RestClient::Request request;
    request.path = "/v1/project/" + pathComponent("projectId", projectId);
    const Json::Value answer = vyre_call::send(*connection, request, vyre_call::Verb::Get, retryTimes);
    Project project;
    project.accountId = fmt::as_string(answer, "account_id");
    project.id = fmt::as_string(answer, "id");
    project.product = fmt::as_string(answer, "product");
    project.quota = fmt::as_uint64(answer, "quota");
    project.usedBytes = fmt::as_uint64(answer, "used_bytes");
    if (fmt::is_member(answer, "metadata")) {
        project.metadata = answer["metadata"];
    }
    return project;
}

Json::Value VyreServiceAgent::listProject(const std::string& accountId, int retryTimes)
{
    if (accountId.empty()) {
        ORVIK_THROW(exception::InvalidArgument, "Invalid empty accountId");
    }
    const auto connection = quotaConnection();
    RestClient::Request request;
    request.path = "/v1/project";
    request.queries.emplace("account_id", accountId);
    request.queries.emplace("product", process::getOptionalEnv("VYREQUOTA_PRODUCT").value_or("quillstore"));
    return vyre_call::send(*connection, request, vyre_call::Verb::Get, retryTimes);
}

std::string VyreServiceAgent::getProjectId(const std::string& accountId)
{
    const Json::Value answer = listProject(accountId, 5);
    if (!fmt::is_member(answer, "projects") || !answer["projects"].isArray() || answer["projects"].empty()) {
        return "";
    }
    return fmt::as_string(answer["projects"][0], "id");
}

} // namespace orvik
