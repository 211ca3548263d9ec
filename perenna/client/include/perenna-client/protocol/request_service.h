// Every management-server request passes one request service: its plug-ins decorate the request, one sender makes
// the exchange, and the plug-ins then inspect the answer.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "perenna-client/protocol/http_types.h"
#include "perenna-client/protocol/sender.h"

namespace Vyre::Http {

// A negative result of either hook stops the request.
class RequestServicePlugin {
public:
    virtual ~RequestServicePlugin() = default;
    virtual int beforeRequest(Request& request);
    virtual int afterResponse(const Request& request, Response& response);
    // A plug-in that only writes log lines is left out of a quiet exchange.
    virtual bool onlyLogs() const { return false; }
};

class RequestService {
public:
    explicit RequestService(std::shared_ptr<Sender> sender) : _sender(std::move(sender)) {}

    // Appended once while the service is built; called in this order.
    void addPlugin(std::shared_ptr<RequestServicePlugin> plugin) { _plugins.push_back(std::move(plugin)); }
    const std::vector<std::shared_ptr<RequestServicePlugin>>& plugins() const { return _plugins; }

    // 0; -1 without a sender or when a plug-in refused; the sender's negative result for a failed exchange (no
    // answer hook runs then). An unparsable or scalar answer becomes {"error_desc": <error text>} and still reaches
    // the hooks. Exceptions of the plug-ins pass through.
    int send(Request& request, Response& response, std::string& error, SendOptions options);

private:
    std::vector<std::shared_ptr<RequestServicePlugin>> _plugins;
    std::shared_ptr<Sender> _sender;
};

// True for an array, an object or null; otherwise the error text says why.
bool isJsonContainer(const Json::Value& data, std::string& error);

// The request as JSON for error parameters and logs: credentials masked, the proxy password left out.
Json::Value requestToJson(const Request& request);

} // namespace Vyre::Http
