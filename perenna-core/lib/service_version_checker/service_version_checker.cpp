#include "service_version_checker/service_version_checker.h"

#include <regex>

#include "grpc/health_api.h"
#include "health.pb.h"
#include "orvik/authinfo.h"
#include "orvik/exception/server/exception"
#include "service_version_checker/check_strategies.h"

namespace orvik {

namespace {

std::optional<std::string> askServiceVersion(const AuthInfo& authInfo)
{
    DedupEngine::Grpc::HealthApi healthApi(authInfo);
    try {
        const auto response = healthApi.greeting();
        return response.has_service_version() ? std::optional<std::string>(response.service_version()) : std::nullopt;
    } catch (const orvik::exception::server::GrpcUnimplemented&) {
        return std::nullopt;
    }
}

} // namespace

std::unique_ptr<ServiceVersionChecker::CheckStrategy>
ServiceVersionChecker::CheckStrategy::Factory(const std::optional<std::string>& serviceVersion)
{
    if (!serviceVersion || serviceVersion->empty()) {
        return nullptr;
    }
    if (std::regex_match(*serviceVersion, CheckStrategyKRN::GetRegexPattern())) {
        return std::make_unique<CheckStrategyKRN>(*serviceVersion);
    }
    if (std::regex_match(*serviceVersion, CheckStrategyKRJ::GetRegexPattern())) {
        return std::make_unique<CheckStrategyKRJ>(*serviceVersion);
    }
    return nullptr;
}

ServiceVersionChecker::ServiceVersionChecker(const std::optional<std::string>& serviceVersion)
    : _checkStrategy(CheckStrategy::Factory(serviceVersion))
{}

ServiceVersionChecker::ServiceVersionChecker(const AuthInfo& authInfo)
    : ServiceVersionChecker(askServiceVersion(authInfo))
{}

ServiceVersionChecker::~ServiceVersionChecker() = default;

bool ServiceVersionChecker::supportSaasDuplicateCopy() const
{
    return _checkStrategy && _checkStrategy->supportSaasDuplicateCopy();
}

} // namespace orvik
