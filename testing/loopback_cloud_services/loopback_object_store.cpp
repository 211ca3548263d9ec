/*
 * Plays a Swift-like object store in memory, with containers, objects, listings, ranges and token
 * checks, plus knobs that make it misbehave. A request is logged, possibly held, then served under
 * one mutex, so requests run one after another and see each change of the knobs as a whole.
 * Injected failures come first, then the token check, then the container or object operation. The
 * store can also publish its address, container and token through the loopback cloud services, and
 * does so again on each token change.
 */
#include "palisor/testing/loopback_object_store.h"

#include <httplib.h>
#include <json/value.h>
#include <json/writer.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <utility>

#include "palisor/testing/loopback_cloud_services.h"

namespace palisor::testing {
namespace {

// Relative to the backup service, so clients ask for it below that service's base URL.
constexpr const char* StorageAccessRoute = "/perennial/backup/v1/storage/token";

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string md5Hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    // Room for two hex digits and the terminating zero. "%02x" keeps leading zeros, so byte 10
    // becomes "0a" and an MD5 has 32 characters.
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

std::string utcText(std::time_t time, const char* format)
{
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[64];
    // strftime returns the length written, or 0 if the text does not fit, which gives an empty
    // string.
    return std::string(text, std::strftime(text, sizeof(text), format, &parts));
}

// Hands the status back so that callers can set the body and return in one statement.
int plain(httplib::Response& response, int status, const std::string& text)
{
    response.set_content(text, "text/plain");
    return status;
}

} // namespace

// The hash is taken from the member, since bytes has been moved from by then. This relies on data
// being declared before md5 in the class.
LoopbackObjectStore::Object::Object(std::string bytes, std::time_t time)
    : data(std::move(bytes)), mtime(time), md5(md5Hex(data))
{}

LoopbackObjectStore::LoopbackObjectStore()
    : _server([this](const httplib::Request& request, httplib::Response& response) { handle(request, response); })
{}

LoopbackObjectStore::LoopbackObjectStore(const LoopbackHttpServer::TlsIdentity& identity)
    : _server([this](const httplib::Request& request, httplib::Response& response) { handle(request, response); },
              identity)
{}

// Wakes held requests before the members are destroyed, because stopping the server waits for the
// threads they occupy.
LoopbackObjectStore::~LoopbackObjectStore()
{
    {
        std::lock_guard lock(_mutex);
        _ended = true;
    }
    _letGo.notify_all();
}

void LoopbackObjectStore::holdRequests(const std::string& method, bool hold)
{
    {
        std::lock_guard lock(_mutex);
        if (hold) {
            _heldMethods.insert(method);
        } else {
            _heldMethods.erase(method);
        }
    }
    // Releasing one method wakes every waiting handler. Each checks its own method again and goes
    // back to sleep if that is still held.
    _letGo.notify_all();
}

size_t LoopbackObjectStore::heldRequests() const
{
    std::lock_guard lock(_mutex);
    return _heldRequests;
}

std::string LoopbackObjectStore::storageUrl() const
{
    return _server.url() + AccountPath;
}

// Keeps a plain pointer to cloud, so cloud must outlive later token rotations. Publishing takes
// the cloud's mutex while this one is held, so code must not take the two in the opposite order.
void LoopbackObjectStore::handOutAccessThrough(LoopbackCloudServices& cloud, const std::string& container)
{
    std::lock_guard lock(_mutex);
    _cloud = &cloud;
    _accessContainer = container;
    publishAccess();
}

std::string LoopbackObjectStore::token() const
{
    std::lock_guard lock(_mutex);
    return _token;
}

// Requests with the old token get 401 from here on. The new token is published under the same
// lock, so no request is served between the two steps.
std::string LoopbackObjectStore::rotateToken()
{
    std::lock_guard lock(_mutex);
    _token = "swift-token-" + std::to_string(++_tokenCount);
    publishAccess();
    return _token;
}

// The caller must hold _mutex. Until a cloud is set this does nothing, so tokens can be rotated
// without one.
void LoopbackObjectStore::publishAccess()
{
    if (_cloud == nullptr) {
        return;
    }
    Json::Value access(Json::objectValue);
    access["storage_url"] = storageUrl();
    access["container"] = _accessContainer;
    access["token"] = _token;
    _cloud->setStanding(LoopbackCloudServices::Service::Backup, "GET", StorageAccessRoute,
                        LoopbackCloudServices::json(access));
}

void LoopbackObjectStore::createContainer(const std::string& container)
{
    std::lock_guard lock(_mutex);
    // The index operator creates an empty container if there is none and leaves an existing one
    // with its objects.
    _containers[container];
}

// Stores directly, past the token check, the injected failures and the upload corruption, and
// creates the container if needed.
void LoopbackObjectStore::putObject(const std::string& container, const std::string& name, const std::string& data,
                                    std::time_t mtime)
{
    std::lock_guard lock(_mutex);
    _containers[container].insert_or_assign(name, Object(data, mtime));
}

std::optional<std::string> LoopbackObjectStore::object(const std::string& container, const std::string& name) const
{
    std::lock_guard lock(_mutex);
    const auto found = _containers.find(container);
    if (found == _containers.end() || found->second.count(name) == 0) {
        return std::nullopt;
    }
    return found->second.at(name).data;
}

std::vector<std::string> LoopbackObjectStore::objectNames(const std::string& container) const
{
    std::lock_guard lock(_mutex);
    std::vector<std::string> names;
    const auto found = _containers.find(container);
    if (found != _containers.end()) {
        for (const auto& entry : found->second) {
            names.push_back(entry.first);
        }
    }
    return names;
}

// Queues a status to be returned the given number of times, after anything queued before for the
// same key. The path has the form "/container/object" without the account part, and an empty one
// applies to the method on whatever path. The count must not be negative.
void LoopbackObjectStore::failNext(const std::string& method, int times, int status, const std::string& path)
{
    std::lock_guard lock(_mutex);
    auto& failures = _failures[method + " " + path];
    failures.insert(failures.end(), static_cast<size_t>(times), status);
}

// Like the setters below, this takes the lock that a request holds while it is served, so a change
// applies from the next request served on.
void LoopbackObjectStore::setEtagAnswer(EtagAnswer answer)
{
    std::lock_guard lock(_mutex);
    _etagAnswer = answer;
}

void LoopbackObjectStore::setCorruptUploads(bool corrupt)
{
    std::lock_guard lock(_mutex);
    _corruptUploads = corrupt;
}

void LoopbackObjectStore::setIgnoreRange(bool ignore)
{
    std::lock_guard lock(_mutex);
    _ignoreRange = ignore;
}

// A negative value cuts bytes off the end of each download and a positive one adds that many.
// Stored objects stay unchanged.
void LoopbackObjectStore::setBodySizeChange(long bytes)
{
    std::lock_guard lock(_mutex);
    _bodySizeChange = bytes;
}

void LoopbackObjectStore::setSlowBodies(size_t pieceBytes, std::chrono::milliseconds pause)
{
    std::lock_guard lock(_mutex);
    _slowPieceBytes = pieceBytes;
    _slowPause = pause;
}

// Serves both as the default page length and as the largest limit a client may ask for.
void LoopbackObjectStore::setPageSize(size_t entries)
{
    std::lock_guard lock(_mutex);
    _pageSize = entries;
}

std::vector<LoopbackObjectStore::Request> LoopbackObjectStore::requests() const
{
    std::lock_guard lock(_mutex);
    return _requests;
}

std::vector<LoopbackObjectStore::Request> LoopbackObjectStore::requestsOf(const std::string& method) const
{
    std::vector<Request> matching;
    for (const auto& request : requests()) {
        if (request.method == method) {
            matching.push_back(request);
        }
    }
    return matching;
}

void LoopbackObjectStore::clearRequests()
{
    std::lock_guard lock(_mutex);
    _requests.clear();
}

void LoopbackObjectStore::handle(const httplib::Request& request, httplib::Response& response)
{
    // Ranges are served below rather than by the library, so that the knobs decide what goes out.
    const_cast<httplib::Request&>(request).ranges.clear();
    Request logged;
    logged.method = request.method;
    logged.path = request.path;
    logged.bodySize = request.body.size();
    for (const auto& [key, value] : request.params) {
        logged.params.emplace(key, value);
    }
    for (const auto& [name, value] : request.headers) {
        logged.headers[lower(name)] = value;
    }
    // A unique_lock because the wait below must release it. Otherwise it is held until the request
    // is logged, so only one request is served at a time.
    std::unique_lock lock(_mutex);
    if (_heldMethods.count(request.method) != 0) {
        // Goes up when a request starts to wait and is not lowered when it goes on, so a test can
        // tell that a request has arrived.
        ++_heldRequests;
        _letGo.wait(lock, [&] { return _ended || _heldMethods.count(request.method) == 0; });
    }
    const std::string account = std::string(AccountPath) + "/";
    if (request.path.rfind(account, 0) == 0) {
        // Starting one character earlier keeps the slash, so the log shows "/c/o" where serve gets
        // "c/o".
        logged.path = request.path.substr(account.size() - 1);
        response.status = serve(request, request.path.substr(account.size()), response);
    } else {
        response.status = plain(response, 404, "Not Found");
    }
    logged.status = response.status;
    // Logged after serving so that the status is known. A held request therefore does not appear
    // in the log until it is let go.
    _requests.push_back(logged);
}

// Runs with _mutex held by handle. Returns the status, while body and headers go straight into the
// response.
int LoopbackObjectStore::serve(const httplib::Request& request, const std::string& path, httplib::Response& response)
{
    // A failure for the exact path is used before one for the method alone, and one request uses
    // up just one of them. Failures come before the token check, so they also hit requests with an
    // outdated token.
    for (const std::string& key : {request.method + " /" + path, request.method + " "}) {
        auto& failures = _failures[key];
        if (!failures.empty()) {
            const int status = failures.front();
            failures.pop_front();
            return plain(response, status, "injected failure");
        }
    }
    if (request.get_header_value("X-Auth-Token") != _token) {
        return plain(response, 401, "Unauthorized");
    }
    // Only the first slash splits, since object names may contain more: "c/a/b" is object "a/b" in
    // container "c". Without a slash the name is empty and the request is for the container
    // itself.
    const size_t slash = path.find('/');
    const std::string containerName = path.substr(0, slash);
    const std::string name = slash == std::string::npos ? "" : path.substr(slash + 1);
    const auto container = _containers.find(containerName);
    // Handled before the check for a missing container, because this is the request that creates
    // one. Repeating it keeps the objects and answers 201 again.
    if (name.empty() && request.method == "PUT") {
        _containers[containerName];
        return 201;
    }
    if (container == _containers.end()) {
        return plain(response, 404, "Not Found");
    }
    if (name.empty()) {
        return request.method == "GET" ? list(request, container->second, response)
                                       : plain(response, 405, "Method Not Allowed");
    }
    if (request.method == "PUT") {
        return put(request, container->second, name, response);
    }
    const auto object = container->second.find(name);
    if (object == container->second.end()) {
        return plain(response, 404, "Not Found");
    }
    if (request.method == "GET" || request.method == "HEAD") {
        return get(request, object->second, response);
    }
    if (request.method == "DELETE") {
        container->second.erase(object);
        return 204;
    }
    return plain(response, 405, "Method Not Allowed");
}

void LoopbackObjectStore::setListingFault(ListingFault fault)
{
    std::lock_guard lock(_mutex);
    _listingFault = fault;
}

// Walks the container in name order, folds names below a delimiter into directories, skips what
// the marker covers and stops at the limit. Both marker and folding depend on the names being
// sorted.
int LoopbackObjectStore::list(const httplib::Request& request, const Container& container,
                              httplib::Response& response) const
{
    const std::string prefix = _listingFault == ListingFault::IgnoresPrefix ? "" : request.get_param_value("prefix");
    const std::string delimiter = request.get_param_value("delimiter");
    const std::string marker = _listingFault == ListingFault::IgnoresMarker ? "" : request.get_param_value("marker");
    size_t limit = _pageSize;
    if (request.has_param("limit")) {
        limit = std::stoul(request.get_param_value("limit"));
        // A limit above the page size is refused rather than lowered.
        if (limit > _pageSize) {
            return plain(response, 412, "Maximum limit is " + std::to_string(_pageSize));
        }
    }
    Json::Value entries(Json::arrayValue);
    // With limit 2 and no marker or prefix the names are "endless-0" and "endless-1". The next
    // page, with marker "endless-1", starts at "endless-1-0".
    if (_listingFault == ListingFault::Endless) {
        // Each name extends the marker, so it sorts after it: the listing advances and never ends.
        const std::string stem = marker.empty() ? prefix + "endless" : marker;
        for (size_t i = 0; i < limit; ++i) {
            Json::Value entry(Json::objectValue);
            entry["name"] = stem + "-" + std::to_string(i);
            entry["bytes"] = 1;
            entry["last_modified"] = "2026-01-01T00:00:00.000000";
            entries.append(entry);
        }
    }
    std::string lastKey;
    for (const auto& [name, object] : container) {
        if (name.rfind(prefix, 0) != 0 || _listingFault == ListingFault::Endless) {
            continue;
        }
        std::string key = name;
        // The search starts after the prefix, so a delimiter inside the prefix does not count.
        // With prefix "a/" and delimiter "/", the names "a/b/1", "a/b/2" and "a/c" give the
        // directory "a/b/" once and the object "a/c".
        const size_t cut = delimiter.empty() ? std::string::npos : name.find(delimiter, prefix.size());
        const bool directory = cut != std::string::npos;
        if (directory) {
            key = name.substr(0, cut + delimiter.size());
        }
        // Compares the folded key, not the name. After marker "a/b/" the name "a/b/1" sorts later,
        // but its key equals the marker, so the directory is not listed again. Sorting puts the
        // names of one directory together, so remembering the last key is enough to drop repeats.
        if ((!marker.empty() && key <= marker) || (directory && key == lastKey)) {
            continue;
        }
        // Nothing in the answer says that more follows. A client continues with the last entry as
        // marker.
        if (entries.size() == limit) {
            break;
        }
        lastKey = key;
        Json::Value entry(Json::objectValue);
        if (directory) {
            entry["subdir"] = key;
        } else {
            entry["name"] = name;
            entry["bytes"] = static_cast<Json::UInt64>(object.data.size());
            entry["last_modified"] = utcText(object.mtime, "%Y-%m-%dT%H:%M:%S.000000");
            entry["hash"] = object.md5;
            entry["content_type"] = "application/octet-stream";
        }
        entries.append(entry);
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    response.set_content(Json::writeString(builder, entries), "application/json; charset=utf-8");
    return 200;
}

// Serves GET and HEAD alike, since the library leaves out the body for HEAD. Works on a copy of
// the data, so later changes to the object do not reach a reply in progress.
int LoopbackObjectStore::get(const httplib::Request& request, const Object& object, httplib::Response& response) const
{
    setObjectHeaders(object, response);
    auto body = std::make_shared<std::string>(object.data);
    int status = 200;
    const std::string range = request.get_header_value("Range");
    if (!range.empty() && !_ignoreRange) {
        unsigned long long first = 0;
        unsigned long long last = 0;
        const int fields = std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last);
        // A start at or past the end is refused. That covers the empty object too, so the size
        // minus one below cannot wrap around.
        if (fields < 1 || first >= object.data.size()) {
            return plain(response, 416, "Requested Range Not Satisfiable");
        }
        // An open range such as "bytes=2-" fills one field and runs to the end. For 10 bytes,
        // "bytes=2-5" gives 4 bytes, and "bytes=8-99" is capped at 9 and gives 2.
        last = fields == 2 ? std::min<unsigned long long>(last, object.data.size() - 1) : object.data.size() - 1;
        *body = object.data.substr(first, last - first + 1);
        response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                 std::to_string(object.data.size()));
        status = 206;
    }
    // Applied after the range is cut, so Content-Range still states the true range while the body
    // and its length differ. A change of -3 leaves 7 of 10 bytes, and -20 leaves none.
    if (_bodySizeChange < 0) {
        body->resize(body->size() - std::min(body->size(), static_cast<size_t>(-_bodySizeChange)));
    } else {
        body->append(static_cast<size_t>(_bodySizeChange), 'X');
    }
    // HEAD has no body to slow down, so it takes the direct way and still reports the length.
    if (_slowPieceBytes == 0 || request.method == "HEAD") {
        response.set_content(*body, "application/octet-stream");
        return status;
    }
    response.set_content_provider(
        body->size(), "application/octet-stream",
        [body, piece = _slowPieceBytes, pause = _slowPause](size_t offset, size_t length, httplib::DataSink& sink) {
            std::this_thread::sleep_for(pause);
            return sink.write(body->data() + offset, std::min(piece, length));
        });
    return status;
}

int LoopbackObjectStore::put(const httplib::Request& request, Container& container, const std::string& name,
                             httplib::Response& response)
{
    std::string data = request.body;
    // Flips all bits of the first byte, so the size stays right and only the content differs. An
    // empty upload has no byte to change.
    if (_corruptUploads && !data.empty()) {
        data[0] = static_cast<char>(data[0] ^ 0xff);
    }
    // The hash is taken after the corruption, so it describes what is stored. A client that sent
    // the ETag of its real data then gets 422, and one that sent none can notice only from the
    // Etag in the answer.
    Object object(std::move(data), std::time(nullptr));
    const std::string expected = lower(request.get_header_value("ETag"));
    // The check is skipped in the Wrong setting, so the upload is stored and the client gets the
    // wrong Etag to deal with. The header was put in lower case to match md5Hex.
    if (_etagAnswer != EtagAnswer::Wrong && !expected.empty() && expected != object.md5) {
        return plain(response, 422, "Unprocessable Entity");
    }
    // Must come before the object is moved into the container.
    setObjectHeaders(object, response);
    container.insert_or_assign(name, std::move(object));
    return 201;
}

void LoopbackObjectStore::setObjectHeaders(const Object& object, httplib::Response& response) const
{
    response.set_header("Last-Modified", utcText(object.mtime, "%a, %d %b %Y %H:%M:%S GMT"));
    if (_etagAnswer == EtagAnswer::Correct) {
        response.set_header("Etag", object.md5);
    } else if (_etagAnswer == EtagAnswer::Wrong) {
        // The hash of the hash text has the form of a real MD5 but does not match the data. A
        // setting other than Correct or Wrong sends no Etag at all.
        response.set_header("Etag", md5Hex(object.md5));
    }
}

} // namespace palisor::testing
