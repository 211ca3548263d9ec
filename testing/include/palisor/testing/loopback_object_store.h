// The stand-in for the cloud's object store, on loopback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "palisor/testing/loopback_http_server.h"

namespace palisor::testing {

class LoopbackCloudServices;

// The cloud's object store (the Swift object API) on loopback: containers of in-memory objects under
// one account URL, with listings (prefix, delimiter, marker, limit), HEAD, PUT answering the MD5
// Etag (422 when an expected ETag header does not match), ranged GET and DELETE. Every request
// needs the current token; the cloud backup service fake hands the token out. Knobs inject the
// faults a real store shows.
class LoopbackObjectStore {
public:
    enum class EtagAnswer { Correct, Wrong, Missing };
    // How listings misbehave: the marker or the prefix is ignored, or every page is full of new
    // names after the marker, for ever.
    enum class ListingFault { None, IgnoresMarker, IgnoresPrefix, Endless };

    // One request as it arrived; header names in lower case.
    struct Request {
        std::string method;
        std::string path; // below the account URL, without the query
        std::multimap<std::string, std::string> params;
        std::map<std::string, std::string> headers;
        size_t bodySize = 0;
        int status = 0;
    };

    static constexpr const char* AccountPath = "/v1/AUTH_loopback";
    static constexpr size_t DefaultPageSize = 10000;

    LoopbackObjectStore();
    // Over HTTPS with the given certificate, for clients that speak nothing else.
    explicit LoopbackObjectStore(const LoopbackHttpServer::TlsIdentity& identity);
    ~LoopbackObjectStore();
    LoopbackObjectStore(const LoopbackObjectStore&) = delete;
    LoopbackObjectStore& operator=(const LoopbackObjectStore&) = delete;

    // The account URL the cloud hands out as storage URL.
    std::string storageUrl() const;
    // Makes the cloud backup service fake answer storage-access requests with this store, the
    // container and the current token; `cloud` must outlive the store.
    void handOutAccessThrough(LoopbackCloudServices& cloud, const std::string& container);
    std::string token() const;
    // A new token: the old one is refused with 401 from now on, and the cloud hands out the new one.
    std::string rotateToken();

    void createContainer(const std::string& container);
    void putObject(const std::string& container, const std::string& name, const std::string& data,
                   std::time_t mtime = std::time(nullptr));
    std::optional<std::string> object(const std::string& container, const std::string& name) const;
    std::vector<std::string> objectNames(const std::string& container) const;

    // The next `times` requests of the method answer `status` and change nothing; with a path (below
    // the account URL, e.g. "/repo/a") only the requests of that path.
    void failNext(const std::string& method, int times, int status, const std::string& path = "");
    void setEtagAnswer(EtagAnswer answer);
    // Uploads arrive with their first byte flipped, as if damaged on the way.
    void setCorruptUploads(bool corrupt);
    // GET answers 200 with the whole object whatever the Range asks.
    void setIgnoreRange(bool ignore);
    // GET bodies are cut (negative) or padded (positive) by this many bytes.
    void setBodySizeChange(long bytes);
    // GET bodies go out in pieces of this many bytes with this pause before each; 0 sends them whole.
    void setSlowBodies(size_t pieceBytes, std::chrono::milliseconds pause);
    // The most entries one listing answers; a larger `limit` is refused with 412.
    void setPageSize(size_t entries);
    void setListingFault(ListingFault fault);
    // While on, the method's requests are taken and get no answer until it is off again or the store goes away, as from
    // a store that hangs; `heldRequests` counts those taken so.
    void holdRequests(const std::string& method, bool hold);
    size_t heldRequests() const;

    std::vector<Request> requests() const;
    std::vector<Request> requestsOf(const std::string& method) const;
    void clearRequests();

private:
    struct Object {
        Object(std::string data, std::time_t mtime);

        std::string data;
        std::time_t mtime;
        std::string md5; // of data, taken once: 32 MiB objects would be hashed on every answer
    };
    using Container = std::map<std::string, Object>;

    void handle(const httplib::Request& request, httplib::Response& response);
    int serve(const httplib::Request& request, const std::string& path, httplib::Response& response);
    int list(const httplib::Request& request, const Container& container, httplib::Response& response) const;
    int get(const httplib::Request& request, const Object& object, httplib::Response& response) const;
    int put(const httplib::Request& request, Container& container, const std::string& name,
            httplib::Response& response);
    void setObjectHeaders(const Object& object, httplib::Response& response) const;
    void publishAccess();

    mutable std::mutex _mutex;
    std::map<std::string, Container> _containers;
    std::map<std::string, std::deque<int>> _failures;
    std::string _token = "swift-token-1";
    int _tokenCount = 1;
    LoopbackCloudServices* _cloud = nullptr;
    std::string _accessContainer;
    EtagAnswer _etagAnswer = EtagAnswer::Correct;
    bool _corruptUploads = false;
    bool _ignoreRange = false;
    long _bodySizeChange = 0;
    size_t _slowPieceBytes = 0;
    std::chrono::milliseconds _slowPause{0};
    size_t _pageSize = DefaultPageSize;
    ListingFault _listingFault = ListingFault::None;
    std::vector<Request> _requests;
    std::set<std::string> _heldMethods;
    size_t _heldRequests = 0;
    bool _ended = false;
    // Wakes the held requests when their method is let go or the store ends.
    std::condition_variable _letGo;
    // Last: it stops before the state its handler reads goes away.
    LoopbackHttpServer _server;
};

} // namespace palisor::testing
