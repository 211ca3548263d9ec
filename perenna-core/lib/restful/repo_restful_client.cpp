#include "restful/repo_restful_client.h"

#include "orvik/fmt/json.h"
#include "transfer_agent/vyre_call.h"
#include "transfer_agent/vyre_service_endpoints.h"

namespace orvik {
namespace {

constexpr int RetryCount = 10;

void deleteTarget(const AuthInfo& auth, const std::string& route, const RestClient::QueryFields& queries,
                  const std::string& body)
{
    RestClient::Connection connection(getBackupServiceUrl());
    connection.SetHttpTwo(true);
    connection.SetVyrePrivateKey(auth.getPrivateKey());
    RestClient::Request request = getDedupInternalRequest(auth);
    request.path = PERENNIAL_PROXY + route;
    request.queries = queries;
    request.body = body;
    vyre_call::send(connection, request, vyre_call::Verb::Delete, RetryCount);
}

Json::Value targetBody(const TargetInfo& targetInfo, const std::string& workloadUid)
{
    Json::Value pair(Json::objectValue);
    pair["workload_uid"] = workloadUid;
    pair["target_id"] = targetInfo.targetId;
    Json::Value body(Json::objectValue);
    body["target_type"] = targetInfo.targetType;
    body["workload_target_id_pairs"].append(pair);
    return body;
}

} // namespace

void RepoRestfulClient::DeleteTargetV1(const AuthInfo& auth, const std::string& targetId)
{
    deleteTarget(auth, "/backup/internal/v1/repo/target", {{"target_ids", targetId}}, "");
}

void RepoRestfulClient::DeleteCopyTarget(const AuthInfo& auth, const std::string& connectionId,
                                         const TargetInfo& targetInfo, const std::string& workloadUid)
{
    Json::Value body = targetBody(targetInfo, workloadUid);
    body["connection_id"] = connectionId;
    deleteTarget(auth, "/backup/internal/v2/repo/target", {}, fmt::to_string(body));
}

void RepoRestfulClient::DeleteBackupTarget(const AuthInfo& auth, const TargetInfo& targetInfo)
{
    deleteTarget(auth, "/backup/internal/v2/repo/target", {}, fmt::to_string(targetBody(targetInfo, "")));
}

} // namespace orvik
