/*
 * Answers two management RPCs from connections that a test has added beforehand. The constructor
 * binds each RPC path to a private handler, which parses the captured request, looks the
 * credentials up under the mutex and returns a reply or a gRPC status. Two maps hold the
 * credentials, one keyed by connection id and one by storage UUID.
 */
#include "palisor/testing/loopback_management_service.h"

#include "external_storage.pb.h"

namespace palisor::testing {

namespace {

Outcome notFound(const std::string& what, const std::string& key)
{
    return Outcome::status(grpc::StatusCode::NOT_FOUND, what + " [" + key + "] not found");
}

} // namespace

LoopbackManagementService::LoopbackManagementService(const std::string& host) : _engine(std::nullopt, host)
{
    _engine.respond(method("StorageConnectionService", "GetCred"),
                    [this](const CapturedCall& call) { return _getCred(call); });
    _engine.respond(method("ExternalStorageService", "GetBasicExternalStorage"),
                    [this](const CapturedCall& call) { return _getBasicExternalStorage(call); });
}

std::string LoopbackManagementService::method(const std::string& service, const std::string& rpc)
{
    return "/api." + service + "/" + rpc;
}

void LoopbackManagementService::addConnection(const api::GetCredResponse& credentials,
                                              const std::optional<std::string>& storageUuid)
{
    std::lock_guard lock(_mutex);
    // Adding the same id again replaces its credentials. Without a storage UUID the second map is
    // left alone, so an entry made there by an earlier call keeps its old credentials.
    _byConnectionId.insert_or_assign(credentials.connection_id(), credentials);
    if (storageUuid) {
        _byStorageUuid.insert_or_assign(*storageUuid, credentials);
    }
}

Outcome LoopbackManagementService::_getCred(const CapturedCall& call) const
{
    api::GetCredRequest request;
    if (!call.parseRequest(request)) {
        return Outcome::status(grpc::StatusCode::INVALID_ARGUMENT, "not a GetCredRequest");
    }
    std::lock_guard lock(_mutex);
    // A connection id wins over a storage UUID: if it is set but unknown, the answer is NOT_FOUND
    // and the UUID is not tried.
    if (!request.connection_id().empty()) {
        const auto found = _byConnectionId.find(request.connection_id());
        return found != _byConnectionId.end() ? Outcome::reply(found->second)
                                              : notFound("connection", request.connection_id());
    }
    const auto found = _byStorageUuid.find(request.storage_uuid());
    return found != _byStorageUuid.end() ? Outcome::reply(found->second) : notFound("storage", request.storage_uuid());
}

Outcome LoopbackManagementService::_getBasicExternalStorage(const CapturedCall& call) const
{
    api::GetBasicExternalStorageRequest request;
    if (!call.parseRequest(request)) {
        return Outcome::status(grpc::StatusCode::INVALID_ARGUMENT, "not a GetBasicExternalStorageRequest");
    }
    std::lock_guard lock(_mutex);
    // Only connections added with a storage UUID can be found here.
    const auto found = _byStorageUuid.find(request.id());
    if (found == _byStorageUuid.end()) {
        return notFound("storage", request.id());
    }
    api::GetBasicExternalStorageResponse response;
    *response.mutable_storage_cred_info() = found->second.storage_cred_info();
    return Outcome::reply(response);
}

} // namespace palisor::testing
