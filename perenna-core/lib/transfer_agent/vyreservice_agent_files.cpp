// Deletion of repository files and versions, and the compaction list of the backup service.
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/transfer_agent/vyreservice_agent.h"
#include "transfer_agent/vyre_call.h"
#include "transfer_agent/vyre_service_endpoints.h"

namespace orvik {
namespace {

constexpr int BackupServiceRetryCount = 10;

Json::Value backupServiceCall(const AuthInfo& auth, RestClient::Request& request, vyre_call::Verb verb)
{
    RestClient::Connection connection(getBackupServiceUrl());
    connection.SetHttpTwo(true);
    connection.SetVyrePrivateKey(auth.getPrivateKey());
    return vyre_call::send(connection, request, verb, BackupServiceRetryCount);
}

RestClient::Request deletion(const AuthInfo& auth, const std::string& route, const std::list<Path>& filePaths)
{
    RestClient::Request request = getDedupInternalRequest(auth);
    request.path = PERENNIAL_PROXY + route;
    for (const auto& path : filePaths) {
        request.queries.emplace("paths", path.str());
    }
    return request;
}

std::string flag(bool value)
{
    return value ? "true" : "false";
}

} // namespace

void VyreServiceAgent::deleteFile(const AuthInfo& auth, const std::list<Path>& filePaths, bool updateQuota)
{
    RestClient::Request request = deletion(auth, "/backup/internal/v1/task/file", filePaths);
    request.queries.emplace("update_quota", flag(updateQuota));
    backupServiceCall(auth, request, vyre_call::Verb::Delete);
}

void VyreServiceAgent::deleteVersion(const AuthInfo& auth, const std::list<Path>& filePaths)
{
    RestClient::Request request = deletion(auth, "/backup/internal/v1/task/version", filePaths);
    backupServiceCall(auth, request, vyre_call::Verb::Delete);
}

void VyreServiceAgent::deleteVersionV2(const AuthInfo& auth, const std::list<Path>& filePaths, uint64_t delay,
                                       bool updateQuota)
{
    RestClient::Request request = deletion(auth, "/backup/internal/v2/task/version", filePaths);
    request.queries.emplace("update_quota", flag(updateQuota));
    request.queries.emplace("delay_delete_second", std::to_string(delay));
    backupServiceCall(auth, request, vyre_call::Verb::Delete);
}

std::vector<std::string> VyreServiceAgent::getCompactSyncList(const AuthInfo& auth,
                                                              const std::vector<std::string>& filePaths)
{
    RestClient::Request request = getDedupRequest(auth);
    request.path = "/perennial/backup/v1/task/compact/sync";
    Json::Value body(Json::objectValue);
    body["file_paths"] = Json::Value(Json::arrayValue);
    for (const auto& path : filePaths) {
        body["file_paths"].append(path);
    }
    request.body = fmt::to_string(body);
    const Json::Value answer = backupServiceCall(auth, request, vyre_call::Verb::Post);
    if (!fmt::is_member(answer, "file_exists") || !answer["file_exists"].isArray()) {
        ORVIK_THROW(exception::Exception, "no file_exists found, account [%s]", auth.getAccountId().c_str());
    }
    const Json::Value& exists = answer["file_exists"];
    if (exists.size() != filePaths.size()) {
        ORVIK_THROW(exception::Exception, "output size [%u], input size [%zu] not matched, account [%s]", exists.size(),
                    filePaths.size(), auth.getAccountId().c_str());
    }
    std::vector<std::string> existing;
    for (Json::ArrayIndex i = 0; i < exists.size(); ++i) {
        if (fmt::as_bool(exists[i])) {
            existing.push_back(filePaths[i]);
        }
    }
    return existing;
}

} // namespace orvik
