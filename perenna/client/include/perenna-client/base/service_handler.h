// Local command handlers and the dispatcher that runs the one registered for a request's "action".
#pragma once

#include <json/value.h>

#include <map>
#include <memory>
#include <string>

// Members of requests and answers whose values never reach a log.
inline constexpr const char* kCommandSecretMembers[] = {"password",    "connect_key", "token",       "jwtToken",
                                                        "agent_token", "private_key", "PRIVATE_KEY", "ACCESS_TOKEN"};

// An answer's "error"."ended_by_stop" is true when the service's stop ended the command's request: the command failed
// with the code beside it all the same, but nothing went wrong, so that neither the service nor a client reports a
// failure of its own. markEndedByStop sets it (an answer that is no object becomes one).
void markEndedByStop(Json::Value& response);
bool answerEndedByStop(const Json::Value& response);

// Styled text of `value` with every secret member's value, and for an answer of "get_token" its "id", replaced by
// asterisks.
std::string maskedCommandText(Json::Value value, bool tokenAnswer);

class ServiceHandler {
public:
    // A new, default-constructed instance of the handler's own class.
    virtual std::unique_ptr<ServiceHandler> clone() const = 0;
    virtual ~ServiceHandler() = default;
    // Negative for a failure; the response keeps what the handler wrote.
    virtual int handle(const Json::Value& request, Json::Value& response) = 0;
};

// Handlers carry no state: clone() gives a fresh instance of the class.
template <typename Handler> class ClonableServiceHandler : public ServiceHandler {
public:
    std::unique_ptr<ServiceHandler> clone() const override { return std::make_unique<Handler>(); }
};

class ServiceCommandDispatcher {
public:
    static ServiceCommandDispatcher& getInstance();

    // Replaces (and deletes) a prototype stored under the same name. Called before requests are served.
    void registerHandler(const std::string& action, std::unique_ptr<ServiceHandler> handler);
    // 0 when the handler of the request's action succeeded, else -1. An exception of the handler becomes the
    // answer {"error": {"code": 4}}: no command ends the service. A command whose request the service's stop ended
    // fails without a line of its own: the request's end was logged.
    int handleRequest(const Json::Value& request, Json::Value& response);

private:
    ServiceCommandDispatcher() = default;

    std::map<std::string, std::unique_ptr<ServiceHandler>> _handlers;
};
