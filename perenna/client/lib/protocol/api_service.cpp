#include "perenna-client/protocol/api_service.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "agent-backup-utils/utils/network.h"
#include "orvik/env.h"
#include "orvik/logger.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/protocol/plugins.h"
#include "perenna-client/utility.h"
#include "protocol/answer_member.h"

namespace Vyre {

namespace {

std::string zoneOf(const std::string& url)
{
    const size_t first = url.find('.');
    if (first == std::string::npos) {
        return {};
    }
    const size_t second = url.find('.', first + 1);
    return second == std::string::npos ? std::string() : url.substr(first + 1, second - first - 1);
}

std::string setting(const char* key, const char* fallback)
{
    return orvik::process::getOptionalEnv(key).value_or(fallback);
}

template <typename Plugin> std::shared_ptr<Plugin> plugin(std::initializer_list<int> excluded = {})
{
    auto made = std::make_shared<Plugin>();
    for (const int route : excluded) {
        made->exclude(route);
    }
    return made;
}

bool nameIsOneOf(const orvik::exception::Exception& error, std::initializer_list<std::string> names)
{
    const std::string name = error.getExceptionName();
    return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr int kTooManyRequests = 429;
// The error parameter of a long poll's transport failure that holds the request layer's text.
constexpr const char* kTransportErrorParam = "transport_error";
// The error parameter that marks an exchange the service's stop ended.
constexpr const char* kEndedByStopParam = "ended_by_stop";

// The status of an answer that the status table does not name, or of a web page answered 2xx in the server's place,
// which the error mapping reports with its code.
std::optional<int> unnamedStatusOf(const orvik::exception::Exception& error)
{
    if (error.getExceptionName() != Http::ResponseError::_ExceptionName) {
        return std::nullopt;
    }
    return error.getErrorCode();
}

// A 2xx in the server's place, a rate limiter's 429 and the server errors pass; the other 4xx are refusals.
bool passesLater(int status)
{
    return status < 400 || status == kTooManyRequests || status >= 500;
}

} // namespace

ApiService& ApiService::instance()
{
    static ApiService service;
    return service;
}

void ApiService::init(std::unique_ptr<Http::RequestService> service, const ServiceUrls& urls)
{
    orvik::threads::MutexLock lock(_mutex);
    _service = std::move(service);
    _urls = urls;
    _scope = false;
    _serverAway = false;
    _answeredHook = nullptr;
}

void ApiService::setServiceUrls(const ServiceUrls& urls)
{
    orvik::threads::MutexLock lock(_mutex);
    _urls = urls;
    ORVIK_LOG_INFO("update base url to: %s, %s, %s", _urls.serviceUrl.c_str(), _urls.authUrl.c_str(),
                   _urls.keyServiceUrl.c_str());
}

void ApiService::updateZone(const std::string& region)
{
    orvik::threads::MutexLock lock(_mutex);
    const std::string zone = normalizeRegion(region);
    const std::string current = zoneOf(_urls.serviceUrl);
    for (std::string* url : {&_urls.serviceUrl, &_urls.authUrl, &_urls.keyServiceUrl}) {
        std::string replaced;
        Utility::replaceFirst(*url, current, zone, replaced);
        *url = replaced;
    }
    ORVIK_LOG_INFO("update zone: %s, %s, %s", _urls.serviceUrl.c_str(), _urls.authUrl.c_str(),
                   _urls.keyServiceUrl.c_str());
}

void ApiService::setScopeMode(bool scope)
{
    orvik::threads::MutexLock lock(_mutex);
    _scope = scope;
}

std::string ApiService::getZone() const
{
    orvik::threads::MutexLock lock(_mutex);
    return zoneOf(_urls.serviceUrl);
}

std::string ApiService::getServiceUrl() const
{
    orvik::threads::MutexLock lock(_mutex);
    return _urls.serviceUrl;
}

std::string ApiService::getKeyServiceUrl() const
{
    orvik::threads::MutexLock lock(_mutex);
    return _urls.keyServiceUrl;
}

std::string ApiService::buildServiceHost(const std::string& service) const
{
    orvik::threads::MutexLock lock(_mutex);
    const std::string testDomain = setting(TestDomainEnvKey, kDefaultTestDomain);
    const std::string developmentDomain = setting(DevelopmentDomainEnvKey, kDefaultDevelopmentDomain);
    std::string domain = setting(ProductionDomainEnvKey, kDefaultProductionDomain);
    if (_urls.serviceUrl.find(setting(TestDomainMarkerEnvKey, kDefaultTestDomainMarker)) != std::string::npos) {
        domain = testDomain;
    } else if (_urls.serviceUrl.find(developmentDomain) != std::string::npos) {
        domain = developmentDomain;
    }
    return "https://" + service + ".backup." + zoneOf(_urls.serviceUrl) + "." + domain;
}

void ApiService::setServerAway(bool away)
{
    _serverAway = away;
}

bool ApiService::serverAway() const
{
    return _serverAway;
}

void ApiService::setAnsweredHook(AnsweredHook hook)
{
    _answeredHook = hook;
}

void ApiService::logPollTransportFailure(const orvik::exception::Exception& error)
{
    const Json::Value params = error.getErrorParams();
    if (params.isObject() && params[kTransportErrorParam].isString()) {
        ORVIK_LOG_ERROR("failed to send request: %s", params[kTransportErrorParam].asString().c_str());
    }
}

void ApiService::sendRequest(Http::Request& request, Json::Value& answer, Http::SendOptions options)
{
    exchange(request, answer, options);
}

void ApiService::exchange(Http::Request& request, Json::Value& answer, Http::SendOptions options, Exchange kind,
                          const AnswerMember* reads)
{
    std::shared_ptr<Http::RequestService> service;
    {
        orvik::threads::MutexLock lock(_mutex);
        if (_scope && !request.path.empty()) {
            request.path = "/scope" + request.path;
        }
        service = _service;
    }
    options.quiet = options.quiet || _serverAway;
    Http::Response response;
    std::string error;
    const int result = service ? service->send(request, response, error, options) : Http::kResultError;
    if (result < 0) {
        Json::Value params = Http::requestToJson(request);
        if (result == Http::kResultEnded) {
            throwEndedByStop(params, error, options.quiet);
        }
        const bool poll = kind == Exchange::LongPoll;
        if (result == Http::kResultTimedOut && response.requestSent && poll) {
            // Taken and held to the end of its time-out: a server with nothing to say, not a failure.
            throw Http::RequestTimeout(params, "%s", "Request timeout");
        }
        if (poll) {
            params[kTransportErrorParam] = error;
        } else if (!options.quiet && !(options.cancel != nullptr && options.cancel->load())) {
            ORVIK_LOG_ERROR("failed to send request: %s", error.c_str());
        }
        if (result == Http::kResultTimedOut) {
            throw Http::OperationTimedout(params, "%s", "operation timedout");
        }
        if (result == Http::kResultVerifyFailed) {
            throw Http::VerifyPeerCertificate(params, "%s", "verify peer certificate failed");
        }
        throw Http::ConnectionError(params, "%s", "http request failed");
    }
    if (reads != nullptr) {
        requireAnswerMember(request, response.code, response.data, *reads);
    }
    if (!request.outsideService) {
        _serverAway = false;
        if (const AnsweredHook hook = _answeredHook.load()) {
            hook();
        }
    }
    // Moved, not copied: an answer is held once.
    answer = std::move(response.data);
}

void ApiService::call(int route, const Json::Value& payload, Json::Value& answer, Http::SendOptions options,
                      const Fill& fill, Exchange kind, const AnswerMember* reads)
{
    Http::Request request;
    {
        orvik::threads::MutexLock lock(_mutex);
        request = makeRouteRequest(_urls, route);
    }
    request.payload = payload;
    if (fill) {
        fill(request, options);
    }
    exchange(request, answer, options, kind, reads);
}

void ApiService::callReading(const AnswerMember& member, int route, const Json::Value& payload, Json::Value& answer,
                             Http::SendOptions options, const Fill& fill)
{
    call(route, payload, answer, options, fill, Exchange::Call, &member);
}

std::unique_ptr<Http::RequestService> createRequestService(std::shared_ptr<Http::Sender> sender, int mode)
{
    auto service = std::make_unique<Http::RequestService>(std::move(sender));
    const bool recovery = mode == 1;
    service->addPlugin(plugin<ProxyPlugin>({42, 0, 59}));
    service->addPlugin(plugin<HostNameHeaderPlugin>());
    if (!recovery) {
        service->addPlugin(plugin<AgentTokenPlugin>({0}));
        service->addPlugin(plugin<AgentDeviceIDPlugin>({0}));
    }
    service->addPlugin(plugin<IpPlugin>());
    service->addPlugin(plugin<MinServerPlugin>());
    service->addPlugin(plugin<AgentVersionPlugin>());
    service->addPlugin(plugin<UserAgentPlugin>());
    service->addPlugin(plugin<TimeStampPlugin>());
    service->addPlugin(plugin<PayloadHashPlugin>());
    service->addPlugin(plugin<LoggingPlugin>({44, 60}));
    service->addPlugin(plugin<DebugPlugin>({44, 58, 13, 53, 60}));
    service->addPlugin(plugin<AccessTokenPlugin>({37, 38, 48, 21, 23, 51, 52}));
    service->addPlugin(plugin<ErrorHandlePlugin>());
    service->addPlugin(plugin<MinOVXServerPlugin>());
    if (recovery) {
        service->addPlugin(plugin<RecoveryAccountPlugin>({52, 24, 44, 46, 55, 53, 25}));
        service->addPlugin(plugin<AgentTokenPlugin>({48, 21, 23, 51, 52, 49, 50, 54}));
    }
    service->addPlugin(plugin<GetAuthTokenPlugin>());
    return service;
}

ServiceUrls defaultServiceUrls()
{
    ConnectionInfo connection;
    ProxyInfo proxy;
    loadConnectionInfo(getConnectionInfoMutex(), connection, proxy);
    return ServiceUrls{connection.dp_ip, connection.dp_ip, connection.dp_ip};
}

const std::unordered_set<std::string> KNOWN_REGIONS = {"us", "eu", "tw"};

std::string normalizeRegion(const std::string& region)
{
    std::string lower = region;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return KNOWN_REGIONS.count(lower) != 0 ? lower : "us";
}

void applyPortalTarget(bool allowUntrust, Http::Request& request, Http::SendOptions& options)
{
    options.insecure = allowUntrust;
    options.untrustedAllowed = allowUntrust;
    options.skipPinning = true;
    auto [host, port] = agentbackuputils::network::parseHostPort(request.baseUrl, "443");
    request.baseUrl = host;
    options.port = port;
}

bool isRetryableError(const orvik::exception::Exception& error)
{
    if (const std::optional<int> status = unnamedStatusOf(error)) {
        return passesLater(*status);
    }
    return nameIsOneOf(error, {Http::RequestTimeout::_ExceptionName, Http::UpgradeRequired::_ExceptionName,
                               Http::InternalServerError::_ExceptionName, Http::BadGateway::_ExceptionName,
                               Http::ServiceUnavailable::_ExceptionName, Http::GatewayTimeout::_ExceptionName,
                               Http::ConnectionError::_ExceptionName, Http::OperationTimedout::_ExceptionName});
}

bool isRequestRejectedError(const orvik::exception::Exception& error)
{
    if (const std::optional<int> status = unnamedStatusOf(error)) {
        return !passesLater(*status);
    }
    return nameIsOneOf(error, {Http::BadRequest::_ExceptionName, Http::Unauthorized::_ExceptionName,
                               Http::Forbidden::_ExceptionName, Http::NotFound::_ExceptionName,
                               Http::MethodNotAllow::_ExceptionName, Http::Conflict::_ExceptionName,
                               Http::NotImplement::_ExceptionName});
}

void throwEndedByStop(Json::Value params, const std::string& reason, bool quiet)
{
    if (!quiet) {
        ORVIK_LOG_INFO("the service's stop ended the request: %s", reason.c_str());
    }
    params[kEndedByStopParam] = true;
    throw Http::ConnectionError(params, "%s", "http request failed");
}

bool endedByStop(const std::exception& error)
{
    const auto* connection = dynamic_cast<const Http::ConnectionError*>(&error);
    if (connection == nullptr) {
        return false;
    }
    const Json::Value params = connection->getErrorParams();
    return params.isObject() && params[kEndedByStopParam].asBool();
}

ConnectTry tryConnect(const std::string& address, const std::string& temporaryKey, const Json::Value& proxy, bool quiet)
{
    Json::Value params(Json::objectValue);
    params["ip"] = address;
    params["tmp_dp_pub_key"] = temporaryKey;
    if (!proxy.empty()) {
        params["proxy_info"] = proxy;
    }
    Http::SendOptions options;
    options.quiet = quiet;
    const char* failure = "tryConnect failed";
    std::string reason;
    try {
        Json::Value answer;
        ApiService::instance().checkConnection(params, Json::Value(), answer, options);
        return ConnectTry::Connected;
    } catch (const Http::ConnectionError& e) {
        if (endedByStop(e)) {
            return ConnectTry::EndedByStop;
        }
        failure = "ConnectionError";
        reason = e.what();
    } catch (const Http::VerifyPeerCertificate& e) {
        failure = "VerifyPeerCertificate";
        reason = e.what();
    } catch (const Http::OperationTimedout& e) {
        failure = "OperationTimedout";
        reason = e.what();
    } catch (const std::exception& e) {
        reason = e.what();
    }
    if (!quiet) {
        ORVIK_LOG_ERROR("%s: %s", failure, reason.c_str());
    }
    return ConnectTry::Failed;
}

std::string versionStatusName(int64_t status)
{
    static constexpr std::array<const char*, 8> names = {"BACKING_UP", "DELETING", "PAUSED",   "COMPLETED",
                                                         "FAILED",     "PARTIAL",  "CANCELED", "DELETE_FAILED"};
    return status >= 0 && status < static_cast<int64_t>(names.size()) ? names[static_cast<size_t>(status)] : "NONE";
}

} // namespace Vyre
