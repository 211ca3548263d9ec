/*
 * Runs one loopback HTTP server that plays several cloud services, told apart by the first segment
 * of the URL path. Tests load routes with standing and scripted answers. For each request the
 * handler records what arrived, checks its signature, picks an answer and shapes the reply, which
 * may be held back, chunked or slow. Handlers run on server threads while tests call in from their
 * own, so routes, the request log, the public key and the end flag are shared under one mutex. An
 * nghttpx child process is put in front on demand for clients that speak HTTP/2.
 */
#include "palisor/testing/loopback_cloud_services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <json/writer.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace palisor::testing {
namespace {

constexpr const char* LoopbackHost = "127.0.0.1";
// The handler walks this table to match a request to a service. A new enum value needs an entry
// here and a name in serviceName, or its requests end as 404.
constexpr LoopbackCloudServices::Service AllServices[] = {
    LoopbackCloudServices::Service::Key, LoopbackCloudServices::Service::Identity,
    LoopbackCloudServices::Service::Backup, LoopbackCloudServices::Service::Restore,
    LoopbackCloudServices::Service::Quota};

// Tests and the handler must build the same key for a route to match, for example "backup GET
// /v1/x". The path excludes both the service prefix and the query.
std::string routeKey(LoopbackCloudServices::Service service, const std::string& method, const std::string& path)
{
    return std::string(serviceName(service)) + " " + method + " " + path;
}

std::string lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // plain char can give for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trimmed(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string::npos) {
        return "";
    }
    return text.substr(begin, text.find_last_not_of(" \t\r\n\f\v") - begin + 1);
}

// Text that cannot be decoded comes back as an empty string, so callers see it as missing.
std::string fromBase64(const std::string& text)
{
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) {
        return "";
    }
    // EVP_DecodeBlock counts padding as decoded zero bytes, so those have to be cut off. "TWE="
    // decodes to n = 3 with one '=', which leaves the 2 bytes "Ma".
    size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) {
        ++padding;
    }
    // The cap by n keeps the unsigned subtraction from wrapping around.
    bytes.resize(static_cast<size_t>(n) - std::min(padding, static_cast<size_t>(n)));
    return bytes;
}

// Binds to port 0, which makes the kernel choose a free port, then reads the choice back with
// getsockname. The socket is closed before returning so that another process can bind the same
// number.
int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// Probes by making a real TCP connection and dropping it at once. True means that something is
// listening on the port.
bool accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

} // namespace

// The name serves both as the URL prefix and as the first part of the route key, so changing one
// changes the URLs that clients must use.
const char* serviceName(LoopbackCloudServices::Service service)
{
    switch (service) {
    case LoopbackCloudServices::Service::Key:
        return "key";
    case LoopbackCloudServices::Service::Identity:
        return "identity";
    case LoopbackCloudServices::Service::Backup:
        return "backup";
    case LoopbackCloudServices::Service::Restore:
        return "restore";
    case LoopbackCloudServices::Service::Quota:
        return "quota";
    }
    // Reached only for a value outside the enum. Leaving out a default case lets the compiler warn
    // about a service without a name.
    return "unknown";
}

// nghttpx in front of the server: HTTP/2 with prior knowledge in, HTTP/1.1 out.
class LoopbackCloudServices::Front {
public:
    // Picks a port, starts nghttpx on it and returns after the port accepts connections or the
    // wait runs out. The backend server must already have its port.
    explicit Front(int backendPort) : _port(freeLoopbackPort())
    {
        const std::vector<std::string> args = {
            PALISOR_NGHTTPX,
            "--conf=/dev/null",
            "--single-process",
            "--no-via",
            "--errorlog-file=/dev/null",
            "--frontend=" + std::string(LoopbackHost) + "," + std::to_string(_port) + ";no-tls",
            "--backend=" + std::string(LoopbackHost) + "," + std::to_string(backendPort),
        };
        // The pointers refer into the strings of args, so args must stay alive and unchanged until
        // the exec. The array is built before the fork because the child of a threaded process
        // should make only async-signal-safe calls, and allocating memory is not one.
        std::vector<char*> argv;
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        // The copies made by dup2 do not inherit O_CLOEXEC, so descriptors 0 to 2 survive the exec
        // while this one closes by itself.
        const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(devNull);
        if (_pid < 0) {
            throw std::runtime_error("cannot start nghttpx");
        }
        // Up to 1000 probes with 5 ms between them, so about 5 seconds of waiting at most.
        for (int i = 0; i < 1000 && !accepts(_port); ++i) {
            // With WNOHANG this returns at once and gives the pid only if the child has ended, for
            // example with status 127 after a failed exec. That turns a missing program into a
            // prompt error instead of a full wait.
            if (::waitpid(_pid, nullptr, WNOHANG) == _pid) {
                _pid = -1;
                throw std::runtime_error("nghttpx ended at start");
            }
            ::usleep(5000);
        }
    }
    // The waitpid after the kill reaps the child, which would otherwise stay as a zombie for as
    // long as the test process runs.
    ~Front()
    {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    int port() const { return _port; }

private:
    int _port;
    pid_t _pid = -1;
};

LoopbackCloudServices::LoopbackCloudServices()
    : _server([this](const httplib::Request& request, httplib::Response& response) { handle(request, response); })
{}

// Runs before the members are destroyed. Handlers waiting on a held answer must be woken here,
// because stopping the server waits for its worker threads and would otherwise never finish.
LoopbackCloudServices::~LoopbackCloudServices()
{
    {
        std::lock_guard lock(_mutex);
        _ended = true;
    }
    _ending.notify_all();
}

std::string LoopbackCloudServices::baseUrl(Service service) const
{
    return _server.url() + "/" + serviceName(service);
}

// The front is started by the first call and reused after that, so tests that never ask for HTTP/2
// need no nghttpx process.
std::string LoopbackCloudServices::http2BaseUrl(Service service)
{
    if (!_front) {
        _front = std::make_unique<Front>(_server.port());
        // The handler reads _frontPort on server threads, hence the lock. It is taken after the
        // front has started, so requests are not blocked during that wait.
        std::lock_guard lock(_mutex);
        _frontPort = _front->port();
    }
    return "http://" + std::string(LoopbackHost) + ":" + std::to_string(_front->port()) + "/" + serviceName(service);
}

// Replaces the standing answer and leaves queued scripted answers alone. Those go out first, and
// the standing one takes over when the queue is empty.
void LoopbackCloudServices::setStanding(Service service, const std::string& method, const std::string& path,
                                        const Answer& answer)
{
    std::lock_guard lock(_mutex);
    _routes[routeKey(service, method, path)].standing = answer;
}

// Appends to what is already queued, and each request uses up one answer. With 503 and 503
// scripted over a standing 200, four requests see 503, 503, 200, 200.
void LoopbackCloudServices::script(Service service, const std::string& method, const std::string& path,
                                   std::vector<Answer> answers)
{
    std::lock_guard lock(_mutex);
    auto& scripted = _routes[routeKey(service, method, path)].scripted;
    scripted.insert(scripted.end(), answers.begin(), answers.end());
}

// Queues the same failure several times through script. The count is converted to an unsigned
// size, so it must not be negative.
void LoopbackCloudServices::failTimes(Service service, const std::string& method, const std::string& path, int times,
                                      const Answer& failure)
{
    script(service, method, path, std::vector<Answer>(static_cast<size_t>(times), failure));
}

LoopbackCloudServices::Answer LoopbackCloudServices::json(const Json::Value& body, int status)
{
    Json::StreamWriterBuilder builder;
    // An empty indentation makes the writer put the whole document on one line.
    builder["indentation"] = "";
    Answer answer;
    answer.status = status;
    answer.body = Json::writeString(builder, body);
    answer.headers["Content-Type"] = "application/json";
    return answer;
}

LoopbackCloudServices::Answer LoopbackCloudServices::errorRecord(int status, const std::string& className,
                                                                 const Json::Value& params, const std::string& message)
{
    Json::Value record(Json::objectValue);
    record["name"] = className;
    record["error_code"] = 0;
    // Null params become an empty object, so clients find an object under error_params when a test
    // passes nothing.
    record["error_params"] = params.isNull() ? Json::Value(Json::objectValue) : params;
    record["error_msg"] = message;
    return json(record, status);
}

LoopbackCloudServices::Answer LoopbackCloudServices::text(int status, const std::string& body)
{
    Answer answer;
    answer.status = status;
    answer.body = body;
    answer.headers["Content-Type"] = "text/plain";
    return answer;
}

LoopbackCloudServices::Answer LoopbackCloudServices::redirect(int status, const std::string& location)
{
    Answer answer = text(status, "moved");
    answer.headers["Location"] = location;
    return answer;
}

void LoopbackCloudServices::setAccountPublicKey(const std::string& publicKeyBase64)
{
    std::lock_guard lock(_mutex);
    _publicKey = publicKeyBase64;
}

std::vector<LoopbackCloudServices::Request> LoopbackCloudServices::requests() const
{
    std::lock_guard lock(_mutex);
    return _requests;
}

// Filters the copy that requests() makes under the lock, so it takes no lock itself. The path is
// compared without service prefix and query, as the handler logged it.
std::vector<LoopbackCloudServices::Request>
LoopbackCloudServices::requestsTo(Service service, const std::string& method, const std::string& path) const
{
    std::vector<Request> matching;
    for (const auto& request : requests()) {
        if (request.service == service && request.method == method && request.path == path) {
            matching.push_back(request);
        }
    }
    return matching;
}

// Runs on a server thread. The mutex is taken in short sections, never across the signature check
// or the writing of the reply, so requests can overlap.
void LoopbackCloudServices::handle(const httplib::Request& request, httplib::Response& response)
{
    // The target is the request line's text before percent-decoding. Matching and signature
    // checking both need it in that form, since the client signed what it sent.
    const std::string target = request.target;
    const size_t queryStart = target.find('?');
    // Without a query queryStart is npos and substr takes the whole target. For "/backup/v1/x?a=1"
    // the path is "/backup/v1/x" and the logged query is "?a=1", question mark included.
    const std::string fullPath = target.substr(0, queryStart);
    Request logged;
    logged.method = request.method;
    logged.query = queryStart == std::string::npos ? "" : target.substr(queryStart);
    logged.body = request.body;
    for (const auto& [key, value] : request.params) {
        logged.params.emplace(key, value);
    }
    for (const auto& [name, value] : request.headers) {
        // Names are stored in lower case so that tests can look them up in one spelling. If a
        // header is repeated, the last value read stays.
        logged.headers[lower(name)] = value;
    }
    {
        std::lock_guard lock(_mutex);
        // A request counts as HTTP/2 when its Host header names the front's port rather than the
        // server's own. Port 0 means that no front has been started.
        logged.viaHttpTwo =
            _frontPort != 0 && request.get_header_value("Host") == LoopbackHost + (":" + std::to_string(_frontPort));
    }
    const std::string authorization = request.get_header_value("Authorization");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The 6 below is the length of "Basic " with its space.
    if (authorization.rfind("Basic ", 0) == 0) {
        logged.basicAuth = fromBase64(authorization.substr(6));
    }
    bool known = false;
    for (const auto service : AllServices) {
        const std::string prefix = std::string("/") + serviceName(service);
        // The prefix must end the path or be followed by a slash, so "/keys/1" is not taken for
        // the key service. "/key/1" is logged with path "/1", and "/key" alone with an empty path.
        if (fullPath.rfind(prefix, 0) == 0 && (fullPath.size() == prefix.size() || fullPath[prefix.size()] == '/')) {
            logged.service = service;
            logged.path = fullPath.substr(prefix.size());
            known = true;
            // The signed host is the service's base URL, with scheme and prefix, and the signed
            // path is the rest of the target including the query. A client has to split its URL at
            // the same place.
            const std::string host = "http://" + request.get_header_value("Host") + prefix;
            logged.signature = verify(request, host, target.substr(prefix.size()));
            break;
        }
    }

    std::optional<Answer> answer;
    {
        // Logging and choosing the answer share one lock, so the log order is also the order in
        // which scripted answers are used up. Requests that match no service are logged too.
        std::lock_guard lock(_mutex);
        _requests.push_back(logged);
        const auto route = known ? _routes.find(routeKey(logged.service, logged.method, logged.path)) : _routes.end();
        if (route != _routes.end()) {
            if (!route->second.scripted.empty()) {
                answer = route->second.scripted.front();
                // Removed under the same lock as it was read, so two requests at once cannot get
                // the same scripted answer.
                route->second.scripted.erase(route->second.scripted.begin());
            } else {
                answer = route->second.standing;
            }
        }
    }
    if (!answer) {
        response.status = 404;
        response.set_content("no route", "text/plain");
        return;
    }
    // A held answer waits until this object is being destroyed. The wait releases the mutex, so
    // other requests go on, but each held one keeps a server thread busy.
    if (answer->held) {
        std::unique_lock lock(_mutex);
        _ending.wait(lock, [this] { return _ended; });
    }
    response.status = answer->status;
    // The content type is kept apart from the other headers because the library's content calls
    // take it as an argument. JSON is assumed when the answer names none.
    std::string contentType = "application/json";
    for (const auto& [name, value] : answer->headers) {
        if (lower(name) == "content-type") {
            contentType = value;
        } else {
            response.set_header(name, value);
        }
    }
    // Sends the body chunkedRepeats times without announcing a length, so a large reply needs
    // memory for just one piece. The library calls the provider after this method has returned,
    // which is why piece and counter are in shared pointers.
    if (answer->chunkedRepeats != 0) {
        const auto piece = std::make_shared<std::string>(answer->body);
        const auto sent = std::make_shared<size_t>(0);
        const size_t repeats = answer->chunkedRepeats;
        response.set_chunked_content_provider(contentType, [piece, sent, repeats](size_t, httplib::DataSink& sink) {
            // The counter is compared before it is raised. With 3 repeats, calls see 0, 1 and 2
            // and write, and the fourth sees 3 and ends the body.
            if ((*sent)++ == repeats) {
                sink.done();
                return true;
            }
            return sink.write(piece->data(), piece->size());
        });
        return;
    }
    if (answer->slowPieceBytes == 0) {
        response.set_content(answer->body, contentType);
        return;
    }
    const auto body = std::make_shared<std::string>(answer->body);
    const size_t piece = answer->slowPieceBytes;
    const auto pause = answer->slowPause;
    response.set_content_provider(body->size(), contentType,
                                  [body, piece, pause](size_t offset, size_t length, httplib::DataSink& sink) {
                                      std::this_thread::sleep_for(pause);
                                      // Bounded by the piece size, by what the library asks for
                                      // and by what is left. A body of 10 bytes in pieces of 4
                                      // goes out as 4, 4 and 2, with the pause before each.
                                      const size_t count = std::min({piece, length, body->size() - offset});
                                      return sink.write(body->data() + offset, count);
                                  });
}

// Rebuilds the text that the client should have signed from the list of signed items, then checks
// it against the account's public key. Reports a result and never refuses the request, so tests
// decide what a bad signature means.
LoopbackCloudServices::Signature LoopbackCloudServices::verify(const httplib::Request& request, const std::string& host,
                                                               const std::string& signedPath) const
{
    const std::string list = request.get_header_value("X-Vyre-Sign-Headers");
    const std::string signature = fromBase64(request.get_header_value("X-Vyre-Signature"));
    if (list.empty() && signature.empty()) {
        return Signature::Absent;
    }
    const std::string fixedItems = "(method) (host) (path)";
    // The list must begin with these three items in this order, since their values are placed
    // first in the text without being looked up.
    if (list.rfind(fixedItems, 0) != 0) {
        return Signature::Invalid;
    }
    // Items are joined by single spaces. A POST whose list adds "X-A (body)" gives the method,
    // base URL and path, then the value of X-A, then the body.
    std::string text = trimmed(request.method) + " " + trimmed(host) + " " + trimmed(signedPath);
    size_t position = fixedItems.size();
    while (position < list.size()) {
        const size_t start = list.find_first_not_of(' ', position);
        if (start == std::string::npos) {
            break;
        }
        // For the last name find gives npos, which the minimum turns into the end of the list.
        const size_t end = std::min(list.find(' ', start), list.size());
        const std::string name = list.substr(start, end - start);
        // The body goes in byte for byte, while header values are trimmed. A listed header that
        // the request lacks adds an empty value, but its separating space stays.
        text += " " + (name == "(body)" ? request.body : trimmed(request.get_header_value(name)));
        position = end;
    }
    std::string keyText;
    {
        // The key is copied out so that parsing and verifying run without the lock.
        std::lock_guard lock(_mutex);
        keyText = _publicKey;
    }
    const std::string der = fromBase64(keyText);
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    // Expects the bare RSA public key structure in DER, not the wrapped form that also names the
    // algorithm. The call advances the pointer it is given, hence the separate variable.
    EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &bytes, static_cast<long>(der.size()));
    if (key == nullptr) {
        return Signature::Invalid;
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool verified =
        EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return verified ? Signature::Verified : Signature::Invalid;
}

} // namespace palisor::testing
