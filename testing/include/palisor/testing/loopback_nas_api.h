// Stand-in for the NAS operating system's local web API and token manager.
#pragma once

#include <json/value.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvik/socket/request_handler.h"

namespace palisor::testing {

// Stand-in for the NAS operating system's local web API and token manager: two Unix sockets in
// `dir`, served by a request handler on a thread of its own, named to the core library through
// the TARN_* environment variables. Records every request; the answers are scripted.
// SIGUSR2 stops it (destructor).
class LoopbackNasApi {
public:
    using Answer = std::function<Json::Value(const Json::Value& request)>;

    explicit LoopbackNasApi(const std::string& dir);
    ~LoopbackNasApi();

    // Web API answer; by default {"success": true, "data": {}}.
    void answerWebApi(Answer answer);
    // Token manager answer; by default issues "token-<n>" and accepts every revocation.
    void answerTokenManager(Answer answer);

    std::vector<Json::Value> webApiRequests() const;
    std::vector<Json::Value> tokenRequests() const;

private:
    Json::Value _serve(const Json::Value& request, std::vector<Json::Value>& log, const Answer& answer);

    mutable std::mutex _lock;
    Answer _webApi;
    Answer _tokenManager;
    std::vector<Json::Value> _webApiLog;
    std::vector<Json::Value> _tokenLog;
    int _issued = 0;
    orvik::RequestHandler _handler;
    std::thread _thread;
};

} // namespace palisor::testing
