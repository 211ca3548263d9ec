#include "transfer_agent/vyre_call.h"

#include <climits>

#include "orvik/fmt/json.h"
#include "transfer_agent/vyre_service_retry_decorator.h"
#include "util/transfer_util.h"

namespace orvik::vyre_call {

Json::Value send(RestClient::Connection& connection, RestClient::Request& request, Verb verb, int retryCount,
                 Retry retry)
{
    RestClient::Response answer;
    const auto exchange = [&](int, const RestClient::Request& sent) {
        switch (verb) {
        case Verb::Get:
            answer = connection.get(sent);
            break;
        case Verb::Post:
            answer = connection.post(sent);
            break;
        case Verb::Put:
            answer = connection.put(sent, INT64_MIN);
            break;
        case Verb::Delete:
            answer = connection.del(sent);
            break;
        }
        checkTransferResponse(connection.GetInfo(), answer);
    };
    if (retry == Retry::ByErrorParams) {
        vyreServiceRetryByErrorParamsDecorator(request, exchange, retryCount);
    } else {
        vyreServiceRetryDecorator(request, exchange, retryCount);
    }
    return verb == Verb::Delete ? Json::Value() : fmt::to_json(answer.body);
}

} // namespace orvik::vyre_call
