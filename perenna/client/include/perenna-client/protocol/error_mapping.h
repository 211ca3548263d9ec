// HTTP statuses and the server's own error codes of an answer, as the API client's exceptions.
#pragma once

#include <json/value.h>

#include <cstdint>

#include "perenna-client/protocol/http_types.h"

namespace Vyre {

// Throws for 400, 401, 403, 404, 405, 407, 408, 409, 426, 500 to 504 their own classes, for every other status from
// 400 to 599 Http::ResponseError with the status as its code ("HTTP 429"); returns for the statuses below 400.
void throwOnHttpStatus(int64_t status, const Http::Request& request, const Json::Value& answer);

// Throws Http::ResponseError with the status as its code ("HTTP 200 with a web page", "HTTP 200 with a body that is
// no JSON") for a 2xx answer of the management service whose body is not empty and no JSON object or array
// (`Http::Response::foreignBody`): no answer of its API.
void throwOnForeignBody(const Http::Request& request, const Http::Response& response);

// Throws for a known backup-server code ("error_code" of "ksr-bkp-srv") or server error ("error"), returns
// otherwise.
void mapBackupServerError(const Http::Request& request, const Json::Value& answer);
void throwServiceError(const Http::Request& request, const Json::Value& answer);

// Throws when the answer's "message" names a clock skew or a blacklisted key.
void mapForbiddenMessage(int64_t status, const Json::Value& answer);

// "server_version" and "model_type" of the answer's error details and "error_data", the latter winning.
Json::Value extractErrorParams(const Json::Value& answer);

} // namespace Vyre
