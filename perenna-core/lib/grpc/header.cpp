#include "orvik/grpc/header.h"

#include <grpcpp/client_context.h>

#include <chrono>
#include <limits>

#include "orvik/authinfo.h"
#include "orvik/target_info.h"

namespace orvik::Grpc {

namespace {

constexpr const char* LinkMajorVersion = "2";
constexpr const char* LinkMinorVersion = "0";

void addLinkKey(grpc::ClientContext& context, const std::string& linkKey)
{
    context.AddMetadata("link-key", linkKey);
    context.AddMetadata("zelm-link-major-version", LinkMajorVersion);
    context.AddMetadata("zelm-link-minor-version", LinkMinorVersion);
}

} // namespace

void Header::set(const std::string& key, const std::string& value)
{
    _headers[key] = value;
}

void Header::setTargetInfo(const TargetInfo& targetInfo)
{
    set("x_target_type", targetInfo.targetType);
    set("x_target_id", targetInfo.targetId);
}

void Header::setServerRepositoryId(uint64_t serverRepositoryId)
{
    set("x_server_repository_id", std::to_string(serverRepositoryId));
}

void Header::setRelayedFrom(const std::string& relayedFrom)
{
    set("x-relayed-from", relayedFrom);
}

void Header::setResumeForCompatibility()
{
    set("perennial_command_id", std::to_string(std::numeric_limits<uint64_t>::max()));
    set("perennial_is_resume", "false");
}

std::unique_ptr<grpc::ClientContext> Header::createClientContext() const
{
    auto context = std::make_unique<grpc::ClientContext>();
    for (const auto& [key, value] : _headers) {
        context->AddMetadata(key, value);
    }
    if (_timeout > 0) {
        context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(_timeout));
    }
    return context;
}

std::unique_ptr<grpc::ClientContext> Header::createClientContext(const AuthInfo& auth) const
{
    auto context = createClientContext();
    context->AddMetadata("account", auth.getAccountId());
    if (const std::string token = auth.getToken(); !token.empty()) {
        context->AddMetadata("token", token);
    }
    switch (auth.getAuthType()) {
    case AuthInfo::Local:
        if (const std::string linkKey = auth.getLinkKey(); !linkKey.empty()) {
            addLinkKey(*context, linkKey);
        }
        context->AddMetadata("x-forwarded-for", "localhost");
        break;
    case AuthInfo::Vault:
        addLinkKey(*context, auth.getLinkKey());
        break;
    case AuthInfo::Krt:
        context->AddMetadata("x-agent-token", auth.getCredToken());
        break;
    case AuthInfo::PeerKrt:
        context->AddMetadata("authorization", auth.getCredToken());
        break;
    default:
        break;
    }
    return context;
}

} // namespace orvik::Grpc
