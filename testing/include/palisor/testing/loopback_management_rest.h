// The management service's REST half over HTTPS on loopback addresses.
#pragma once

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "palisor/testing/loopback_http_server.h"
#include "palisor/testing/plain_listener.h"
#include "palisor/testing/test_certificates.h"

namespace palisor::testing {

// The REST half of the management service: HTTPS on a loopback port, its certificate signed by a
// certificate authority made for it (valid for "localhost" and 127.0.0.1). It may listen on several
// loopback addresses (127.0.0.x) at once, all on the same port. Answers are scripted per method and
// path; requests are captured as they arrived, and the most requests in progress at once are counted.
class LoopbackManagementRest {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::map<std::string, std::string> headers; // names in lower case
        // The answer waits this long first, or until releaseDelayed() or the stand-in goes away.
        std::chrono::milliseconds delay{0};
        // The wait also ends when a server event is sent meanwhile, as a long poll's does.
        bool endsOnEvent = false;
    };

    // One request as it arrived; header names in lower case.
    struct Request {
        std::string method;
        std::string path;
        std::string query; // "?..." as sent, or empty
        std::multimap<std::string, std::string> params;
        std::map<std::string, std::string> headers; // names in lower case
        std::string body;
        std::string host; // the address it arrived at
        std::chrono::steady_clock::time_point arrived;
    };

    // The account a device registration answers with.
    struct DeviceAccount {
        std::string deviceUuid = "device-uuid-1";
        std::string agentToken = "agent-token-1";
        uint64_t deviceId = 7;
        std::string displayName = "Agent One";
        uint64_t mainAccountId = 42;
        std::string accountType = "zelm";
        int backupRole = 1;
        std::string email = "one@example.com";
        std::string tenant = "tenant-1";
        std::string loginUserName = "one";
    };

    static constexpr const char* ConnectKeyPath = "/portal/api/v1/portal/agent/connect_key/verify";
    static constexpr const char* ConnectionTestPath = "/agent-backup/v1/connection/test";
    static constexpr const char* DevicePath = "/agent-backup/v1/device";
    static constexpr const char* LogoutPath = "/api/v1/logout";
    static constexpr const char* NotifyPath = "/agent-notify/v1/sub";
    static constexpr const char* NotifyDonePath = "/agent-notify/v1/done";
    static constexpr const char* EventPath = "/agent-backup/v2/event";
    static constexpr const char* DoneEventsPath = "/agent-backup/v1/event";
    // The status page of the server in front of the service, where its 3xx answers send a client: it answers every
    // request there itself, "200 OK" as text/html.
    static constexpr const char* StatusPagePath = "/gateway-status.html";
    // Where a mass-deployed agent's requests go once it switched to scope mode.
    static std::string scoped(const std::string& path) { return "/scope" + path; }
    static std::string authForkPath(uint64_t deviceId);

    // On a port the system chooses free on the first of `hosts`, the same on the others.
    explicit LoopbackManagementRest(const std::vector<std::string>& hosts = {LoopbackHttpServer::Host});
    // The certificate is also valid for these host names (a test maps them to the listening addresses).
    LoopbackManagementRest(const std::vector<std::string>& hosts, const std::vector<std::string>& dnsNames);
    ~LoopbackManagementRest();
    LoopbackManagementRest(const LoopbackManagementRest&) = delete;
    LoopbackManagementRest& operator=(const LoopbackManagementRest&) = delete;

    int port() const { return _port; }
    // "https://127.0.0.1:<port>", or the same under another host name that reaches this server.
    std::string baseUrl(const std::string& host = LoopbackHttpServer::Host) const;
    // The authority's certificate as a PEM file, for the client's CA bundle.
    const std::string& caFile() const { return _caFile; }
    // The server's public key in libcurl's pinned-key form "sha256//<base64>".
    const std::string& publicKeyPin() const { return _publicKeyPin; }
    // The certificate the server presents, as PEM text.
    const std::string& serverCertificatePem() const { return _serverCertificatePem; }
    // The next `handshakes` connections to each address get a certificate for the same names from another
    // authority, which a client trusting caFile() refuses; later ones get the usual certificate again.
    void presentForeignCertificate(size_t handshakes);
    // The certificate renewed with a new key by the same authority: every handshake from now on presents it, and
    // publicKeyPin() names it. The login hands it out once serveApplianceLogin() is called again.
    void renewKey();

    // Answers of a route: scripted ones first, one per request, then the standing one; a route
    // without either answers 404 {"error":"no route"}. Answers given for one listening address
    // come before those for every address.
    void setStanding(const std::string& method, const std::string& path, const Answer& answer,
                     const std::string& host = "");
    void script(const std::string& method, const std::string& path, std::vector<Answer> answers,
                const std::string& host = "");

    // An answer made from the request, as a server computes it; it takes the place of the standing answer. Called
    // with the stand-in's lock held: it must not call back into the stand-in.
    using Responder = std::function<Answer(const Request&)>;
    void respond(const std::string& method, const std::string& path, Responder responder);

    static Answer json(const Json::Value& body, int status = 200);
    static Answer text(int status, const std::string& body);
    static Answer redirect(int status, const std::string& location);

    // Standing answers of the appliance login: the connect key is answered with an agent token (workload "PS", one
    // daily task for Linux) whose data plane is this server at `host`, pinned by its key, and the data plane's
    // connection test succeeds.
    void serveApplianceLogin(const std::string& host = LoopbackHttpServer::Host);
    // Standing answers of the registration routes, plain and scoped: device creation with `account`, the auth fork
    // of its device with `forkToken` (empty: an answer without "token"), and the sign-out.
    void serveDeviceRoutes(const DeviceAccount& account, const std::string& forkToken = "fork-token-1");

    // The server's events: a long poll answers when an event is sent while it waits, or at once for one sent since the
    // last poll answered, else after `pollWait` (the agent pulls after each), and its done reports are taken; a pull
    // answers every event sent and not yet reported done (a pulled event the agent never reports is delivered again),
    // and a done report of handled events ("event_ids") ends their delivery.
    void serveServerEvents(std::chrono::milliseconds pollWait);
    // Sends a server event; it gets the next event id.
    void sendEvent(Json::Value event);
    // Sends the web console's "backup now" request as a server event.
    void sendBackupNow();
    // The events sent and not yet reported done.
    size_t undeliveredEvents() const;
    // Sends a server event of `action` (such as "update_task").
    void sendServerEvent(const std::string& action);

    // Refusals in the server's own words: a backup-server error code ("error_code" of "ksr-bkp-srv", as 28673
    // device removed and 28674 token not found) and a 403 whose "message" names the cause ("public key is in
    // blacklist", "invalid date string").
    static Answer backupServerError(int status, int errorCode);
    static Answer forbiddenMessage(const std::string& message);
    // The answer of the event route: {"data": {"events": events}}.
    static Answer events(const Json::Value& events);

    // Every answer waiting out its delay now is given at once.
    void releaseDelayed();
    // The route's requests are taken and get no answer until releaseRoute() or the stand-in goes away, as from a server
    // whose network went after they came; released, they are answered as the route answers.
    void holdRoute(const std::string& method, const std::string& path);
    void releaseRoute(const std::string& method, const std::string& path);
    // The requests the route holds now lose their connection without an answer, as when a reset or the client's own
    // time-out ends them; the route goes on holding those that come later.
    void cutHeld(const std::string& method, const std::string& path);

    // Blocks until no request has arrived for `quiet` and none is being answered but those waiting out a delay (long
    // polls), one at least: a client that has settled into its long poll (which may wait out its pace first).
    void waitUntilQuiet(std::chrono::milliseconds quiet) const;

    // The service goes away, as while the appliance's own service restarts: the requests it is answering get 503 at
    // once, its ports close, and from then on each connection to its addresses and port is reset the moment it
    // arrives, and counted.
    void goAway();
    // What a server in front of the service answers: its web page, or as a load balancer's fixed answer or a
    // catch-all server block does, "OK" as text/plain, nothing, or a JSON object of its own.
    enum class InFrontBody { Page, Text, Empty, Json };
    // Something in front of the service that stays up answers in its place over the same certificate, and the
    // service sees none of the requests: from now on every request, those being answered included, gets that
    // server's answer of `status` once `hold` has passed, as a reverse proxy's 502 while the service behind it
    // restarts (at once) or its 504 once its connect to the service has timed out (after a hold), a rate limiter's 429
    // (with "Retry-After: 120"), a CDN's 52x page, a proxy's 408, a maintenance or block page answered "200 OK", or a
    // 3xx to its status page.
    void answerInFront(int status, std::chrono::milliseconds hold = std::chrono::milliseconds(0),
                       InFrontBody body = InFrontBody::Page);
    // The same at once, from the moment the service has answered the next request on that route: that request still
    // gets the service's own answer, as when the service restarts right after it.
    void answerInFrontOnceAnswered(const std::string& method, const std::string& path, int status,
                                   InFrontBody body = InFrontBody::Page);
    // A gateway in front whose read time-out is `hold`, for the long polls that arrive from now on: one that the
    // service would hold longer is ended at `hold` with the gateway's page of `status` (504, or the 502 or 503 that
    // some gateways answer instead, or a 3xx to its status page), one answered sooner passes; while answerInFront() is
    // on, a long poll is held to `hold` too before that page, as after the gateway's own connect time-out. Zero takes
    // it away.
    void cutPollsAt(std::chrono::milliseconds hold, int status = 504);
    // It serves its port again, after either goAway() or answerInFront(); returns how many connections were reset
    // while it was away.
    size_t comeBack();
    // The requests answered in front of the service, in the order they arrived.
    std::vector<Request> answeredInFront() const;

    std::vector<Request> requests() const;
    std::vector<Request> requestsTo(const std::string& method, const std::string& path) const;
    // The requests answered 404 {"error":"no route"}: their method and path had no answer.
    std::vector<Request> unroutedRequests() const;
    // Blocks until at least `count` requests arrived.
    void waitForRequests(size_t count) const;
    // The most requests that were being answered at the same time.
    size_t peakConcurrentRequests() const;

private:
    struct Route {
        std::vector<Answer> scripted;
        std::optional<Answer> standing;
        Responder responder;
    };

    // Under the lock: the pull's answer, and the end of the events a done report names.
    Answer pendingEvents() const;
    Answer eventsReportedDone(const Request& report);

    void handle(const httplib::Request& request, httplib::Response& response);
    void listen();
    // The certificate the servers made from now on present, and its key's forms.
    void present(const TestCertificateAuthority::ServerCertificate& certificate);

    TestCertificateAuthority _authority{"loopback management service CA"};
    std::string _caFile;
    std::string _publicKeyPin;
    std::string _serverCertificatePem;
    std::string _serverPublicKeyPem;
    std::vector<std::string> _certificateNames;
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    bool _closing = false;
    // Counts releaseDelayed() calls: a delayed answer ends when it moves.
    uint64_t _releases = 0;
    std::map<std::string, Route> _routes;
    // The routes whose requests holdRoute() holds, and per route the cutHeld() calls: a held request ends when they
    // move.
    std::set<std::string> _heldRoutes;
    std::map<std::string, uint64_t> _heldCuts;
    std::vector<Request> _requests;
    std::vector<Request> _unrouted;
    size_t _inProgress = 0;
    // Of those in progress, the ones waiting out an answer's delay.
    size_t _delayed = 0;
    // When a request last arrived or was answered.
    std::chrono::steady_clock::time_point _lastActivity = std::chrono::steady_clock::now();
    bool _away = false;
    // The status answered in front of the service, 0 while none is, and after how long.
    int _inFront = 0;
    std::chrono::milliseconds _inFrontHold{0};
    InFrontBody _inFrontBody = InFrontBody::Page;
    // What answerInFrontOnceAnswered() waits to answer in front of, and with what.
    struct InFrontOnceAnswered {
        std::string route;
        int status = 0;
        InFrontBody body = InFrontBody::Page;
    };
    std::optional<InFrontOnceAnswered> _inFrontOnceAnswered;
    std::chrono::milliseconds _pollCut{0};
    int _pollCutStatus = 504;
    std::vector<Request> _answeredInFront;
    size_t _peakInProgress = 0;
    uint64_t _nextEventId = 1;
    // The events below this id have been told of by a long poll that the service answered.
    uint64_t _announcedEvents = 1;
    // Events sent and not reported done, by id.
    std::map<uint64_t, Json::Value> _pendingEvents;
    LoopbackHttpServer::TlsIdentity _identity;
    std::vector<std::string> _hosts;
    int _port = 0;
    // Its ports while it is away.
    std::vector<std::unique_ptr<PlainListener>> _resetters;
    // Last: they stop before the state their handler reads goes away.
    std::vector<std::unique_ptr<LoopbackHttpServer>> _servers;
};

} // namespace palisor::testing
