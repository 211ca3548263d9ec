#include "transfer_agent/vyre_backup_agent.h"

#include <json/value.h>

#include "orvik/callback/callback.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/plain_name.h"
#include "transfer_agent/vyre_call.h"
#include "transfer_agent/vyre_service_endpoints.h"

namespace orvik {
namespace {

constexpr int RetryCount = 10;

void setTarget(RestClient::Request& request, const TargetInfo& targetInfo)
{
    request.headers["x-target-type"] = targetInfo.targetType;
    request.headers["x-target-id"] = targetInfo.targetId;
}

// A fresh connection of one static call on the backup service, through the login's proxy as its streams go: the
// record holds the proxy as a URL with the user info in it.
std::unique_ptr<RestClient::Connection> callConnection(const AuthInfo& auth, const std::string& privateKey,
                                                       bool httpTwo)
{
    auto connection = std::make_unique<RestClient::Connection>(getBackupServiceUrl());
    connection->SetHttpTwo(httpTwo);
    connection->SetVyrePrivateKey(privateKey);
    if (const auto proxy = auth.getHttpProxyServer(); proxy && !proxy->empty()) {
        connection->SetProxy(*proxy);
    }
    return connection;
}

constexpr const char* RefStatRoute = "/perennial/backup/internal/v1/task/file/ref";

// A member of a file-state answer read as leniently as before (missing or null is the type's zero),
// but a member the type cannot be read from is a corrupt answer, not a library exception.
template <typename Read>
auto stateMember(const Json::Value& state, const char* route, const char* key, const char* type, Read read)
{
    if (!state.isObject() && !state.isNull()) {
        ORVIK_THROW(exception::DataCorrupt, "answer of [%s]: a file state is not an object", route);
    }
    try {
        return read(state[key]);
    } catch (const Json::LogicError&) {
        ORVIK_THROW(exception::DataCorrupt, "answer of [%s]: member [%s] is not %s", route, key, type);
    }
}

std::string textMember(const Json::Value& state, const char* route, const char* key)
{
    return stateMember(state, route, key, "a string", [](const Json::Value& v) { return v.asString(); });
}

int64_t int64Member(const Json::Value& state, const char* route, const char* key)
{
    return stateMember(state, route, key, "a 64-bit integer", [](const Json::Value& v) { return v.asInt64(); });
}

uint64_t uint64Member(const Json::Value& state, const char* route, const char* key)
{
    return stateMember(state, route, key, "an unsigned 64-bit integer",
                       [](const Json::Value& v) { return v.asUInt64(); });
}

StatFileStatus statusMember(const Json::Value& state, const char* route)
{
    return static_cast<StatFileStatus>(
        stateMember(state, route, "status", "an integer", [](const Json::Value& v) { return v.asInt(); }));
}

} // namespace

VyreBackupAgent::VyreBackupAgent(const AuthInfo& auth) : VyreServiceAgent(auth, getBackupServiceUrl())
{
    _pVyreK8s->SetHttpTwo(true);
}

VyreBackupAgent::~VyreBackupAgent() = default;

uint64_t VyreBackupAgent::CreateTask(const AuthInfo& auth, const std::string& action, const TargetInfo& targetInfo,
                                     const std::string& identifier, bool updateQuota, uint64_t timeoutSeconds)
{
    const auto connection = callConnection(auth, auth.getPrivateKey(), true);
    RestClient::Request request = getDedupInternalRequest(auth);
    request.path = PERENNIAL_PROXY + "/backup/internal/v1/task";
    request.headers["Content-Type"] = "application/json";
    setTarget(request, targetInfo);
    Json::Value body(Json::objectValue);
    body["action"] = action;
    body["begin_callback"] = HttpRequestCallback::CreateNoOpJson();
    body["timeout"] = Json::UInt64(timeoutSeconds);
    body["target_type"] = targetInfo.targetType;
    body["target_id"] = targetInfo.targetId;
    body["identifier"] = identifier;
    body["update_quota"] = updateQuota ? "true" : "false";
    request.body = fmt::to_string(body);
    return fmt::get_uint64_member(vyre_call::send(*connection, request, vyre_call::Verb::Post, RetryCount), "job_id");
}

std::string VyreBackupAgent::GetDedupToken(const AuthInfo& auth, const TargetInfo& targetInfo, uint64_t jobId)
{
    const auto connection = callConnection(auth, auth.getPrivateKey(), true);
    RestClient::Request request = getDedupRequest(auth);
    request.path = PERENNIAL_PROXY + "/backup/internal/v1/task/token";
    setTarget(request, targetInfo);
    request.headers["Content-Type"] = "application/json";
    request.queries.emplace("job_id", std::to_string(jobId));
    const Json::Value answer =
        vyre_call::send(*connection, request, vyre_call::Verb::Get, RetryCount, vyre_call::Retry::ByErrorParams);
    return fmt::as_string(answer, "token");
}

std::list<Target> VyreBackupAgent::ListTarget(const AuthInfo& auth)
{
    const auto connection = callConnection(auth, "", true);
    RestClient::Request request = getDedupInternalRequest(auth);
    request.path = "/perennial/backup/internal/v1/storage/target";
    const Json::Value answer = vyre_call::send(*connection, request, vyre_call::Verb::Get, RetryCount);
    std::list<Target> targets;
    if (answer.isArray()) {
        for (const auto& entry : answer) {
            targets.push_back({fmt::as_string(entry, "container_name"), fmt::as_string(entry, "id"),
                               fmt::as_string(entry, "project_id"), fmt::as_uint64(entry, "used_bytes")});
        }
    }
    return targets;
}

uint64_t VyreBackupAgent::createTarget(const TargetInfo& targetInfo)
{
    RestClient::Request request = getDedupInternalRequest(_auth);
    request.path = "/perennial/proxy/internal/v1/repo/target";
    setTarget(request, targetInfo);
    return fmt::get_uint64_member(vyre_call::send(*_pVyreK8s, request, vyre_call::Verb::Post, RetryCount),
                                  "server_repo_id");
}

void VyreBackupAgent::createAccount(const vyre::ServiceInfo& serviceInfo)
{
    RestClient::Request request = getDedupInternalRequest(_auth);
    request.path = "/perennial/proxy/internal/v1/account";
    Json::Value body(Json::objectValue);
    body["project_id"] = serviceInfo.projectId;
    body["container_name"] = serviceInfo.containerName;
    body["cluster"] = serviceInfo.swiftUrl;
    request.body = fmt::to_string(body);
    vyre_call::send(*_pVyreK8s, request, vyre_call::Verb::Post, RetryCount);
}

void VyreBackupAgent::deleteAccount()
{
    RestClient::Request request = getDedupInternalRequest(_auth);
    request.path = "/perennial/proxy/internal/v1/account";
    vyre_call::send(*_pVyreK8s, request, vyre_call::Verb::Delete, RetryCount);
}

void VyreBackupAgent::prepareVyreMigration()
{
    RestClient::Request request = getDedupInternalRequest(_auth);
    request.path = PERENNIAL_PROXY + "/backup/internal/v1/repo/migrate";
    vyre_call::send(*_pVyreK8s, request, vyre_call::Verb::Post, RetryCount);
}

uint64_t VyreBackupAgent::resumeTask()
{
    RestClient::Request request = getDedupRequest(_auth);
    request.path = "/perennial/backup/v1/task/resume";
    request.headers["Zelm-Createfile-Token"] = _auth.getToken();
    request.body = "null";
    return static_cast<uint64_t>(
        fmt::get_int64_member(vyre_call::send(*_pVyreK8s, request, vyre_call::Verb::Post, RetryCount), "job_id"));
}

void VyreBackupAgent::checkAgentCapabilities(const CapabilitiesCheckInfo& capabilitiesCheckInfo)
{
    RestClient::Request request = getDedupRequest(_auth);
    request.path = PERENNIAL_PROXY + "/backup/v1/task/capabilities";
    Json::Value info(Json::objectValue);
    set_iterable_json_field(info, "agent_capabilities", capabilitiesCheckInfo.agentCapabilities);
    set_iterable_json_field(info, "required_server_capabilities", capabilitiesCheckInfo.requiredServerCapabilities);
    Json::Value body(Json::objectValue);
    body["capabilities_check_info"] = info;
    request.body = fmt::to_string(body);
    try {
        vyre_call::send(*_pVyreK8s, request, vyre_call::Verb::Post, RetryCount);
    } catch (const exception::server::APIVersionNotSupport&) {
    }
}

std::list<FileProgress> VyreBackupAgent::statFile(const std::list<Path>& filePaths)
{
    RestClient::Request request = getDedupInternalRequest(_auth);
    const std::string statRoute = PERENNIAL_PROXY + "/backup/internal/v1/task/stat";
    request.path = statRoute;
    const char* route = statRoute.c_str();
    Json::Value paths(Json::arrayValue);
    for (const auto& path : filePaths) {
        paths.append(path.posix_str());
    }
    Json::Value body(Json::objectValue);
    body["file_paths"] = paths;
    request.body = fmt::to_string(body);
    const Json::Value answer = vyre_call::send(*_pVyreK8s, request, vyre_call::Verb::Post, RetryCount);
    std::list<FileProgress> progress;
    if (answer.isArray()) {
        for (const auto& entry : answer) {
            progress.push_back({Path(textMember(entry, route, "path")), int64Member(entry, route, "crtime"),
                                int64Member(entry, route, "mtime"), uint64Member(entry, route, "file_size"),
                                uint64Member(entry, route, "transfer_size"), uint64Member(entry, route, "delta_size"),
                                uint64Member(entry, route, "block"), statusMember(entry, route)});
        }
    }
    return progress;
}

RefFileStat VyreBackupAgent::statRefFile(const Path& filePath)
{
    RestClient::Request request = getDedupInternalRequest(_auth);
    request.path = RefStatRoute;
    request.queries.emplace("file_path", filePath.str());
    const Json::Value answer = vyre_call::send(*_pVyreK8s, request, vyre_call::Verb::Get, RetryCount);
    return {Path(textMember(answer, RefStatRoute, "path")), statusMember(answer, RefStatRoute),
            stateMember(answer, RefStatRoute, "deleted", "a boolean", [](const Json::Value& v) { return v.asBool(); }),
            int64Member(answer, RefStatRoute, "mtime"), int64Member(answer, RefStatRoute, "crtime")};
}

SwiftInfo getSwiftInfo(const AuthInfo& auth, const DedupResourceContext& context)
{
    const auto connection = callConnection(auth, auth.getPrivateKey(), false);
    RestClient::Request request = getDedupRequest(auth);
    request.path = "/perennial/backup/v1/storage/token";
    if (const auto& id = context.getServerRepositoryId()) {
        request.headers["x-server-repository-id"] = std::to_string(*id);
    }
    const Json::Value answer = vyre_call::send(*connection, request, vyre_call::Verb::Get, RetryCount);
    SwiftInfo info;
    info.url = fmt::get_str_member(answer, "storage_url");
    info.container = fmt::get_str_member(answer, "container");
    info.token = fmt::get_str_member(answer, "token");
    // Object requests are joined under both names and carry the account's token: neither may leave its place.
    if (!detail::isPlainName(info.container)) {
        ORVIK_THROW(exception::InvalidArgument,
                    "storage access answer: member [container] is empty, \".\", \"..\" or holds \"/\"");
    }
    const std::string repoRoot = fmt::tryGetStrMember(answer, "repo_root").value_or(auth.getAccountId());
    if (!detail::isPlainRelativePath(repoRoot)) {
        ORVIK_THROW(exception::InvalidArgument,
                    "storage access answer: member [repo_root] has an empty, \".\" or \"..\" component");
    }
    info.repoRoot = Path(repoRoot);
    return info;
}

} // namespace orvik
