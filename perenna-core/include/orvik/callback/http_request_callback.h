#pragma once

#include <json/value.h>

namespace orvik {

// A task's life-point action that sends an HTTP request.
class HttpRequestCallback {
public:
    // The action that does nothing: a GET of the local version route, {"method", "url"}.
    static Json::Value CreateNoOpJson();
};

} // namespace orvik
