/*
 * Names HTTP methods and produces the body text of a request.
 */
#include "perenna-client/protocol/http_types.h"

#include <json/writer.h>

namespace Vyre::Http {

std::string methodName(int32_t method)
{
    switch (method) {
    case GET:
        return "GET";
    case POST:
        return "POST";
    case DELETE:
        return "DELETE";
    case PATCH:
        return "PATCH";
    case PUT:
        return "PUT";
    default:
        return "";
    }
}

std::string requestBody(const Request& request)
{
    // A body already set wins over the payload, so bytes that were hashed earlier are not
    // serialised again.
    if (!request.body.empty()) {
        return request.body;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, request.payload);
}

} // namespace Vyre::Http
