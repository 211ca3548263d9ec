/*
 * Turns a request's body text into a Json::Value with jsoncpp, falling back to a null value when
 * parsing fails.
 */
#include "request_body.h"

#include <json/reader.h>

#include <sstream>

namespace palisor::testing {

Json::Value bodyOf(const LoopbackManagementRest::Request& request)
{
    Json::Value body;
    std::istringstream text(request.body);
    if (!Json::parseFromStream(Json::CharReaderBuilder(), text, &body, nullptr)) {
        return Json::Value();
    }
    return body;
}

} // namespace palisor::testing
