/*
 * Builds the JSON of a callback that does no more than GET a version endpoint on the local host.
 */
#include "orvik/callback/http_request_callback.h"

namespace orvik {

Json::Value HttpRequestCallback::CreateNoOpJson()
{
    Json::Value callback(Json::objectValue);
    callback["url"] = "http://127.0.0.1:9900/perennial/backup/internal/version";
    callback["method"] = "GET";
    return callback;
}

} // namespace orvik
