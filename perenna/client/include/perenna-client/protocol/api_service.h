// The process-wide door to the management server: the request service, the three base URLs and the server calls.
#pragma once

#include <json/value.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "orvik/threads/annotated_mutex.h"
#include "perenna-client/protocol/errors.h"
#include "perenna-client/protocol/request_service.h"
#include "perenna-client/protocol/routes.h"

namespace Vyre {

struct AnswerMember;

// Domains of `ApiService::buildServiceHost`, deployment settings read from the environment.
inline constexpr const char* ProductionDomainEnvKey = "VYRE_PRODUCTION_DOMAIN";
inline constexpr const char* DevelopmentDomainEnvKey = "VYRE_DEVELOPMENT_DOMAIN";
inline constexpr const char* TestDomainEnvKey = "VYRE_TEST_DOMAIN";
inline constexpr const char* TestDomainMarkerEnvKey = "VYRE_TEST_DOMAIN_MARKER";
inline constexpr const char* kDefaultProductionDomain = "zelmora.com";
inline constexpr const char* kDefaultDevelopmentDomain = "zelmora-dev.com";
inline constexpr const char* kDefaultTestDomain = "zelmora-test.com";
inline constexpr const char* kDefaultTestDomainMarker = "-test.";

// Process-wide: any number of threads may call at once; setters hold the lock exclusively, and exchanges run
// with no lock held.
class ApiService {
public:
    static ApiService& instance();

    ApiService(const ApiService&) = delete;
    ApiService& operator=(const ApiService&) = delete;

    // Replaces the request service and the URLs; scope off, the server not away, no answered hook.
    void init(std::unique_ptr<Http::RequestService> service, const ServiceUrls& urls);
    void setServiceUrls(const ServiceUrls& urls);
    // Replaces the current zone in each URL by the normalised region.
    void updateZone(const std::string& region);
    // When on, every non-empty path is sent under "/scope".
    void setScopeMode(bool scope);
    // The text between the first and second "." of the service URL; empty with fewer dots.
    std::string getZone() const;
    std::string getServiceUrl() const;
    std::string getKeyServiceUrl() const;
    // "https://<service>.backup.<zone>.<domain>", the domain chosen by the service URL.
    std::string buildServiceHost(const std::string& service) const;

    // While the management server is away, as the long poll finds it once its run of failures is past the ones it
    // logs, every exchange is quiet (`Http::SendOptions::quiet`): the run says what there is to say. The first
    // exchange with the management server that succeeds meanwhile ends it.
    void setServerAway(bool away);
    bool serverAway() const;

    // Called on the exchange's thread after each exchange with the management service that its server answered (none
    // that failed, and none with a host outside the service); null calls nothing.
    using AnsweredHook = void (*)();
    void setAnsweredHook(AnsweredHook hook);

    // The request layer's line for a long poll's transport failure (`subscribeNotify`), which that exchange leaves to
    // its caller: only the caller knows, once its connection test is done, whether the poll failed.
    static void logPollTransportFailure(const orvik::exception::Exception& error);

    // One exchange through the request service, sent with no lock held. Transport failures throw
    // `Http::OperationTimedout`, `Http::VerifyPeerCertificate` or `Http::ConnectionError`; HTTP and server errors
    // come from the plug-ins. An exchange the service's stop ended is a `Http::ConnectionError` too, which
    // `endedByStop` tells apart: no failure, logged as one INFO line unless the exchange is quiet.
    void sendRequest(Http::Request& request, Json::Value& answer, Http::SendOptions options);

    // Server calls. `params` fill path placeholders, queries and headers (an absent text is empty, an absent
    // number 0); `payload` is the body; `answer` is written only by a successful exchange. An answer without the
    // member that the call's callers read fails as a 2xx web page does: the running tasks ("data"."running_tasks",
    // an array), the running-task result ("data", an object), the event pull ("data"."events", an array), the upgrade
    // information ("data"."version", an object), the plan ("data"."backup_plans", an array), the base objects
    // ("data"."base_objects", an object or an array), the start ("data"."running_task_id", an integer of at least 0),
    // the dedup token ("data", an object), the finish ("data"."backup_status", any integer), the certificate
    // ("data"."certificate", a text), the server time ("data"."server_epoch", above 0), the database credential
    // ("oracle_login_info", an object) and the token sign-in (the header "x-vyre-authorization").
    void verifyConnectKey(const Json::Value& settings, const Json::Value& login, Json::Value& answer,
                          Http::SendOptions options);
    void createDevice(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                      Http::SendOptions options);
    void checkConnection(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                         Http::SendOptions options);
    void logout(const Json::Value& payload, Json::Value& answer, Http::SendOptions options);
    void updateDevice(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                      Http::SendOptions options);
    void setDeviceUpgrading(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                            Http::SendOptions options);
    void getBackupPlan(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                       Http::SendOptions options);
    void authFork(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                  Http::SendOptions options);
    void postDeviceScript(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                          Http::SendOptions options);
    void reportProgress(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                        Http::SendOptions options);
    void getBaseObject(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                       Http::SendOptions options);
    void getRunningTask(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                        Http::SendOptions options);
    void getRunningTaskResult(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                              Http::SendOptions options);
    void pullEvents(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                    Http::SendOptions options);
    void getUpgradeInfo(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                        Http::SendOptions options);
    void getInstallerDownloadInfo(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                  Http::SendOptions options);
    void previewBackupPolicy(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                             Http::SendOptions options);
    void requestAuth(const Json::Value& params, Json::Value& answer, Http::SendOptions options);
    void getTokens(const Json::Value& params, Json::Value& answer, Http::SendOptions options);
    void subscribeNotify(const Json::Value& payload, Json::Value& answer, Http::SendOptions options);
    // PUT of the file "upload_file" to "base_url" + "path" with the object store's own "X-Auth-Token".
    void uploadToObjectStore(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                             Http::SendOptions options);
    void finishImageRestore(const Json::Value& payload, Json::Value& answer, Http::SendOptions options);
    void getImageRestoreToken(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                              Http::SendOptions options);
    void introspectImageRestore(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                Http::SendOptions options);
    void getBackupServers(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                          Http::SendOptions options);
    void getScanServers(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                        Http::SendOptions options);
    void getPortalImageRestoreToken(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                    Http::SendOptions options);
    void getDeviceWorkloads(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                            Http::SendOptions options);
    void getWorkloadVersions(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                             Http::SendOptions options);
    void getRestoreActivity(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                            Http::SendOptions options);
    void getRedirectDownloadLocation(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                     Http::SendOptions options);
    void getSecondRedirectDownloadLocation(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                           Http::SendOptions options);

    void deleteEvents(const Json::Value& payload, Json::Value& answer, Http::SendOptions options);
    void startBackup(const Json::Value& payload, Json::Value& answer, Http::SendOptions options);
    void getDedupToken(const Json::Value& payload, Json::Value& answer, Http::SendOptions options);
    void finishBackup(const Json::Value& payload, Json::Value& answer, Http::SendOptions options);
    void pauseBackup(const Json::Value& payload, Json::Value& answer, Http::SendOptions options);
    void uploadDeviceSpec(const Json::Value& payload, Json::Value& answer, Http::SendOptions options);
    void updateSnapshotTime(const Json::Value& payload, Json::Value& answer, Http::SendOptions options);
    void updateTargetObject(const Json::Value& payload, Json::Value& answer, Http::SendOptions options);
    void getSiteInfo(const Json::Value& payload, Json::Value& answer, Http::SendOptions options);
    void getCertificate(const Json::Value& payload, Json::Value& answer, Http::SendOptions options);
    void notifyDone(const Json::Value& payload, Json::Value& answer, Http::SendOptions options);
    void getServerTime(const Json::Value& payload, Json::Value& answer, Http::SendOptions options);
    void requestLogUpload(const Json::Value& payload, Json::Value& answer, Http::SendOptions options);
    void requestDetailLogUpload(const Json::Value& payload, Json::Value& answer, Http::SendOptions options);
    void getDbCredential(const Json::Value& payload, Json::Value& answer, Http::SendOptions options);

    // Repeats a whole call on the instance while it fails with a retryable `Http::Exception`, at most `tries`
    // times (at least once); the last failure is rethrown as it was.
    static void callWithRetry(int tries, const std::function<void(ApiService&)>& call);

    static void pauseBackupWithRetry(const Json::Value& payload, Json::Value& answer, int tries,
                                     Http::SendOptions options);
    static void getSiteInfoWithRetry(const Json::Value& payload, Json::Value& answer, int tries,
                                     Http::SendOptions options);
    static void previewBackupPolicyWithRetry(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                             int tries, Http::SendOptions options);
    static void getServerTimeWithRetry(const Json::Value& payload, Json::Value& answer, int tries,
                                       Http::SendOptions options);
    static void getBackupPlanWithRetry(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                       int tries, Http::SendOptions options);
    static void setDeviceUpgradingWithRetry(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                            int tries, Http::SendOptions options);
    static void updateDeviceWithRetry(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                      int tries, Http::SendOptions options);
    static void uploadToObjectStoreWithRetry(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                             int tries, Http::SendOptions options);
    static void requestAuthWithRetry(const Json::Value& params, Json::Value& answer, int tries,
                                     Http::SendOptions options);
    static void getTokensWithRetry(const Json::Value& params, Json::Value& answer, int tries,
                                   Http::SendOptions options);
    static void authForkWithRetry(const Json::Value& params, const Json::Value& payload, Json::Value& answer, int tries,
                                  Http::SendOptions options);
    static void postDeviceScriptWithRetry(const Json::Value& params, const Json::Value& payload, Json::Value& answer,
                                          int tries, Http::SendOptions options);

private:
    using Fill = std::function<void(Http::Request&, Http::SendOptions&)>;

    ApiService() = default;
    ~ApiService() = default;

    // A long poll's exchange differs from a call's: a time-out after its request went out is the server's quiet answer
    // (it holds a poll until it has something to say), and its transport failure is logged by its caller.
    enum class Exchange { Call, LongPoll };

    // The common call: the route's request under the lock, `fill` without it, then the exchange. With `reads`, an
    // answer without that member is a failure (protocol/answer_member.h), and it does not count as the server's.
    void call(int route, const Json::Value& payload, Json::Value& answer, Http::SendOptions options,
              const Fill& fill = {}, Exchange kind = Exchange::Call, const AnswerMember* reads = nullptr);
    // A call whose callers read `member` of its answer.
    void callReading(const AnswerMember& member, int route, const Json::Value& payload, Json::Value& answer,
                     Http::SendOptions options, const Fill& fill = {});
    void exchange(Http::Request& request, Json::Value& answer, Http::SendOptions options,
                  Exchange kind = Exchange::Call, const AnswerMember* reads = nullptr);

    // Held only to read or change the members below; exchanges run without it.
    mutable orvik::threads::Mutex _mutex;
    std::shared_ptr<Http::RequestService> _service ORVIK_GUARDED_BY(_mutex);
    ServiceUrls _urls ORVIK_GUARDED_BY(_mutex);
    bool _scope ORVIK_GUARDED_BY(_mutex) = false;
    std::atomic<bool> _serverAway{false};
    std::atomic<AnsweredHook> _answeredHook{nullptr};
};

// The plug-in chain around `sender`: mode 0 for the agent, 1 for the recovery environment.
std::unique_ptr<Http::RequestService> createRequestService(std::shared_ptr<Http::Sender> sender, int mode);
// All three URLs = the stored "dp_ip", or empty.
ServiceUrls defaultServiceUrls();
// The cloud regions the service knows: "us", "eu", "tw".
extern const std::unordered_set<std::string> KNOWN_REGIONS;
// The lower-cased code when it is a known region, otherwise "us".
std::string normalizeRegion(const std::string& region);
// A portal call: TLS as `allowUntrust` says, no key pin, host and port (default "443") split from the base URL.
void applyPortalTarget(bool allowUntrust, Http::Request& request, Http::SendOptions& options);
// Compared by exact class name; an answer of a status the table does not name and a 2xx that is no answer of the
// server's (Http::ResponseError: a web page, a body that is no JSON, an answer without the member its call reads) by
// its status: a 2xx, 429 and 5xx are retryable as 503 is, every other 4xx refused as 400 is.
bool isRetryableError(const orvik::exception::Exception& error);
bool isRequestRejectedError(const orvik::exception::Exception& error);
// The service's stop ended the exchange, or it was not sent since the process is ending: nothing failed, and nothing
// can be sent any more. Any other exception is not.
bool endedByStop(const std::exception& error);
// Throws what an exchange of `params` that the service's stop ended throws, logged as one INFO line with `reason`
// unless `quiet`.
[[noreturn]] void throwEndedByStop(Json::Value params, const std::string& reason, bool quiet);
// What the connection-test call to one data-plane address came to: a failure is logged unless `quiet` (a quiet test
// writes no line of its own), an end by the service's stop never.
enum class ConnectTry { Connected, Failed, EndedByStop };
ConnectTry tryConnect(const std::string& address, const std::string& temporaryKey, const Json::Value& proxy,
                      bool quiet = false);
// 0 "BACKING_UP" ... 7 "DELETE_FAILED"; "NONE" for other numbers.
std::string versionStatusName(int64_t status);

} // namespace Vyre
