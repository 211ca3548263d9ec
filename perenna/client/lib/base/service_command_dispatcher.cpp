#include <exception>

#include "perenna-client/base/component_log.h"
#include "perenna-client/base/pobject.h"
#include "perenna-client/base/service_handler.h"

namespace {

constexpr const char* kLog = "service_handlers";
// The answer of any failure without a reason of its own.
constexpr int kErrorOther = 4;
constexpr const char* kEndedByStopMember = "ended_by_stop";

int answerFailure(Json::Value& response)
{
    response = Json::Value(Json::objectValue);
    response["error"]["code"] = kErrorOther;
    return -1;
}

} // namespace

void markEndedByStop(Json::Value& response)
{
    if (!response.isObject()) {
        response = Json::Value(Json::objectValue);
    }
    response["error"][kEndedByStopMember] = true;
}

bool answerEndedByStop(const Json::Value& response)
{
    if (!response.isObject() || !response["error"].isObject()) {
        return false;
    }
    const Json::Value& ended = response["error"][kEndedByStopMember];
    return ended.isBool() && ended.asBool();
}

std::string maskedCommandText(Json::Value value, bool tokenAnswer)
{
    for (const char* key : kCommandSecretMembers) {
        maskJsonMember(key, value);
    }
    // "get_token" answers the access token itself under "id".
    if (tokenAnswer) {
        maskJsonMember("id", value);
    }
    return value.toStyledString();
}

ServiceCommandDispatcher& ServiceCommandDispatcher::getInstance()
{
    static ServiceCommandDispatcher dispatcher;
    return dispatcher;
}

void ServiceCommandDispatcher::registerHandler(const std::string& action, std::unique_ptr<ServiceHandler> handler)
{
    _handlers[action] = std::move(handler);
}

int ServiceCommandDispatcher::handleRequest(const Json::Value& request, Json::Value& response)
{
    PERENNA_LOG_DEBUG(kLog, "ServiceCommandDispatcher handleRequest: %s\n", maskedCommandText(request, false).c_str());
    const Json::Value& action = request.isObject() ? request["action"] : Json::Value::nullSingleton();
    if (!action.isString()) {
        PERENNA_LOG_ERROR(kLog, "No action in request '%s'", maskedCommandText(request, false).c_str());
        return -1;
    }
    const std::string name = action.asString();
    const auto found = _handlers.find(name);
    if (found == _handlers.end() || !found->second) {
        PERENNA_LOG_ERROR(kLog, "No handler registered for action '%s'", name.c_str());
        return -1;
    }
    const std::unique_ptr<ServiceHandler> handler = found->second->clone();
    int result = -1;
    try {
        result = handler->handle(request, response);
    } catch (const std::exception& error) {
        PERENNA_LOG_ERROR(kLog, "Handler of action '%s' failed: %s, request: %s", name.c_str(), error.what(),
                          maskedCommandText(request, false).c_str());
        return answerFailure(response);
    } catch (...) {
        PERENNA_LOG_ERROR(kLog, "Handler of action '%s' failed, request: %s", name.c_str(),
                          maskedCommandText(request, false).c_str());
        return answerFailure(response);
    }
    if (result < 0) {
        if (!answerEndedByStop(response)) {
            PERENNA_LOG_ERROR(kLog, "Failed to handle request");
        }
        return -1;
    }
    PERENNA_LOG_DEBUG(kLog, "ServiceCommandDispatcher handleRequest return: %s\n",
                      maskedCommandText(response, name == "get_token").c_str());
    return 0;
}
