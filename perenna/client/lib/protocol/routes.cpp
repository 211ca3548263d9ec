/*
 * Maps a route number to a ready-made request. The table gives each number its method, its path
 * and the kind of server it goes to; makeRouteRequest looks up the entry and baseUrlOf turns the
 * kind into a base URL, taken from the caller's ServiceUrls or, for link redirection, from the
 * environment. The table is constant, so the only things that vary between calls are those URLs.
 * The position of an entry is its number, so entries must not be moved or removed.
 */
#include "perenna-client/protocol/routes.h"

#include <array>
#include <string>

#include "orvik/env.h"

namespace Vyre {

namespace {

// None must stay first. It has the value 0, so a table element without an initialiser also counts
// as having no route.
enum class Base { None, Service, Auth, KeyService, LinkRedirection };

// The path points to a string literal, which lives as long as the program, so a Route owns
// nothing.
struct Route {
    Http::Method method;
    Base base;
    const char* path;
};

// Fills the place of an unused number, so that the entries after it keep their positions. Its
// method has no meaning, because makeRouteRequest tests the base first.
constexpr Route kNoRoute{Http::GET, Base::None, ""};

// Indexed by route number; 1, 8 and 29 have no route.
constexpr std::array<Route, kRouteCount> kRoutes{{
    /* 0 */ {Http::POST, Base::Service, "/agent-backup/v1/device"},
    /* 1 */ kNoRoute,
    /* 2 */ {Http::PATCH, Base::Service, "/agent-backup/v1/device/:deviceId"},
    /* 3 */ {Http::GET, Base::Service, "/agent-backup/v1/agent/running-task"},
    /* 4 */ {Http::GET, Base::Service, "/agent-backup/v1/agent/running-task/result/:resultUuid"},
    /* 5 */ {Http::POST, Base::Service, "/agent-backup/v2/event"},
    /* 6 */ {Http::DELETE, Base::Service, "/agent-backup/v1/event"},
    /* 7 */ {Http::GET, Base::Service, "/agent-backup/v1/backup/base-object"},
    /* 8 */ kNoRoute,
    /* 9 */ {Http::POST, Base::Service, "/agent-backup/v1/backup/start"},
    /* 10 */ {Http::POST, Base::Service, "/agent-backup/v1/backup/dedup-token"},
    /* 11 */ {Http::POST, Base::Service, "/agent-backup/v1/backup/finish"},
    /* 12 */ {Http::POST, Base::Service, "/agent-backup/v1/backup/pause"},
    /* 13 */ {Http::POST, Base::Service, "/agent-backup/v1/device/:deviceId/progress"},
    /* 14 */ {Http::POST, Base::Service, "/agent-backup/v1/device/:deviceId/script"},
    /* 15 */ {Http::PATCH, Base::Service, "/agent-backup/v1/event/web-ui"},
    /* 16 */ {Http::POST, Base::Service, "/agent-backup/v2/agent/device-spec"},
    /* 17 */ {Http::PATCH, Base::Service, "/agent-backup/v1/agent/snapshot-time"},
    /* 18 */ {Http::PATCH, Base::Service, "/agent-backup/v1/agent/target-object"},
    /* 19 */ {Http::POST, Base::Service, "/agent-backup/v1/log"},
    /* 20 */ {Http::POST, Base::Service, "/agent-backup/v1/result-detail"},
    /* 21 */ {Http::GET, Base::Service, "/portal/api/v1/portal/agent/device_workload:platformType"},
    /* 22 */ {Http::GET, Base::Service, "/image-restore/v1/info"},
    /* 23 */
    {Http::GET, Base::Service,
     "/portal/api/v1/portal/workload/:namespaceId/:workloadId/version?withSnapshotInfo=true:language_query:version_"
     "status_query"},
    /* 24 */ {Http::POST, Base::Service, "/image-restore/v1/restore"},
    /* 25 */ {Http::POST, Base::Service, "/image-restore/v1/restore/finish"},
    /* 26 */ {Http::POST, Base::Auth, "/api/v1/logout"},
    /* 27 */ {Http::GET, Base::Service, "/agent-api/v1/upgrade-info"},
    /* 28 */ {Http::GET, Base::Service, "/agent-api/v1/agent/download-installer"},
    /* 29 */ kNoRoute,
    /* 30 */ {Http::GET, Base::Service, "/billing/v1/user/info"},
    /* 31 */ {Http::GET, Base::KeyService, "/api/v1/accounts"},
    /* 32 */ {Http::GET, Base::Service, "/agent-backup/v1/user/vyre-user/role"},
    /* 33 */ {Http::GET, Base::Service, "/billing/v2/user/site-info"},
    /* 34 */ {Http::GET, Base::Service, "/agent-backup/v1/backup-policy/preview"},
    /* 35 */ {Http::GET, Base::Service, "/perennial/backup/v1/key/publickey"},
    /* 36 */ {Http::GET, Base::Service, "/agent-backup/v1/user/info"},
    /* 37 */ {Http::GET, Base::Auth, "/api/v2/auth"},
    /* 38 */ {Http::GET, Base::Auth, "/api/v1/tokens"},
    /* 39 */ {Http::POST, Base::Service, "/agent-backup/v1/device/:deviceId/authfork"},
    /* 40 */ {Http::GET, Base::LinkRedirection, "/fwlink/?linkid=2289980"},
    /* 41 */ {Http::GET, Base::LinkRedirection, "/fwlink/?linkid=2289981"},
    /* 42 */ {Http::POST, Base::Service, "/portal/api/v1/portal/agent/connect_key/verify"},
    /* 43 */ {Http::GET, Base::Service, "/agent-backup/v1/certificate"},
    /* 44 */ {Http::POST, Base::Service, "/agent-notify/v1/sub"},
    /* 45 */ {Http::POST, Base::Service, "/agent-notify/v1/unsub"},
    /* 46 */ {Http::POST, Base::Service, "/agent-notify/v1/done"},
    /* 47 */ {Http::GET, Base::Service, "/agent-backup/v1/device/:deviceId/backup-plan"},
    /* 48 */ {Http::POST, Base::Service, "/portal/api/v1/portal/agent/image-restore/introspec"},
    /* 49 */ {Http::GET, Base::Service, "/portal/api/v1/portal/infra/backup_server"},
    /* 50 */ {Http::GET, Base::Service, "/portal/api/v1/portal/infra/scan_server"},
    /* 51 */ {Http::POST, Base::Service, "/portal/api/v1/portal/agent/image-restore/token"},
    /* 52 */ {Http::POST, Base::Service, "/image-restore/v1/token"},
    /* 53 */ {Http::POST, Base::Service, "/image-restore/v1/progress"},
    /* 54 */ {Http::GET, Base::Service, "/portal/api/v1/portal/activity/restore/activity:query"},
    /* 55 */ {Http::POST, Base::Service, "/image-restore/v1/trigger-scan"},
    /* 56 */ {Http::POST, Base::Service, "/agent-api/v1/agent/upload-log"},
    /* 57 */ {Http::POST, Base::Service, "/agent-api/v1/agent/upload-detail-log"},
    /* 58 */ {Http::GET, Base::Service, "/agent-api/v1/agent/get-db-credential"},
    /* 59 */ {Http::GET, Base::Service, "/agent-backup/v1/connection/test"},
    /* 60 */ {Http::GET, Base::Service, "/agent-backup/v1/agent/time"},
    /* 61 */ {Http::PATCH, Base::Service, "/agent-backup/v1/device/:deviceId/upgrading"},
}};

// Copies the URL that belongs to the kind of server. There is no default case, which lets a
// compiler warn when a new kind is added without a URL.
std::string baseUrlOf(const ServiceUrls& urls, Base base)
{
    switch (base) {
    case Base::Service:
        return urls.serviceUrl;
    case Base::Auth:
        return urls.authUrl;
    case Base::KeyService:
        return urls.keyServiceUrl;
    case Base::LinkRedirection:
        return linkRedirectionBaseUrl();
    // makeRouteRequest turns such entries away before it gets here; the empty result only
    // completes the function.
    case Base::None:
        break;
    }
    return {};
}

} // namespace

std::string linkRedirectionBaseUrl()
{
    // The environment is read at each call, and the built-in URL serves only when the variable
    // gives no value.
    return orvik::process::getOptionalEnv(LinkRedirectionUrlEnvKey).value_or(kDefaultLinkRedirectionBaseUrl);
}

// Gives back a default Request, without base URL or path, for a number that has no route. There is
// no error and no log entry, so a caller has to notice the empty path itself.
Http::Request makeRouteRequest(const ServiceUrls& urls, int route)
{
    Http::Request request;
    // The order matters: the range is checked before the table is indexed. Numbers 1, 8 and 29
    // pass the range check and are stopped by their base.
    if (route < 0 || static_cast<size_t>(route) >= kRoutes.size() || kRoutes[route].base == Base::None) {
        return request;
    }
    const Route& entry = kRoutes[route];
    request.baseUrl = baseUrlOf(urls, entry.base);
    // Placeholders are copied as they stand. Route 2 yields "/agent-backup/v1/device/:deviceId",
    // and ":deviceId" still has to be replaced before the request is sent.
    request.path = entry.path;
    request.method = entry.method;
    // True for routes 40 and 41 only. throwOnForeignBody lets such requests through, because a web
    // page is no sign of failure from a server that is not the service's own.
    request.outsideService = entry.base == Base::LinkRedirection;
    return request;
}

} // namespace Vyre
