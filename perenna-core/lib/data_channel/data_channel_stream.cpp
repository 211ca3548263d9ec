#include "data_channel_stream.h"

#include <utility>
#include <vector>

#include "data_channel/no_progress_timeout.h"
#include "grpc/client_interceptor.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/exception/throw.h"
#include "orvik/grpc/channel.h"
#include "orvik/grpc/header.h"
#include "orvik/grpc/status.h"

namespace orvik::data_channel {

void checkFinalStatus(const grpc::ClientContext& context, const grpc::Status& status, bool stalled)
{
    if (stalled) {
        ORVIK_THROW(orvik::exception::server::GrpcUnavailable, "data channel stream lost: no progress for [%lld] ms",
                    static_cast<long long>(noProgressTimeout().count()));
    }
    if (status.error_code() == grpc::StatusCode::CANCELLED) {
        ORVIK_THROW(orvik::exception::server::GrpcUnavailable, "data channel stream lost: %s",
                    status.error_message().c_str());
    }
    Grpc::checkResponse(context, status);
}

std::string answerTypeName(const google::protobuf::Message& answer)
{
    const auto* field = answer.GetDescriptor()->FindFieldByName("response_type");
    return answerTypeName(answer, answer.GetReflection()->GetEnumValue(answer, field));
}

std::string answerTypeName(const google::protobuf::Message& answer, int type)
{
    const auto* value = answer.GetDescriptor()->FindFieldByName("response_type")->enum_type()->FindValueByNumber(type);
    return value != nullptr ? value->name() : std::to_string(type);
}

void throwUnexpectedAnswer(const std::string& received, const std::string& expected)
{
    ORVIK_THROW(orvik::exception::DataCorrupt, "data channel answer [%s] where [%s] was expected", received.c_str(),
                expected.c_str());
}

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
    return Grpc::createChannel(auth.getDataChannelServerAddress(), auth, std::move(interceptors), MaxAnswerBytes);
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
