#include "orvik/grpc/channel.h"

#include <arpa/inet.h>
#include <grpc/grpc.h>
#include <grpc/grpc_security_constants.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <vector>

#include "call_info.h"
#include "orvik/authinfo.h"
#include "orvik/env.h"
#include "orvik/exception/throw.h"
#include "orvik/grpc/log_msg_processor.h"
#include "orvik/logger.h"

namespace orvik::Grpc {

namespace {

constexpr int KeepAliveTimeMs = 310000;
constexpr int KeepAliveTimeoutMs = 120000;

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

bool isLoopbackAddress(const std::string& address)
{
    if (startsWith(address, "unix:") || startsWith(address, "unix-abstract:") || address == "localhost") {
        return true;
    }
    std::string host = address;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

namespace {

bool isPlaintext(const AuthInfo& auth)
{
    switch (auth.getAuthType()) {
    case AuthInfo::Local:
    case AuthInfo::VyreBackup:
        return true;
    case AuthInfo::Krt:
    case AuthInfo::PeerKrt:
        return !auth.getCertificate();
    default:
        return false;
    }
}

std::shared_ptr<grpc::ChannelCredentials> plaintextCredentials(const AuthInfo& auth)
{
    const std::string address = auth.getDestAddress();
    if (!isLoopbackAddress(address)) {
        if (!orvik::process::getBoolEnv(AllowPlaintextCredentialsEnvKey, false)) {
            ORVIK_THROW(orvik::exception::InvalidRequest,
                        "refusing to send credentials of auth type[%d] in plaintext to [%s]: the destination has no "
                        "certificate (set %s=true to allow)",
                        static_cast<int>(auth.getAuthType()), address.c_str(), AllowPlaintextCredentialsEnvKey);
        }
        ORVIK_LOG_WARNING("credentials of auth type[%d] travel in plaintext to [%s], allowed by %s",
                          static_cast<int>(auth.getAuthType()), address.c_str(), AllowPlaintextCredentialsEnvKey);
    }
    return grpc::InsecureChannelCredentials();
}

} // namespace

std::shared_ptr<grpc::Channel> createChannel(const AuthInfo& auth)
{
    return createChannel(auth.getGrpcServerAddress(), auth, {});
}

std::shared_ptr<grpc::Channel>
createChannel(const std::string& target, const AuthInfo& auth,
              std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors,
              std::optional<int> maxReceiveMessageBytes)
{
    interceptors.insert(interceptors.begin(), makeCallInfoInterceptorFactory());
    grpc::ChannelArguments args = createChannelArgs(auth);
    if (maxReceiveMessageBytes) {
        args.SetMaxReceiveMessageSize(*maxReceiveMessageBytes);
    }
    // Bulk data on the connection of the control calls holds each of them behind megabytes of
    // buckets, and a stream's single-thread dedup queries wait out every one.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::experimental::CreateCustomChannelWithInterceptors(target, createChannelCredential(auth), args,
                                                                   std::move(interceptors));
}

std::shared_ptr<grpc::Channel> createChannel(const AuthInfo& auth, const grpc::ChannelArguments& args)
{
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
    interceptors.push_back(makeCallInfoInterceptorFactory());
    return grpc::experimental::CreateCustomChannelWithInterceptors(
        auth.getGrpcServerAddress(), createChannelCredential(auth), args, std::move(interceptors));
}

grpc::ChannelArguments createChannelArgs(const AuthInfo& auth)
{
    grpc::ChannelArguments args;
    if (auth.getAuthType() == AuthInfo::Krt) {
        args.SetSslTargetNameOverride(AgentDestinationServerName);
    } else if (auth.getAuthType() == AuthInfo::PeerKrt) {
        args.SetSslTargetNameOverride(PeerDestinationServerName);
    }
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, KeepAliveTimeMs);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, KeepAliveTimeoutMs);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    const auto proxy = auth.getHttpProxyServer();
    if (isPlaintext(auth) && isLoopbackAddress(auth.getDestAddress())) {
        // The loopback check holds only if the first hop is loopback too: a proxy, configured or
        // taken from the environment, would carry the metadata in clear.
        args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
        if (proxy && !proxy->empty()) {
            ORVIK_LOG_INFO("RPC to loopback destination[%s] bypasses http proxy server[%s]",
                           auth.getDestAddress().c_str(), LogMsgProcessor::MaskProxyUserInfo(*proxy).c_str());
        }
    } else if (proxy && !proxy->empty()) {
        args.SetString("grpc.http_proxy", *proxy);
        ORVIK_LOG_INFO("Send RPC through http proxy server[%s]", LogMsgProcessor::MaskProxyUserInfo(*proxy).c_str());
    }
    return args;
}

std::shared_ptr<grpc::ChannelCredentials> createChannelCredential(const AuthInfo& auth)
{
    switch (auth.getAuthType()) {
    case AuthInfo::Local:
    case AuthInfo::VyreBackup:
        return plaintextCredentials(auth);
    case AuthInfo::Krt:
    case AuthInfo::PeerKrt: {
        const auto certificate = auth.getCertificate();
        if (!certificate) {
            return plaintextCredentials(auth);
        }
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = *certificate;
        return grpc::SslCredentials(options);
    }
    default:
        ORVIK_THROW(orvik::exception::Exception, "Unable to create channel against auth type[%d]",
                    static_cast<int>(auth.getAuthType()));
    }
}

} // namespace orvik::Grpc
