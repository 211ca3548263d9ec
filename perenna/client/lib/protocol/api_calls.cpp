/*
 * Turns the agent's calls into HTTP requests. A method typically picks a route number and hands
 * `call` or `callReading` the payload, the answer and the options, plus a Fill where the route
 * needs more. The Fill adds what depends on the caller's params: path placeholders, queries,
 * headers, proxy, host and port. `callReading` also takes the member of the answer that the call
 * reads. Fills hold references to their method's arguments, so they must run before that method
 * returns. The object store upload builds its whole request itself and goes through `exchange`.
 */
#include <json/value.h>

#include "agent-backup-utils/utils/network.h"
#include "orvik/fmt/json.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/utility.h"
#include "protocol/answer_member.h"

namespace Vyre {

namespace {

using Fill = std::function<void(Http::Request&, Http::SendOptions&)>;

std::string textOf(const Json::Value& params, const char* name)
{
    // The object test comes first because looking up a name in a JSON value of another type, such
    // as an array, is an error in JsonCpp.
    return params.isObject() ? orvik::fmt::to_weak_type_string(params[name]) : std::string();
}

bool has(const Json::Value& params, const char* name)
{
    return params.isObject() && params.isMember(name);
}

// A missing member, or one that is no 64-bit integer, counts as 0; the text "7" gives 0 as well.
// nullSingleton lives as long as the program, so the reference stays valid.
int64_t numberOf(const Json::Value& params, const char* name)
{
    const Json::Value& value = params.isObject() ? params[name] : Json::Value::nullSingleton();
    return value.isInt64() ? value.asInt64() : 0;
}

// An id that is missing, negative or not an integer becomes "0". getRunningTaskResult relies on
// this to tell that there is no device.
std::string deviceIdOf(const Json::Value& params)
{
    const Json::Value& value = params.isObject() ? params["device_id"] : Json::Value::nullSingleton();
    return std::to_string(value.isUInt64() ? value.asUInt64() : 0);
}

void fillPlaceholder(Http::Request& request, const std::string& placeholder, const std::string& value)
{
    // The replacement is written to a separate string and assigned afterwards, so request.path is
    // not source and target of the same operation.
    std::string path;
    Utility::replaceFirst(request.path, placeholder, value, path);
    request.path = path;
}

// The ":deviceId" of the path.
Fill withDeviceId(const Json::Value& params)
{
    // `params` is captured by reference: the result may only be used while the caller's object
    // lives. The methods below pass it directly to their call.
    return [&params](Http::Request& request, Http::SendOptions&) {
        fillPlaceholder(request, ":deviceId", deviceIdOf(params));
    };
}

Fill asPortalTarget(const Json::Value& params)
{
    return [&params](Http::Request& request, Http::SendOptions& options) {
        // A missing "ssl_allow_untrust" reads as null and therefore as false.
        applyPortalTarget(params.isObject() && params["ssl_allow_untrust"].asBool(), request, options);
    };
}

// The proxy given by the caller's settings, else the stored one.
void setProxy(const Json::Value& settings, Http::Request& request)
{
    if (has(settings, "proxy_info")) {
        const Json::Value& proxy = settings["proxy_info"];
        ProxyInfo::fromJson(request.proxy, proxy.toStyledString());
        // The password is set after fromJson, so the value taken directly from "password" is the
        // one that counts.
        request.proxy.password = textOf(proxy, "password");
        return;
    }
    // The connection is loaded only because the stored proxy comes with it; the rest is dropped
    // when the function returns.
    ConnectionInfo connection;
    loadConnectionInfo(getConnectionInfoMutex(), connection, request.proxy);
}

void setHostAndPort(const std::string& address, const char* defaultPort, Http::Request& request,
                    Http::SendOptions& options)
{
    // An empty address clears the base URL and leaves options.port as it was; the default port is
    // not applied.
    if (address.empty()) {
        request.baseUrl.clear();
        return;
    }
    // `defaultPort` is handed to the parser for an address that names no port, so callers can pass
    // "host" or "host:port".
    auto [host, port] = agentbackuputils::network::parseHostPort(address, defaultPort);
    request.baseUrl = host;
    options.port = port;
}

} // namespace

// The address and the untrusted flag come from `login`, the proxy from `settings`. Only the
// connect key goes into the payload; the rest shapes the request.
void ApiService::verifyConnectKey(const Json::Value& settings, const Json::Value& login, Json::Value& answer,
                                  Http::SendOptions options)
{
    Json::Value payload(Json::objectValue);
    payload["key"] = textOf(login, "connect_key");
    call(42, payload, answer, options, [&](Http::Request& request, Http::SendOptions& opts) {
        setHostAndPort(textOf(login, "address"), "443", request, opts);
        setProxy(settings, request);
        // One flag drives both options below, and a login without the member counts as false.
        const bool allowUntrust = has(login, "ssl_allow_untrust") && login["ssl_allow_untrust"].asBool();
        opts.insecure = allowUntrust;
        opts.untrustedAllowed = allowUntrust;
        opts.skipPinning = true;
        opts.ignoreAbort = true;
    });
}

namespace {

// Device creation and the connection test: the address "ip" on port 8443 unless it names one, pinned by
// "tmp_dp_pub_key" (empty: the stored key).
Fill toDataPlane(const Json::Value& params)
{
    return [&params](Http::Request& request, Http::SendOptions& options) {
        setProxy(params, request);
        setHostAndPort(textOf(params, "ip"), "8443", request, options);
        options.ignoreAbort = true;
        options.pinnedPublicKey = textOf(params, "tmp_dp_pub_key");
    };
}

} // namespace

void ApiService::createDevice(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                              Http::SendOptions options)
{
    // The bearer token is the only difference from checkConnection in how the request is filled.
    // toDataPlane builds a Fill that is run at once on the same request, and it touches no
    // headers, so the token stays.
    call(0, payload, answer, options, [&params](Http::Request& request, Http::SendOptions& opts) {
        request.headers["Authorization"] = "Bearer " + textOf(params, "bearer_auth");
        toDataPlane(params)(request, opts);
    });
}

void ApiService::checkConnection(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                 Http::SendOptions options)
{
    call(59, payload, answer, options, toDataPlane(params));
}

void ApiService::logout(const Json::Value& payload, Json::Value& answer, Http::SendOptions options)
{
    // The URL is read before the call and kept in a local, which outlives the lambda that refers
    // to it.
    const std::string serviceUrl = getServiceUrl();
    call(26, payload, answer, options, [&serviceUrl](Http::Request& request, Http::SendOptions&) {
        request.queries.emplace_back("redirect_url", serviceUrl);
    });
}

void ApiService::updateDevice(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                              Http::SendOptions options)
{
    call(2, payload, answer, options, withDeviceId(params));
}

void ApiService::setDeviceUpgrading(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                    Http::SendOptions options)
{
    call(61, payload, answer, options, withDeviceId(params));
}

void ApiService::getBackupPlan(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                               Http::SendOptions options)
{
    // The device id goes into the path here, while getBaseObject and getRunningTask send it as a
    // query. The plans must arrive as an array; a single object does not match the type given.
    callReading({{"data", "backup_plans"}, AnswerMember::Type::Array}, 47, payload, answer, options,
                withDeviceId(params));
}

void ApiService::authFork(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                          Http::SendOptions options)
{
    call(39, payload, answer, options, withDeviceId(params));
}

void ApiService::postDeviceScript(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                  Http::SendOptions options)
{
    call(14, payload, answer, options, withDeviceId(params));
}

void ApiService::reportProgress(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                Http::SendOptions options)
{
    call(13, payload, answer, options, withDeviceId(params));
}

void ApiService::getBaseObject(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                               Http::SendOptions options)
{
    // Both an object and an array are accepted under "base_objects", so code that reads the answer
    // has to handle either shape.
    callReading({{"data", "base_objects"}, AnswerMember::Type::ObjectOrArray}, 7, payload, answer, options,
                [&params](Http::Request& request, Http::SendOptions&) {
                    request.queries.emplace_back("device_id", deviceIdOf(params));
                });
}

void ApiService::getRunningTask(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                Http::SendOptions options)
{
    callReading({{"data", "running_tasks"}, AnswerMember::Type::Array}, 3, payload, answer, options,
                [&params](Http::Request& request, Http::SendOptions&) {
                    // The id is sent even when params hold none, as device_id=0, unlike in
                    // getRunningTaskResult.
                    request.queries.emplace_back("device_id", deviceIdOf(params));
                });
}

// The result is chosen by the uuid in the path, and the two queries are optional. With result_uuid
// "r1", device_id 5 and no version_uuid, "r1" goes into the path and device_id=5 is the only query
// added.
void ApiService::getRunningTaskResult(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                      Http::SendOptions options)
{
    callReading({{"data"}, AnswerMember::Type::Object}, 4, payload, answer, options,
                [&params](Http::Request& request, Http::SendOptions&) {
                    fillPlaceholder(request, ":resultUuid", textOf(params, "result_uuid"));
                    const std::string deviceId = deviceIdOf(params);
                    // "0" is what deviceIdOf gives for a missing or unusable id, so no query is
                    // added for it.
                    if (deviceId != "0") {
                        request.queries.emplace_back("device_id", deviceId);
                    }
                    const std::string versionUuid = textOf(params, "version_uuid");
                    if (!versionUuid.empty()) {
                        request.queries.emplace_back("version_uuid", versionUuid);
                    }
                });
}

void ApiService::pullEvents(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                            Http::SendOptions options)
{
    callReading({{"data", "events"}, AnswerMember::Type::Array}, 5, payload, answer, options,
                [&params](Http::Request& request, Http::SendOptions&) {
                    // The three headers are set on every request, even if params lack a value for
                    // one of them.
                    request.headers["XAgentMacAddress"] = textOf(params, "mac_address");
                    request.headers["XAgentBiosUuid"] = textOf(params, "bios_uuid");
                    request.headers["XAgentDiskUuid"] = textOf(params, "disk_uuid");
                });
}

void ApiService::getUpgradeInfo(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                Http::SendOptions options)
{
    callReading({{"data", "version"}, AnswerMember::Type::Object}, 27, payload, answer, options,
                [&params](Http::Request& request, Http::SendOptions&) {
                    // A missing platform type is sent as 0, not left out.
                    request.queries.emplace_back("platform_type", std::to_string(numberOf(params, "platform_type")));
                    request.queries.emplace_back("os_version", textOf(params, "os_version"));
                });
}

void ApiService::getInstallerDownloadInfo(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                          Http::SendOptions options)
{
    call(28, payload, answer, options, [&params](Http::Request& request, Http::SendOptions&) {
        request.queries.emplace_back("platform_type", std::to_string(numberOf(params, "platform_type")));
        request.queries.emplace_back("os_version", textOf(params, "os_version"));
        // `download_location` comes from params and is a property of the request, not a query, so
        // it is not added to the URL here.
        request.downloadPath = textOf(params, "download_location");
    });
}

void ApiService::previewBackupPolicy(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                     Http::SendOptions options)
{
    call(34, payload, answer, options, [&params](Http::Request& request, Http::SendOptions&) {
        // This route takes the device's uuid as text, where others use the numeric id from
        // deviceIdOf.
        request.queries.emplace_back("device_uuid", textOf(params, "device_uuid"));
        request.queries.emplace_back("os_version", textOf(params, "os_version"));
        request.queries.emplace_back("platform_type", std::to_string(numberOf(params, "platform_type")));
    });
}

void ApiService::requestAuth(const Json::Value& params, Json::Value& answer, Http::SendOptions options)
{
    // The payload is a null JSON value: what the caller supplies travels in queries and headers.
    call(37, Json::Value(), answer, options, [&params](Http::Request& request, Http::SendOptions&) {
        // The member names in params double as the query names, so renaming one here changes both
        // sides. All four queries are added, whether or not params hold them.
        for (const char* name : {"redirect_url", "access_token_method", "show_success_page", "prompt"}) {
            request.queries.emplace_back(name, textOf(params, name));
        }
        request.headers["X-Vyre-Public-Key"] = textOf(params, "public_key");
        // Both name headers carry the same "device_name"; params have no separate host name.
        request.headers["X-Vyre-Host-Name"] = textOf(params, "device_name");
        request.headers["X-Vyre-Device-Name"] = textOf(params, "device_name");
    });
}

void ApiService::getTokens(const Json::Value& params, Json::Value& answer, Http::SendOptions options)
{
    call(38, Json::Value(), answer, options, [&params](Http::Request& request, Http::SendOptions&) {
        // The token travels in a header of its own, not as a bearer token in "Authorization".
        request.headers["X-Vyre-Token"] = textOf(params, "token");
    });
}

void ApiService::subscribeNotify(const Json::Value& payload, Json::Value& answer, Http::SendOptions options)
{
    // Overrides whatever timeout the caller chose, because this call is made as a long poll. The
    // empty Fill only holds the place before the exchange kind.
    options.timeout = 200;
    call(44, payload, answer, options, {}, Exchange::LongPoll);
}

void ApiService::uploadToObjectStore(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                     Http::SendOptions options)
{
    // No route number is used: base URL, path and token are taken from params, and
    // `outsideService` marks the request as not addressed to the management service.
    Http::Request request;
    request.baseUrl = textOf(params, "base_url");
    request.path = textOf(params, "path");
    request.method = Http::PUT;
    request.uploadPath = textOf(params, "upload_file");
    request.headers["X-Auth-Token"] = textOf(params, "swift_token");
    request.payload = payload;
    request.outsideService = true;
    exchange(request, answer, options);
}

void ApiService::finishImageRestore(const Json::Value& payload, Json::Value& answer, Http::SendOptions options)
{
    // Set after the caller's options arrive, so a caller cannot turn it off for this call.
    options.ignoreAbort = true;
    call(25, payload, answer, options);
}

void ApiService::getImageRestoreToken(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                      Http::SendOptions options)
{
    call(52, payload, answer, options, [&params](Http::Request& request, Http::SendOptions& opts) {
        request.headers["Authorization"] = "Bearer " + textOf(params, "bearer_auth");
        // The key is read from the store when the Fill runs, so it replaces a pinned key set in
        // the caller's options. toDataPlane takes its key from params instead.
        Cache::KVService::getInstance().get(CacheKey::DataPlanePublicKey, opts.pinnedPublicKey);
    });
}

void ApiService::introspectImageRestore(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                        Http::SendOptions options)
{
    // No placeholder or query is needed here, so the portal target is the entire Fill; routes that
    // need more run it as their last step.
    call(48, payload, answer, options, asPortalTarget(params));
}

void ApiService::getBackupServers(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                  Http::SendOptions options)
{
    call(49, payload, answer, options, asPortalTarget(params));
}

void ApiService::getScanServers(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                Http::SendOptions options)
{
    call(50, payload, answer, options, asPortalTarget(params));
}

void ApiService::getPortalImageRestoreToken(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                            Http::SendOptions options)
{
    call(51, payload, answer, options, asPortalTarget(params));
}

void ApiService::getDeviceWorkloads(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                    Http::SendOptions options)
{
    call(21, payload, answer, options, [&params](Http::Request& request, Http::SendOptions& opts) {
        // The placeholder stands for a whole query, question mark included: platform_type 2 gives
        // "?filterDevice.platformType=2". Without the member it is replaced by nothing, since
        // otherwise the placeholder itself would be sent.
        fillPlaceholder(request, ":platformType",
                        has(params, "platform_type")
                            ? "?filterDevice.platformType=" + std::to_string(numberOf(params, "platform_type"))
                            : "");
        asPortalTarget(params)(request, opts);
    });
}

void ApiService::getWorkloadVersions(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                     Http::SendOptions options)
{
    call(23, payload, answer, options, [&params](Http::Request& request, Http::SendOptions& opts) {
        fillPlaceholder(request, ":workloadId", textOf(params, "workload_uid"));
        fillPlaceholder(request, ":namespaceId", textOf(params, "workload_namespace"));
        // The text starts with "&", so it continues a query that the route's path must already
        // have begun. The same holds for the statuses below.
        fillPlaceholder(request, ":language_query",
                        has(params, "language") ? "&stringLang=" + textOf(params, "language") : "");
        // Each entry adds its own "&status=" in the order of the array, so two entries give two
        // parameters. An entry that is no integer is looked up as -1, and a missing or empty list
        // leaves the string empty.
        std::string statuses;
        if (has(params, "version_status") && params["version_status"].isArray()) {
            for (const Json::Value& status : params["version_status"]) {
                statuses += "&status=" + versionStatusName(status.isInt64() ? status.asInt64() : -1);
            }
        }
        fillPlaceholder(request, ":version_status_query", statuses);
        asPortalTarget(params)(request, opts);
    });
}

void ApiService::getRestoreActivity(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                    Http::SendOptions options)
{
    call(54, payload, answer, options, [&params](Http::Request& request, Http::SendOptions& opts) {
        // The placeholder is only cleared, because the filters of this route go through
        // request.queries instead of being written into the path.
        fillPlaceholder(request, ":query", "");
        // Each pair holds the query name first and the member of params second: "execution_id" is
        // sent as "executionId".
        const std::pair<const char*, const char*> queries[] = {
            {"executionId", "execution_id"}, {"namespace", "namespace"}, {"workloadUid", "workload_uid"}};
        for (const auto& [query, member] : queries) {
            // Presence decides, not content: a member that is there is sent even if its text is
            // empty.
            if (has(params, member)) {
                request.queries.emplace_back(query, textOf(params, member));
            }
        }
        asPortalTarget(params)(request, opts);
    });
}

namespace {

// Routes 40 and 41: a download from the outside link host, followed through its redirect.
Fill asRedirectDownload(const Json::Value& params)
{
    return [&params](Http::Request& request, Http::SendOptions& options) {
        // Both routes write to the caller's "download_location", so downloads made with the same
        // params share one target path.
        request.downloadPath = textOf(params, "download_location");
        options.appendPort = false;
        options.skipPinning = true;
    };
}

} // namespace

void ApiService::getRedirectDownloadLocation(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                             Http::SendOptions options)
{
    call(40, payload, answer, options, asRedirectDownload(params));
}

void ApiService::getSecondRedirectDownloadLocation(const Json::Value& params, const Json::Value& payload,
                                                   Json::Value& answer, Http::SendOptions options)
{
    call(41, payload, answer, options, asRedirectDownload(params));
}

void ApiService::deleteEvents(const Json::Value& payload, Json::Value& answer, Http::SendOptions options)
{
    // Without a Fill, nothing is added here to the request that the route number and payload
    // describe. The other short methods below work the same way.
    call(6, payload, answer, options);
}

void ApiService::startBackup(const Json::Value& payload, Json::Value& answer, Http::SendOptions options)
{
    // The task id must be an unsigned integer: a negative number or a number written as text does
    // not match.
    callReading({{"data", "running_task_id"}, AnswerMember::Type::UnsignedInteger}, 9, payload, answer, options);
}

void ApiService::getDedupToken(const Json::Value& payload, Json::Value& answer, Http::SendOptions options)
{
    // "support_dedup_resume" may be absent.
    callReading({{"data"}, AnswerMember::Type::Object}, 10, payload, answer, options);
}

void ApiService::finishBackup(const Json::Value& payload, Json::Value& answer, Http::SendOptions options)
{
    // Any 64-bit integer will do as a status, 0 and negative values included.
    callReading({{"data", "backup_status"}, AnswerMember::Type::Integer}, 11, payload, answer, options);
}

void ApiService::pauseBackup(const Json::Value& payload, Json::Value& answer, Http::SendOptions options)
{
    call(12, payload, answer, options);
}

void ApiService::uploadDeviceSpec(const Json::Value& payload, Json::Value& answer, Http::SendOptions options)
{
    call(16, payload, answer, options);
}

void ApiService::updateSnapshotTime(const Json::Value& payload, Json::Value& answer, Http::SendOptions options)
{
    call(17, payload, answer, options);
}

void ApiService::updateTargetObject(const Json::Value& payload, Json::Value& answer, Http::SendOptions options)
{
    call(18, payload, answer, options);
}

void ApiService::getSiteInfo(const Json::Value& payload, Json::Value& answer, Http::SendOptions options)
{
    call(33, payload, answer, options);
}

void ApiService::getCertificate(const Json::Value& payload, Json::Value& answer, Http::SendOptions options)
{
    // An empty certificate text is treated like a missing one.
    callReading({{"data", "certificate"}, AnswerMember::Type::Text}, 43, payload, answer, options);
}

void ApiService::notifyDone(const Json::Value& payload, Json::Value& answer, Http::SendOptions options)
{
    call(46, payload, answer, options);
}

void ApiService::getServerTime(const Json::Value& payload, Json::Value& answer, Http::SendOptions options)
{
    // The time must be above 0, so an answer with a zero epoch fails instead of being read as a
    // time.
    callReading({{"data", "server_epoch"}, AnswerMember::Type::PositiveInteger}, 60, payload, answer, options);
}

void ApiService::requestLogUpload(const Json::Value& payload, Json::Value& answer, Http::SendOptions options)
{
    call(56, payload, answer, options);
}

void ApiService::requestDetailLogUpload(const Json::Value& payload, Json::Value& answer, Http::SendOptions options)
{
    call(57, payload, answer, options);
}

void ApiService::getDbCredential(const Json::Value& payload, Json::Value& answer, Http::SendOptions options)
{
    // The login info is expected at the top level of the answer, not below "data" as in the other
    // calls that read a member.
    callReading({{"oracle_login_info"}, AnswerMember::Type::Object}, 58, payload, answer, options);
}

} // namespace Vyre
