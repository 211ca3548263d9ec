// The cloud's HTTP services and object store on a loopback port.
#pragma once

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "palisor/testing/loopback_http_server.h"

namespace palisor::testing {

// The cloud's HTTP services as one HTTP/1.1 server on an ephemeral loopback port. Each service has
// its own route table under its own base URL; an HTTP/2 front (nghttpx, prior knowledge) is started
// on demand for the clients that speak only that.
class LoopbackCloudServices {
public:
    enum class Service { Key, Identity, Backup, Restore, Quota };
    enum class Signature { Absent, Verified, Invalid };

    struct Answer {
        int status = 200;
        std::string body;
        std::map<std::string, std::string> headers;
        // Sends the body in pieces of this many bytes with this pause before each; 0 sends it whole.
        size_t slowPieceBytes = 0;
        std::chrono::milliseconds slowPause{0};
        // Sends the body this many times over, chunked and without a length, as a server that
        // streams more than any client should keep; 0 sends it once.
        size_t chunkedRepeats = 0;
        // Takes the request and answers nothing until the server ends, as a service that hangs.
        bool held = false;
    };

    // One request as it arrived; header names in lower case.
    struct Request {
        Service service = Service::Key;
        std::string method;
        std::string path;  // route, without the service's base path and the query
        std::string query; // "?..." as sent, or empty
        std::multimap<std::string, std::string> params;
        std::map<std::string, std::string> headers;
        std::string body;
        Signature signature = Signature::Absent;
        std::optional<std::string> basicAuth; // "user:password" of a Basic Authorization header
        bool viaHttpTwo = false;
    };

    LoopbackCloudServices();
    ~LoopbackCloudServices();
    LoopbackCloudServices(const LoopbackCloudServices&) = delete;
    LoopbackCloudServices& operator=(const LoopbackCloudServices&) = delete;

    // "http://127.0.0.1:<port>/<service>", HTTP/1.1.
    std::string baseUrl(Service service) const;
    // The same behind an HTTP/2 front that needs prior knowledge.
    std::string http2BaseUrl(Service service);

    // Answers of a route: scripted ones first, one per request, then the standing one. A route
    // without either answers 404 "no route".
    void setStanding(Service service, const std::string& method, const std::string& path, const Answer& answer);
    void script(Service service, const std::string& method, const std::string& path, std::vector<Answer> answers);
    // The route fails `times` times with `failure` before its standing answer.
    void failTimes(Service service, const std::string& method, const std::string& path, int times,
                   const Answer& failure);

    static Answer json(const Json::Value& body, int status = 200);
    // The services' error record {"name", "error_code", "error_params", "error_msg"}.
    static Answer errorRecord(int status, const std::string& className, const Json::Value& params = Json::Value(),
                              const std::string& message = "failed");
    static Answer text(int status, const std::string& body);
    // A redirect (301, 302, 303, 307, 308) to `location`, with a short text body.
    static Answer redirect(int status, const std::string& location);

    // Requests signed with the matching private key verify; any other signature is Invalid.
    void setAccountPublicKey(const std::string& publicKeyBase64);

    std::vector<Request> requests() const;
    std::vector<Request> requestsTo(Service service, const std::string& method, const std::string& path) const;

private:
    struct Route {
        std::vector<Answer> scripted;
        std::optional<Answer> standing;
    };
    class Front;

    void handle(const httplib::Request& request, httplib::Response& response);
    Signature verify(const httplib::Request& request, const std::string& host, const std::string& signedPath) const;

    std::unique_ptr<Front> _front;
    int _frontPort = 0;
    mutable std::mutex _mutex;
    // Wakes the held requests at the end.
    std::condition_variable _ending;
    bool _ended = false;
    std::map<std::string, Route> _routes;
    std::vector<Request> _requests;
    std::string _publicKey;
    // Last: it stops before the state its handler reads goes away.
    LoopbackHttpServer _server;
};

const char* serviceName(LoopbackCloudServices::Service service);

} // namespace palisor::testing
