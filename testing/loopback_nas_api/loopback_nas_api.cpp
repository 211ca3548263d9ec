/*
 * Plays two NAS services on socket files in the given directory, answering in JSON. One handler
 * serves both sockets, and both pass their requests to _serve, which records them and then uses
 * the test's answer or a default one. The logs, the answers and the token counter are guarded by
 * one lock. The socket paths are published through environment variables, which hold for the whole
 * process until the destructor removes them.
 */
#include "palisor/testing/loopback_nas_api.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "orvik/socket/socket_client.h"

namespace palisor::testing {

LoopbackNasApi::LoopbackNasApi(const std::string& dir) : _handler("loopback-nas-api", 0)
{
    const std::string fastApiPath = dir + "/fastapi.sock";
    const std::string tokenPath = dir + "/tokenmgr.sock";
    ::setenv("TARN_FAST_API_SOCKET_PATH", fastApiPath.c_str(), 1);
    ::setenv("TARN_TOKEN_MANAGER_SOCKET_PATH", tokenPath.c_str(), 1);
    _handler.setSignal(SIGUSR2, [](int) { return true; });

    std::vector<orvik::RequestHandler::ServeInfo> serveList;
    serveList.emplace_back(
        orvik::SocketCtx(fastApiPath), 1, 4, "",
        [this](const Json::Value& request) { return std::make_pair(_serve(request, _webApiLog, _webApi), false); },
        orvik::ConvertEndian::ToNetwork);
    serveList.emplace_back(
        orvik::SocketCtx(tokenPath), 1, 4, "",
        [this](const Json::Value& request) { return std::make_pair(_serve(request, _tokenLog, _tokenManager), false); },
        orvik::ConvertEndian::ToNetwork);
    _thread = std::thread([this, list = std::move(serveList)]() mutable {
        // An exception leaving the thread's function would terminate the whole test program; here
        // it becomes a test failure.
        try {
            _handler.serve(std::move(list));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "loopback NAS API failed: " << e.what();
        }
    });
    orvik::SocketClient::waitSocket(fastApiPath);
    orvik::SocketClient::waitSocket(tokenPath);
}

LoopbackNasApi::~LoopbackNasApi()
{
    ::kill(::getpid(), SIGUSR2);
    // The signal just sent is the one the constructor registered with the handler. The thread uses
    // this object's members, so it must have ended before they are destroyed.
    _thread.join();
    ::unsetenv("TARN_FAST_API_SOCKET_PATH");
    ::unsetenv("TARN_TOKEN_MANAGER_SOCKET_PATH");
}

void LoopbackNasApi::answerWebApi(Answer answer)
{
    std::lock_guard lock(_lock);
    _webApi = std::move(answer);
}

void LoopbackNasApi::answerTokenManager(Answer answer)
{
    std::lock_guard lock(_lock);
    _tokenManager = std::move(answer);
}

std::vector<Json::Value> LoopbackNasApi::webApiRequests() const
{
    std::lock_guard lock(_lock);
    return _webApiLog;
}

std::vector<Json::Value> LoopbackNasApi::tokenRequests() const
{
    std::lock_guard lock(_lock);
    return _tokenLog;
}

Json::Value LoopbackNasApi::_serve(const Json::Value& request, std::vector<Json::Value>& log, const Answer& answer)
{
    std::lock_guard lock(_lock);
    // Logging comes first, so a request is recorded even if the answer throws.
    log.push_back(request);
    if (answer) {
        return answer(request);
    }
    Json::Value reply;
    reply["success"] = true;
    // The log's address tells which service was asked. Only an "issue" request raises the counter,
    // so no two default tokens are alike.
    if (&log == &_tokenLog) {
        if (request["type"] == "issue") {
            reply["token"] = "token-" + std::to_string(++_issued);
        }
    } else {
        reply["data"] = Json::objectValue;
    }
    return reply;
}

} // namespace palisor::testing
