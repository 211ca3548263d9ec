#include "perenna-client/protocol/http_types.h"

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

} // namespace Vyre::Http
