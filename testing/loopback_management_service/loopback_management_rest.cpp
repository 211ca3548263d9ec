/*
 * Serves a management REST service over HTTPS on addresses that share one port, and answers from
 * routes that a test sets. Requests pass through handle, which logs them, picks an answer, may
 * keep them waiting and then replies; a status set in front replaces the routes. One mutex guards
 * routes, logs, counters and events. One condition variable wakes both waiting handlers and
 * waiting tests, so a change to state they wait on needs a notify. goAway and comeBack swap the
 * servers for listeners that reset connections.
 */
#include "palisor/testing/loopback_management_rest.h"

#include <httplib.h>
#include <json/reader.h>
#include <json/writer.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

#include "palisor/testing/test_certificates.h"

namespace palisor::testing {

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string routeKey(const std::string& method, const std::string& path, const std::string& host)
{
    return host + " " + method + " " + path;
}

const char* reasonOf(int status)
{
    static const std::map<int, const char*> reasons = {
        {302, "Found"},
        {408, "Request Time-out"},
        {429, "Too Many Requests"},
        {502, "Bad Gateway"},
        {503, "Service Temporarily Unavailable"},
        {504, "Gateway Time-out"},
        {520, "Web Server Returned an Unknown Error"},
        {521, "Web Server Is Down"},
        {522, "Connection Timed Out"},
        {523, "Origin Is Unreachable"},
        {524, "A Timeout Occurred"},
    };
    const auto found = reasons.find(status);
    return found == reasons.end() ? "Error" : found->second;
}

// What a server in front of the service answers in its place: an error page, for a 200 a maintenance page, for a 3xx a
// redirect to its status page; or a body of its own that is no page.
void answerInFrontOf(httplib::Response& response, int status,
                     LoopbackManagementRest::InFrontBody body = LoopbackManagementRest::InFrontBody::Page)
{
    using Body = LoopbackManagementRest::InFrontBody;
    response.status = status;
    if (status == 429) {
        response.set_header("Retry-After", "120");
    }
    if (status >= 300 && status <= 399) {
        response.set_header("Location", LoopbackManagementRest::StatusPagePath);
    }
    switch (body) {
    case Body::Text:
        response.set_content("OK", "text/plain");
        return;
    case Body::Empty:
        response.set_content("", "text/plain");
        return;
    case Body::Json:
        response.set_content(R"({"status": "ok"})", "application/json");
        return;
    case Body::Page:
        break;
    }
    const std::string title =
        status == 200 ? std::string("Down for maintenance") : std::to_string(status) + " " + reasonOf(status);
    response.set_content("\r\n<!DOCTYPE html>\r\n<html>\r\n<head><title>" + title +
                             "</title></head>\r\n<body>\r\n<center><h1>" + title +
                             "</h1></center>\r\n</body>\r\n</html>\r\n",
                         "text/html");
}

// sha256 of the certificate's SubjectPublicKeyInfo, Base64.
std::string pinOf(const std::string& certificatePem)
{
    BIO* bio = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (certificate == nullptr) {
        throw std::runtime_error("cannot read the stand-in's certificate");
    }
    unsigned char* der = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    X509_free(certificate);
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // null byte. For the 32 bytes of a SHA-256 digest that is 4 * 11 + 1 = 45, cut to 44 below.
    std::string encoded(4 * ((digestLength + 2) / 3) + 1, '\0');
    const int encodedLength =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(digestLength));
    encoded.resize(static_cast<size_t>(encodedLength));
    return "sha256//" + encoded;
}

// The certificate's public key as a PEM "PUBLIC KEY" block.
std::string publicKeyPemOf(const std::string& certificatePem)
{
    BIO* in = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    X509* certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    if (certificate == nullptr) {
        throw std::runtime_error("cannot read the stand-in's certificate");
    }
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(out, X509_get0_pubkey(certificate));
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied before BIO_free.
    const long length = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(out);
    X509_free(certificate);
    return pem;
}

// Base64 in the URL alphabet without padding, as the parts of a JWT need it. "a" encodes to "YQ=="
// and is cut to "YQ"; without a '=' find gives npos and the whole text stays.
std::string base64Url(const std::string& text)
{
    std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    encoded.resize(static_cast<size_t>(length));
    for (char& c : encoded) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return encoded.substr(0, encoded.find('='));
}

} // namespace

LoopbackManagementRest::LoopbackManagementRest(const std::vector<std::string>& hosts)
    : LoopbackManagementRest(hosts, {})
{}

LoopbackManagementRest::LoopbackManagementRest(const std::vector<std::string>& hosts,
                                               const std::vector<std::string>& dnsNames)
{
    std::vector<std::string> names{"localhost"};
    names.insert(names.end(), dnsNames.begin(), dnsNames.end());
    _certificateNames = names;
    const TestCertificateAuthority::ServerCertificate certificate = _authority.issueServerCertificate(names);
    char path[] = "/tmp/management-rest-ca.XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        throw std::runtime_error("cannot create the stand-in's CA file");
    }
    ::close(fd);
    _caFile = path;
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // server listens. It holds the authority's certificate, so renewKey need not rewrite it.
    std::ofstream(_caFile) << _authority.certificatePem();
    present(certificate);
    _hosts = hosts;
    listen();
}

// Starts one server per address, in the constructor and again in comeBack. The first server
// settles _port and the others bind to the same one. _servers must be empty on entry, since
// front() is taken as the first of this round.
void LoopbackManagementRest::listen()
{
    // A few threads per address: many addresses each serve few requests.
    const size_t threads = _hosts.size() > 1 ? 2 : 0;
    for (const std::string& host : _hosts) {
        _servers.push_back(std::make_unique<LoopbackHttpServer>(
            [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); },
            _identity, LoopbackHttpServer::Binding{host, _port, threads}));
        _port = _servers.front()->port();
    }
}

// Returns once at least one request waits in handle, no other is in progress, and none has arrived
// or finished for quiet. With quiet at 200 ms and the last activity at 1000 ms it sleeps until
// 1200 ms; a request at 1150 ms moves that end. Without a held or delayed request it goes on
// waiting.
void LoopbackManagementRest::waitUntilQuiet(std::chrono::milliseconds quiet) const
{
    std::unique_lock lock(_mutex);
    for (;;) {
        const bool onlyPollsWait = _delayed > 0 && _inProgress == _delayed;
        const auto quietSince = _lastActivity + quiet;
        if (onlyPollsWait && std::chrono::steady_clock::now() >= quietSince) {
            return;
        }
        _changed.wait_until(lock, onlyPollsWait ? quietSince : std::chrono::steady_clock::now() + quiet);
    }
}

// The flag and the counter change before the servers are destroyed, so a handler in a delayed
// answer wakes early and sees _away. The servers must be gone before the listeners can take over
// _port on the same addresses.
void LoopbackManagementRest::goAway()
{
    {
        std::lock_guard lock(_mutex);
        _away = true;
        ++_releases;
    }
    _changed.notify_all();
    _servers.clear();
    for (const std::string& host : _hosts) {
        _resetters.push_back(std::make_unique<PlainListener>(host, _port, PlainListener::Reply::Reset));
    }
}

// Status 0 turns the answer in front off. Requests already waiting out a delay are let go and get
// the new status too, as handle reads _inFront after that wait.
void LoopbackManagementRest::answerInFront(int status, std::chrono::milliseconds hold, InFrontBody body)
{
    {
        std::lock_guard lock(_mutex);
        _inFront = status;
        _inFrontHold = hold;
        _inFrontBody = body;
        ++_releases;
    }
    _changed.notify_all();
}

// Arms a one-time switch: the first request to this route, on any address, that gets through its
// waits puts status in front for the requests after it.
void LoopbackManagementRest::answerInFrontOnceAnswered(const std::string& method, const std::string& path, int status,
                                                       InFrontBody body)
{
    std::lock_guard lock(_mutex);
    _inFrontOnceAnswered = InFrontOnceAnswered{routeKey(method, path, ""), status, body};
}

// hold is how long a poll to NotifyPath may wait before status is answered in its place; zero
// turns the cut off. Without an answer in front, a poll whose own delay is no longer than hold is
// left alone.
void LoopbackManagementRest::cutPollsAt(std::chrono::milliseconds hold, int status)
{
    std::lock_guard lock(_mutex);
    _pollCut = hold;
    _pollCutStatus = status;
}

// Returns the connections the listeners counted while the service was away, or 0 if it was not
// away. The answer in front is lifted in both cases, while a cut set by cutPollsAt stays. The
// listeners go before listen, which needs their port.
size_t LoopbackManagementRest::comeBack()
{
    {
        std::lock_guard lock(_mutex);
        _inFront = 0;
        _inFrontOnceAnswered.reset();
        if (!_away) {
            return 0;
        }
        _away = false;
    }
    size_t resets = 0;
    for (const auto& resetter : _resetters) {
        resets += static_cast<size_t>(resetter->connections());
    }
    _resetters.clear();
    listen();
    return resets;
}

LoopbackManagementRest::~LoopbackManagementRest()
{
    {
        std::lock_guard lock(_mutex);
        // Handlers use the members through this, so the servers are destroyed while the mutex and
        // the routes still exist. _closing is set first because it ends the waits in handle.
        _closing = true;
    }
    _changed.notify_all();
    _servers.clear();
    ::unlink(_caFile.c_str());
}

std::string LoopbackManagementRest::baseUrl(const std::string& host) const
{
    return "https://" + host + ":" + std::to_string(port());
}

// Keeps the pin, both PEM texts and _identity in step with one certificate. Servers already
// running are not told here; renewKey does that itself.
void LoopbackManagementRest::present(const TestCertificateAuthority::ServerCertificate& certificate)
{
    _publicKeyPin = pinOf(certificate.certificatePem);
    _serverCertificatePem = certificate.certificatePem;
    _serverPublicKeyPem = publicKeyPemOf(certificate.certificatePem);
    _identity = {certificate.certificatePem, certificate.privateKeyPem};
}

// The new certificate comes from the same authority, so the CA file still fits, while the pin is
// worked out anew. Servers started later by comeBack get the new _identity too.
void LoopbackManagementRest::renewKey()
{
    present(_authority.issueServerCertificate(_certificateNames));
    for (const auto& server : _servers) {
        server->presentOnNextHandshakes(_identity, std::numeric_limits<size_t>::max());
    }
}

// The certificate has the usual names but another authority than the CA file. _identity and the
// pin stay as they are.
void LoopbackManagementRest::presentForeignCertificate(size_t handshakes)
{
    const TestCertificateAuthority foreign("foreign CA");
    const TestCertificateAuthority::ServerCertificate certificate = foreign.issueServerCertificate(_certificateNames);
    for (const auto& server : _servers) {
        server->presentOnNextHandshakes({certificate.certificatePem, certificate.privateKeyPem}, handshakes);
    }
}

// handle gives this answer each time no scripted answer is left and no responder is set. An empty
// host means every address, and a second call replaces the first answer.
void LoopbackManagementRest::setStanding(const std::string& method, const std::string& path, const Answer& answer,
                                         const std::string& host)
{
    std::lock_guard lock(_mutex);
    _routes[routeKey(method, path, host)].standing = answer;
}

// handle calls the responder with _mutex held, so it must not call a method that locks, such as
// requests or sendEvent. It ranks below scripted answers and above the standing one.
void LoopbackManagementRest::respond(const std::string& method, const std::string& path, Responder responder)
{
    std::lock_guard lock(_mutex);
    _routes[routeKey(method, path, "")].responder = std::move(responder);
}

// Adds to the end of what is still queued. Each answer is given once, in order; after the last the
// route goes back to its responder or standing answer.
void LoopbackManagementRest::script(const std::string& method, const std::string& path, std::vector<Answer> answers,
                                    const std::string& host)
{
    std::lock_guard lock(_mutex);
    auto& scripted = _routes[routeKey(method, path, host)].scripted;
    scripted.insert(scripted.end(), answers.begin(), answers.end());
}

LoopbackManagementRest::Answer LoopbackManagementRest::json(const Json::Value& body, int status)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Answer{status, Json::writeString(builder, body), {{"Content-Type", "application/json"}}, {}};
}

LoopbackManagementRest::Answer LoopbackManagementRest::text(int status, const std::string& body)
{
    return Answer{status, body, {{"Content-Type", "text/plain"}}, {}};
}

LoopbackManagementRest::Answer LoopbackManagementRest::redirect(int status, const std::string& location)
{
    return Answer{status, "", {{"Location", location}}, {}};
}

// The claims hold the public key and the port at the time of this call. A later renewKey does not
// change the token already set, so call this again to bring the key up to date.
void LoopbackManagementRest::serveApplianceLogin(const std::string& host)
{
    Json::Value claims;
    claims["OVXName"] = "ovx-1";
    claims["DPName"] = "dp-1";
    claims["PlanName"] = "plan-1";
    claims["WorkloadType"] = "PS";
    claims["PublicKey"] = _serverPublicKeyPem;
    Json::Value task;
    task["workload_type"] = 3;
    task["os_type"] = 2;
    task["schedule"]["schedule_type"] = 1;
    task["schedule"]["repeat_type"] = 1;
    task["schedule"]["run_hour"] = 1;
    task["schedule"]["run_min"] = 0;
    claims["Task"].append(task);
    claims["Interfaces"] = Json::Value(Json::arrayValue);
    claims["ExternalAccess"]["host_name"] = host;
    claims["ExternalDataTransferPort"] = port();
    Json::Value answer;
    answer["jwtToken"] =
        base64Url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64Url(json(claims).body) + "." + base64Url("signature");
    setStanding("POST", ConnectKeyPath, json(answer));
    setStanding("GET", ConnectionTestPath, json(Json::Value(Json::objectValue)));
}

std::string LoopbackManagementRest::authForkPath(uint64_t deviceId)
{
    return std::string(DevicePath) + "/" + std::to_string(deviceId) + "/authfork";
}

void LoopbackManagementRest::serveDeviceRoutes(const DeviceAccount& account, const std::string& forkToken)
{
    Json::Value device;
    Json::Value& data = device["data"];
    data["device_uuid"] = account.deviceUuid;
    data["agent_token"] = account.agentToken;
    data["device_id"] = static_cast<Json::UInt64>(account.deviceId);
    data["display_name"] = account.displayName;
    data["main_account_id"] = static_cast<Json::UInt64>(account.mainAccountId);
    data["account_type"] = account.accountType;
    data["backup_role"] = account.backupRole;
    data["email"] = account.email;
    data["tenant"] = account.tenant;
    data["login_user_name"] = account.loginUserName;
    Json::Value fork;
    fork["data"] = Json::Value(Json::objectValue);
    if (!forkToken.empty()) {
        fork["data"]["token"] = forkToken;
    }
    // Each route is set twice, with the plain path and with its scoped form, so both give the same
    // answers.
    for (const bool inScope : {false, true}) {
        const auto path = [inScope](const std::string& plain) { return inScope ? scoped(plain) : plain; };
        setStanding("POST", path(DevicePath), json(device));
        setStanding("POST", path(authForkPath(account.deviceId)), json(fork));
        setStanding("POST", path(LogoutPath), json(Json::Value(Json::objectValue)));
    }
}

// An event takes three steps: sending it ends the poll to NotifyPath, EventPath lists what is
// pending, and DoneEventsPath takes reported events off the list. With no event the poll is
// answered after pollWait.
void LoopbackManagementRest::serveServerEvents(std::chrono::milliseconds pollWait)
{
    Answer poll = json(Json::Value(Json::objectValue));
    poll.delay = pollWait;
    poll.endsOnEvent = true;
    setStanding("POST", NotifyPath, poll);
    setStanding("POST", NotifyDonePath, json(Json::Value(Json::objectValue)));
    respond("POST", EventPath, [this](const Request&) { return pendingEvents(); });
    respond("DELETE", DoneEventsPath, [this](const Request& report) { return eventsReportedDone(report); });
}

// The raised _nextEventId is what ends a waiting poll, as handle compares it with the value the
// poll started from. With both at 5, this event gets id 5, the counter becomes 6 and the poll
// returns.
void LoopbackManagementRest::sendEvent(Json::Value event)
{
    std::lock_guard lock(_mutex);
    const uint64_t id = _nextEventId++;
    event["event_id"] = static_cast<Json::UInt64>(id);
    _pendingEvents[id] = std::move(event);
    _changed.notify_all();
}

void LoopbackManagementRest::sendBackupNow()
{
    Json::Value event;
    event["action"] = "act_client";
    event["web_ui_event"]["action"] = "backup_now_async";
    sendEvent(std::move(event));
}

void LoopbackManagementRest::sendServerEvent(const std::string& action)
{
    Json::Value event;
    event["action"] = action;
    sendEvent(std::move(event));
}

size_t LoopbackManagementRest::undeliveredEvents() const
{
    std::lock_guard lock(_mutex);
    return _pendingEvents.size();
}

// Runs inside handle, which already holds _mutex, so it takes no lock. Events are listed and not
// removed, so a client gets them again until it reports them done.
LoopbackManagementRest::Answer LoopbackManagementRest::pendingEvents() const
{
    Json::Value list(Json::arrayValue);
    for (const auto& [id, event] : _pendingEvents) {
        list.append(event);
    }
    return events(list);
}

// Relies on the lock of handle as well. A body that does not parse, or whose event_ids is no
// array, gets 400 and removes nothing; an id that is no unsigned number is passed over.
LoopbackManagementRest::Answer LoopbackManagementRest::eventsReportedDone(const Request& report)
{
    Json::Value body;
    std::istringstream text(report.body);
    if (!Json::parseFromStream(Json::CharReaderBuilder(), text, &body, nullptr) || !body["event_ids"].isArray()) {
        return json(Json::Value(Json::objectValue), 400);
    }
    for (const Json::Value& id : body["event_ids"]) {
        if (id.isUInt64()) {
            _pendingEvents.erase(id.asUInt64());
        }
    }
    return json(Json::Value(Json::objectValue));
}

// A counter and not a flag, so only requests waiting now are let go: each compares it with the
// value read before its wait, and later requests wait out their own delay.
void LoopbackManagementRest::releaseDelayed()
{
    std::lock_guard lock(_mutex);
    ++_releases;
    _changed.notify_all();
}

// A held request is logged and its answer chosen before it stops, so waitForRequests counts it,
// and changing the route meanwhile does not alter its answer.
void LoopbackManagementRest::holdRoute(const std::string& method, const std::string& path)
{
    std::lock_guard lock(_mutex);
    _heldRoutes.insert(routeKey(method, path, ""));
}

void LoopbackManagementRest::releaseRoute(const std::string& method, const std::string& path)
{
    std::lock_guard lock(_mutex);
    _heldRoutes.erase(routeKey(method, path, ""));
    _changed.notify_all();
}

// Each held request remembers the count from its start, so a cut ends those held now and none that
// arrive afterwards. The route itself stays held.
void LoopbackManagementRest::cutHeld(const std::string& method, const std::string& path)
{
    std::lock_guard lock(_mutex);
    ++_heldCuts[routeKey(method, path, "")];
    _changed.notify_all();
}

std::vector<LoopbackManagementRest::Request> LoopbackManagementRest::requests() const
{
    std::lock_guard lock(_mutex);
    return _requests;
}

std::vector<LoopbackManagementRest::Request> LoopbackManagementRest::requestsTo(const std::string& method,
                                                                                const std::string& path) const
{
    // Filtered under the lock: the appliance asks every 50 ms, and a copy of the whole log grows with every request.
    std::lock_guard lock(_mutex);
    std::vector<Request> matching;
    for (const Request& request : _requests) {
        if (request.method == method && request.path == path) {
            matching.push_back(request);
        }
    }
    return matching;
}

std::vector<LoopbackManagementRest::Request> LoopbackManagementRest::unroutedRequests() const
{
    std::lock_guard lock(_mutex);
    return _unrouted;
}

// Counts arrivals, not answers: a request is in the log while still held or delayed. One that
// meets an answer in front on arrival is not counted. There is no time limit.
void LoopbackManagementRest::waitForRequests(size_t count) const
{
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return _requests.size() >= count; });
}

// Held and delayed requests are in progress too, so waiting polls raise the peak.
size_t LoopbackManagementRest::peakConcurrentRequests() const
{
    std::lock_guard lock(_mutex);
    return _peakInProgress;
}

std::vector<LoopbackManagementRest::Request> LoopbackManagementRest::answeredInFront() const
{
    std::lock_guard lock(_mutex);
    return _answeredInFront;
}

void LoopbackManagementRest::handle(const httplib::Request& request, httplib::Response& response)
{
    Request logged;
    logged.method = request.method;
    const size_t queryStart = request.target.find('?');
    logged.path = request.target.substr(0, queryStart);
    logged.query = queryStart == std::string::npos ? "" : request.target.substr(queryStart);
    logged.params.insert(request.params.begin(), request.params.end());
    for (const auto& [name, value] : request.headers) {
        logged.headers[lower(name)] = value;
    }
    logged.body = request.body;
    logged.host = request.local_addr;
    logged.arrived = std::chrono::steady_clock::now();

    std::unique_lock lock(_mutex);
    // Answered ahead of a status in front, so that a client following the redirect reaches the
    // page.
    if (logged.path == StatusPagePath) {
        _answeredInFront.push_back(std::move(logged));
        lock.unlock();
        answerInFrontOf(response, 200);
        return;
    }
    const bool cutsPoll = _pollCut > std::chrono::milliseconds(0) && logged.path == NotifyPath;
    if (_inFront != 0) {
        const int status = cutsPoll ? _pollCutStatus : _inFront;
        const InFrontBody body = cutsPoll ? InFrontBody::Page : _inFrontBody;
        // A gateway's own connect to the service that times out first.
        const std::chrono::milliseconds hold = cutsPoll ? _pollCut : _inFrontHold;
        _answeredInFront.push_back(std::move(logged));
        if (hold > std::chrono::milliseconds(0)) {
            // Only _closing ends this hold early; releaseDelayed and a new answer in front do not.
            _changed.wait_for(lock, hold, [&] { return _closing; });
        }
        lock.unlock();
        answerInFrontOf(response, status, body);
        return;
    }
    Answer answer{404, "{\"error\":\"no route\"}", {{"Content-Type", "application/json"}}, {}};
    bool routed = false;
    // A route of the request's own address goes before the one for all addresses. If its script
    // has run out and it has no responder or standing answer, the loop goes on to the general
    // route.
    for (const std::string& host : {logged.host, std::string()}) {
        const auto found = _routes.find(routeKey(logged.method, logged.path, host));
        if (found == _routes.end()) {
            continue;
        }
        Route& route = found->second;
        if (!route.scripted.empty()) {
            answer = route.scripted.front();
            route.scripted.erase(route.scripted.begin());
            routed = true;
            break;
        }
        if (route.responder) {
            answer = route.responder(logged);
            routed = true;
            break;
        }
        if (route.standing) {
            answer = *route.standing;
            routed = true;
            break;
        }
    }
    if (!routed) {
        _unrouted.push_back(logged);
    }
    // Built without the host, as holdRoute and cutHeld build their keys, so a hold covers all
    // addresses. It has to come before the next line moves logged away.
    const std::string answeredRoute = routeKey(logged.method, logged.path, "");
    _requests.push_back(std::move(logged));
    _peakInProgress = std::max(_peakInProgress, ++_inProgress);
    _lastActivity = std::chrono::steady_clock::now();
    _changed.notify_all();
    if (_heldRoutes.count(answeredRoute) != 0) {
        const uint64_t cuts = _heldCuts[answeredRoute];
        ++_delayed;
        _changed.wait(lock, [&] {
            return _closing || _heldRoutes.count(answeredRoute) == 0 || _heldCuts[answeredRoute] != cuts;
        });
        --_delayed;
        if (_heldCuts[answeredRoute] != cuts) {
            // This way out skips the common end below, so it takes the request out of _inProgress
            // itself. Otherwise waitUntilQuiet would go on counting it as work in progress.
            --_inProgress;
            _lastActivity = std::chrono::steady_clock::now();
            _changed.notify_all();
            lock.unlock();
            // The status line and headers go out, then the connection closes before the body they announce.
            response.set_content_provider(1, "application/json",
                                          [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
    }
    const uint64_t releases = _releases;
    // A long poll tells of every event sent since the service last answered one: an event sent while no poll waited
    // ends the next poll at once.
    const uint64_t nextEvent = answer.endsOnEvent ? _announcedEvents : _nextEventId;
    // A gateway whose read time-out comes first ends the poll with its own answer.
    const bool cut = cutsPoll && answer.delay > _pollCut;
    // With a poll of 60 s and a cut at 5 s the wait is 5 s. If an event or a release comes first,
    // answered is true and the cut's page is not sent; if the time runs out, it is false.
    const std::chrono::milliseconds delay = cut ? _pollCut : answer.delay;
    bool answered = true;
    if (delay > std::chrono::milliseconds(0)) {
        ++_delayed;
        answered = _changed.wait_for(lock, delay, [&] {
            return _closing || _releases != releases || (answer.endsOnEvent && _nextEventId != nextEvent);
        });
        --_delayed;
    }
    if (_away) {
        answer = Answer{503, R"({"error":"service unavailable"})", {{"Content-Type", "application/json"}}, {}};
    }
    // Copied before the switch below changes _inFront, so the request that sets it off is not
    // itself turned away by the new status.
    const int inFront = _inFront;
    const InFrontBody inFrontBody = _inFrontBody;
    const int cutStatus = _pollCutStatus;
    // Events count as announced only when the poll's own answer goes out. After a cut or an answer
    // in front _announcedEvents stays as it was, so an event sent meanwhile ends the next poll at
    // once.
    if (answer.endsOnEvent && !_away && inFront == 0 && !(cut && !answered)) {
        _announcedEvents = _nextEventId;
    }
    if (_inFrontOnceAnswered && _inFrontOnceAnswered->route == answeredRoute && inFront == 0 && !_away) {
        _inFront = _inFrontOnceAnswered->status;
        _inFrontHold = std::chrono::milliseconds(0);
        _inFrontBody = _inFrontOnceAnswered->body;
        _inFrontOnceAnswered.reset();
        // The requests held meanwhile get the answer in front too.
        ++_releases;
    }
    --_inProgress;
    _lastActivity = std::chrono::steady_clock::now();
    _changed.notify_all();
    // From here on only local copies are used, so the response is filled in without holding up
    // other requests.
    lock.unlock();

    if (inFront != 0) {
        // The connection in front to the stopped service broke while it waited.
        answerInFrontOf(response, inFront, inFrontBody);
        return;
    }
    if (cut && !answered) {
        answerInFrontOf(response, cutStatus);
        return;
    }
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) {
        response.set_header(name, value);
    }
    const auto type = answer.headers.find("Content-Type");
    // An answer without a Content-Type, such as one from redirect, falls back to application/json.
    response.set_content(answer.body, type == answer.headers.end() ? "application/json" : type->second.c_str());
}

} // namespace palisor::testing
