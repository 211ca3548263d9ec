#include "data_channel_stream.h"

#include <utility>
#include <vector>

#include "orvik/exception/throw.h"
#include "orvik/grpc/channel.h"
#include "orvik/grpc/client_interceptor.h"
#include "orvik/grpc/header.h"

namespace orvik::data_channel {

std::shared_ptr<grpc::Channel> createChannel(const AuthInfo& auth, const std::shared_ptr<RateLimiter>& rateLimiter)
{
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
    if (rateLimiter) {
        interceptors.push_back(
            std::make_unique<DedupEngine::Server::Grpc::ClientSendRateLimitInterceptorFactory>(rateLimiter));
    }
    switch (auth.getAuthType()) {
    case AuthInfo::Local:
    case AuthInfo::Vault:
    case AuthInfo::Krt:
    case AuthInfo::PeerKrt:
        break;
    default:
        ORVIK_THROW(orvik::exception::Exception, "Unable to create data channel against auth type[%d]",
                    static_cast<int>(auth.getAuthType()));
    }
    return Grpc::createChannel(auth.getDataChannelServerAddress(), auth, std::move(interceptors));
}

std::shared_ptr<grpc::ClientContext> createStreamContext(const AuthInfo& auth,
                                                         const std::map<std::string, std::string>& metadata)
{
    Grpc::Header header;
    for (const auto& [key, value] : metadata) {
        header.set(key, value);
    }
    return header.createClientContext(auth);
}

} // namespace orvik::data_channel
