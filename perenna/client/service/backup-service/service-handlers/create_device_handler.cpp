/*
 * Registers the machine with the management server and turns the answer into local state. handle()
 * collects the machine facts, makes the server call, checks the answer and stores it along one of
 * two paths, depending on whether an access token is already held. It then fills the connection
 * record from the request and the answer. clearSnapshot() compares the new device id with the
 * stored one, so it runs before the new connection is saved. With is_auth_fork set, doAuthFork()
 * finally trades the agent token for an access token.
 */
#include "service-handlers/create_device_handler.h"

#include <json/value.h>

#include <ctime>
#include <string>
#include <vector>

#include "agent-backup-utils/platform/device-info.h"
#include "agent-backup-utils/utils/utils.h"
#include "orvik/env.h"
#include "orvik/exception/exception"
#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/linux-utils/network.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/utility.h"
#include "platform/paths.h"
#include "records/json_text.h"
#include "records/snapshot_info.h"
#include "service-handlers/logout_handler.h"
#include "services/client-log-service.h"
#include "system-db/stored_device_info.h"
#include "system-db/system_db.h"
#include "utility/control_utility.h"
#include "vyre-crypto-utils/request_signing.h"

namespace {

constexpr const char* kComponent = "service_create_devcice";
constexpr const char* kVersionNumber = "2.1.0-0818";
// Placeholder login user that markForSnapshotClear() writes into the record in place of a real
// one.
constexpr const char* kClearSnapshotUser = "user_for_clear_snapshot";
constexpr int kBackupType = 2;
constexpr int kAuthForkTries = 10;
constexpr int kActivityConnected = 5001;
// Values for "error"."code": createDevice() picks one by exception type, and code 4 also covers a
// malformed answer, a failed snapshot clearing and a failed auth fork.
constexpr int kCodeOther = 4;
constexpr int kCodeConnection = 5;
constexpr int kCodeForbidden = 8;
constexpr int kCodeTimeout = 20;

// Collected once per command, so that the server and the local device row get the same values. The
// address goes into the row alone; devicePayload() does not send it.
struct MachineFacts {
    std::string hostName;
    std::string osVersion;
    std::string kernelVersion;
    std::string address;
};

// The first dotted IPv4 address, else the first one, else none.
std::string deviceAddress(const std::vector<std::string>& addresses)
{
    for (const std::string& address : addresses) {
        if (isIPv4Address(address)) {
            return address;
        }
    }
    return addresses.empty() ? std::string() : addresses.front();
}

MachineFacts collectMachineFacts()
{
    const agentbackuputils::DeviceInfo& device = agentbackuputils::DeviceInfo::getInstance();
    return MachineFacts{Utility::getHostName(), device.getOsVersion(), device.getKernelVersion(),
                        deviceAddress(getIpAddresses())};
}

// Only a JSON true counts. A missing member, the number 1 or the string "true" all give false.
bool flagOf(const Json::Value& request, const char* name)
{
    const Json::Value& value = request[name];
    return value.isBool() && value.asBool();
}

// The children the service starts find the management server here.
void exportServiceUrls()
{
    const Vyre::ApiService& api = Vyre::ApiService::instance();
    orvik::process::setEnv("VYRESERVICE_URL", api.getServiceUrl());
    orvik::process::setEnv("VYRE_KEY_SERVICE_URL", api.getKeyServiceUrl());
}

std::string readKeyValue(const char* key)
{
    std::string value;
    if (Cache::KVService::getInstance().get(key, value) != 0) {
        value.clear();
    }
    return value;
}

// A failed read and an empty stored value look the same to the caller. handle() relies on this:
// either one sends it down the path for an agent that holds no access token.
std::string readCredential(const char* key)
{
    std::string value;
    if (CredentialStoreService::instance().get(key, value) != 0) {
        value.clear();
    }
    return value;
}

Json::Value devicePayload(const MachineFacts& facts, const std::string& uuid)
{
    Json::Value payload;
    payload["device_uuid"] = uuid;
    payload["time_offset"] = agentbackuputils::getLocalTimeOffset();
    payload["platform_type"] = Utility::getPlatformType(agentbackuputils::DeviceInfo::getInstance().getOsDistro());
    payload["device_name"] = facts.hostName;
    payload["os_version"] = facts.osVersion;
    payload["kernel_version"] = facts.kernelVersion;
    payload["backup_type"] = kBackupType;
    payload["version_number"] = kVersionNumber;
    return payload;
}

bool isValidRequest(const Json::Value& request)
{
    if (request["dp_ip"].isString() && request["tmp_dp_pub_key"].isString()) {
        return true;
    }
    // The request is const and may carry the proxy password, so the log line is made from a copy
    // with that member removed. The removal is done only on an object, since removeMember() does
    // not accept other types.
    Json::Value logged = request;
    if (logged["proxy_info"].isObject()) {
        logged["proxy_info"].removeMember("password");
    }
    PERENNA_LOG_ERROR(kComponent, "API contract required parameter or parameter type wrong '%s'",
                      logged.toStyledString().c_str());
    return false;
}

// The one server call of the command; 0, or the error code of its failure. A call the stop ended marks the command's
// `response` so.
int createDevice(const Json::Value& options, const Json::Value& payload, Json::Value& answer, Json::Value& response)
{
    // Handlers are tried in order, so the general exception has to stay last; placed earlier it
    // would take over the specific cases and their codes would collapse into 4.
    try {
        Vyre::ApiService::instance().createDevice(options, payload, answer, Vyre::Http::SendOptions());
        return 0;
    } catch (const Vyre::Http::Forbidden& e) {
        PERENNA_LOG_ERROR(kComponent, "Forbidden: %s", e.what());
        return kCodeForbidden;
    } catch (const Vyre::Http::ConnectionError& e) {
        // Unanswered all the same, and the command says so; the stop failed nothing.
        if (Vyre::endedByStop(e)) {
            markEndedByStop(response);
        } else {
            PERENNA_LOG_ERROR(kComponent, "ConnectionError: %s", e.what());
        }
        return kCodeConnection;
    } catch (const Vyre::Http::OperationTimedout& e) {
        PERENNA_LOG_ERROR(kComponent, "OperationTimedout: %s", e.what());
        return kCodeTimeout;
    } catch (const orvik::exception::Exception& e) {
        PERENNA_LOG_ERROR(kComponent, "Exception: %s", e.what());
        return kCodeOther;
    }
}

// The members of the server's answer that are stored, checked before anything is: the command fails on a wrong
// type instead of storing half of it.
bool isValidAnswer(const Json::Value& answer)
{
    const Json::Value& data = answer["data"];
    const char* wrong = nullptr;
    const char* expected = nullptr;
    // The object test comes first because looking up a member by name in a string, number or array
    // is an error in JsonCpp.
    if (!data.isObject()) {
        wrong = "data", expected = "an object";
    } else if (!data["device_id"].isUInt64() || !data["main_account_id"].isUInt64()) {
        // Names the first offender: with device_id 7 and main_account_id "x" the log blames
        // data.main_account_id, while with both wrong it blames data.device_id.
        wrong = data["device_id"].isUInt64() ? "data.main_account_id" : "data.device_id";
        expected = "an unsigned integer";
    } else if (!data["backup_role"].isInt()) {
        wrong = "data.backup_role", expected = "an integer";
    } else {
        for (const char* name :
             {"device_uuid", "agent_token", "display_name", "account_type", "email", "tenant", "login_user_name"}) {
            // A missing or null member passes, because asString() later turns null into empty
            // text. A number or an object is refused.
            if (!data[name].isNull() && !data[name].isString()) {
                wrong = name, expected = "a string";
                break;
            }
        }
    }
    if (wrong == nullptr) {
        return true;
    }
    PERENNA_LOG_ERROR(kComponent, "Exception: answer of the device creation route: member '%s' is not %s", wrong,
                      expected);
    return false;
}

// Adds the code to the response without clearing it, so a stop mark set by createDevice() and an
// "account_type" already written both survive. Only a response that is not an object is replaced.
int failWith(Json::Value& response, int code)
{
    if (!response.isObject()) {
        response = Json::Value(Json::objectValue);
    }
    response["error"]["code"] = code;
    return -1;
}

// Records the new device id as soon as the snapshots are gone. If a later step fails and the
// command is repeated for the same device, clearSnapshot() finds the matching id and does not
// clear again.
void writeProvisionalConnection(const ConnectionInfo& connection)
{
    Json::Value entry;
    entry["login_user"] = connection.login_user;
    entry["zid"] = "";
    entry["subscription_id"] = "";
    entry["device_id"] = static_cast<Json::UInt64>(connection.device_id);
    Cache::KVService::getInstance().set(CacheKey::Connection, jsonToString(entry));
}

uint64_t storedDeviceId()
{
    ConnectionInfo connection;
    ProxyInfo proxy;
    // 0 stands for "no loadable connection".
    return loadConnectionInfo(getConnectionInfoMutex(), connection, proxy) == 0 ? connection.device_id : 0;
}

// Re-registration of another device: the cleared record keeps the old device id, so that the snapshot
// reconciliation removes the snapshots only when the new device id differs.
void markForSnapshotClear(uint64_t previousDeviceId)
{
    // The rest of the record is loaded first and written back as it was; only the login user and
    // the device id change. The load result is not needed, as both fields are set in either case.
    ConnectionInfo connection;
    ProxyInfo proxy;
    loadConnectionInfo(getConnectionInfoMutex(), connection, proxy);
    connection.login_user = kClearSnapshotUser;
    connection.device_id = previousDeviceId;
    ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, proxy);
}

// Overwrites just the fields that the request and the answer determine; what the caller loaded
// into the others, login_user among them, is kept.
void fillConnection(const Json::Value& request, const Json::Value& data, ConnectionInfo& connection, ProxyInfo& proxy)
{
    connection.username = data["display_name"].asString();
    connection.device_id = data["device_id"].asUInt64();
    connection.main_account_id = std::to_string(data["main_account_id"].asUInt64());
    connection.account_type = data["account_type"].asString();
    connection.backup_role = data["backup_role"].asInt();
    if (connection.account_type == "zelm") {
        connection.email = data["email"].asString();
    } else {
        connection.email = data["login_user_name"].asString() + "@" + data["tenant"].asString() + ".vyre." +
                           Vyre::ApiService::instance().getZone();
    }
    connection.dp_name = request["dp_name"].isString() ? request["dp_name"].asString() : "";
    // This is the service URL of ApiService, not the "dp_ip" of the request; the activity entry
    // written at the end shows the same value.
    connection.dp_ip = Vyre::ApiService::instance().getServiceUrl();
    // A given proxy_info replaces the stored proxy as a whole, starting from defaults so that no
    // old setting lingers. Without the member the loaded proxy stays. The password is copied
    // separately, and one that is not a string becomes empty.
    if (request.isMember("proxy_info")) {
        const Json::Value& given = request["proxy_info"];
        proxy = ProxyInfo{};
        ProxyInfo::fromJson(proxy, given.toStyledString());
        proxy.password = given.isObject() && given["password"].isString() ? given["password"].asString() : "";
    }
}

// Reads the row, changes four fields and writes it back, so the other fields keep their values. A
// failure is only logged, and the registration goes on.
void updateDeviceRow(const MachineFacts& facts)
{
    StoredDeviceInfo device;
    if (SystemDB::getDeviceInfo(device) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get device info");
        return;
    }
    device.device_name = facts.hostName;
    device.ip_address = facts.address;
    device.os_version = facts.osVersion;
    device.kernel_version = facts.kernelVersion;
    if (SystemDB::updateDeviceInfo(device) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to update device info");
    }
}

} // namespace

int ServiceCreateDeviceHandler::handle(const Json::Value& request, Json::Value& response)
{
    const MachineFacts facts = collectMachineFacts();
    const bool massDeploy = flagOf(request, "mass_deploy");
    const bool authFork = flagOf(request, "is_auth_fork");
    Cache::KVService::getInstance().set(CacheKey::MassDeploy, massDeploy ? "1" : "0");
    if (authFork) {
        Vyre::ApiService::instance().setScopeMode(true);
    }
    exportServiceUrls();

    std::string uuid;
    // The uuid identifies this machine to the server, so without it no call is made. This failure,
    // like an invalid request below, returns -1 with no error code.
    if (Cache::KVService::getInstance().get(CacheKey::DeviceUuid, uuid) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get device uuid in kv table");
        return -1;
    }
    const Json::Value payload = devicePayload(facts, uuid);
    Json::Value options;
    options["bearer_auth"] = readKeyValue(CacheKey::JwtToken);
    options["tmp_dp_pub_key"] = request["tmp_dp_pub_key"];
    options["ip"] = request["dp_ip"];
    options["proxy_info"] = request["proxy_info"];
    if (!isValidRequest(request)) {
        return -1;
    }

    Json::Value answer(Json::objectValue);
    const int callError = createDevice(options, payload, answer, response);
    if (callError != 0) {
        return failWith(response, callError);
    }
    if (!isValidAnswer(answer)) {
        return failWith(response, kCodeOther);
    }
    // The storing functions below receive a single document, so the request's address, key and
    // address list are merged into the answer first.
    answer["ip"] = request["dp_ip"];
    answer["data"]["dp_pub_key"] = request["tmp_dp_pub_key"].asString();
    answer["data"]["dp_ip_list"] = request["dp_ip_list"];
    const Json::Value& data = answer["data"];

    if (readCredential(CacheKey::AccessToken).empty()) {
        if (updateCreateDeviceInfo(answer) != 0) {
            PERENNA_LOG_ERROR(kComponent, "update device create response information failed");
            return -1;
        }
    } else {
        // Has to be read before the revert, which may replace the stored connection; afterwards
        // the old id could no longer be passed to markForSnapshotClear().
        const uint64_t previousDeviceId = storedDeviceId();
        const int reverted = revertToCreatedDevice(answer);
        // The uuid sent is compared with the uuid returned; a difference means the server
        // registered another device. The mark is written before the revert result is examined, so
        // it is in place even when the command then fails.
        if (uuid != data["device_uuid"].asString()) {
            markForSnapshotClear(previousDeviceId);
        }
        if (reverted != kRevertCommitted) {
            PERENNA_LOG_ERROR(kComponent, "Failed to clean local");
            return failWith(response, reverted);
        }
    }

    ConnectionInfo connection;
    ProxyInfo proxy;
    // Loaded only now, so that the record starts from what either branch above has stored. If
    // nothing can be loaded, the default values are filled in instead.
    loadConnectionInfo(getConnectionInfoMutex(), connection, proxy);
    fillConnection(request, data, connection, proxy);
    if (!response.isObject()) {
        response = Json::Value(Json::objectValue);
    }
    response["account_type"] = connection.account_type;

    if (clearSnapshot(connection) != 0) {
        PERENNA_LOG_ERROR(kComponent, "clearSnapshot failed, create device failed");
        return failWith(response, kCodeOther);
    }
    updateDeviceRow(facts);
    ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, proxy);
    // The connection is already saved here, so a failed auth fork reports code 4 but leaves the
    // registration in place. The activity entry and the standing events are then skipped.
    if (authFork && doAuthFork(connection.device_id, data["agent_token"].asString()) != 0) {
        PERENNA_LOG_INFO(kComponent, "Do auth fork for mass deploy failed");
        return failWith(response, kCodeOther);
    }
    Json::Value activity;
    activity["dp_name"] = connection.dp_name;
    activity["dp_ip"] = connection.dp_ip;
    ClientLogService::getInstance().insertActivityLog(kActivityConnected, activity, false, true);
    ControlUtility::queueStandingAsyncEvents();
    return 0;
}

int ServiceCreateDeviceHandler::clearSnapshot(const ConnectionInfo& connection)
{
    std::string stored;
    if (Cache::KVService::getInstance().get(CacheKey::Connection, stored) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get connection info in kv table");
        return -1;
    }
    // Empty stored text means there was no earlier device: nothing is removed and just the new id
    // is recorded.
    if (!stored.empty()) {
        const Json::Value entry = parseJsonOrNull(stored);
        const Json::Value& deviceId = entry.isObject() ? entry["device_id"] : Json::Value::nullSingleton();
        // With 12 stored and 12 registered again, everything is kept. With 15 registered, or with
        // stored text that yields no unsigned device_id, the cleanup below runs.
        if (deviceId.isUInt64() && deviceId.asUInt64() == connection.device_id) {
            return 0;
        }
        PERENNA_LOG_INFO(kComponent, "account changes, remove all snapshots");
        std::vector<SnapshotInfo> snapshots;
        if (SystemDB::getSnapshotList("", snapshots) != 0) {
            PERENNA_LOG_ERROR(kComponent, "getSnapshotList from db failed");
            return -1;
        }
        // The volumes are handled while the list from the rows is at hand; once
        // removeAllSnapshot() has run, the database no longer tells which snapshots existed.
        for (const SnapshotInfo& snapshot : snapshots) {
            PERENNA_LOG_INFO(kComponent, "Cleanup snapshot '%lld'", static_cast<long long>(snapshot.id));
            ControlUtility::deleteMarkedSnapshots(snapshot);
        }
        if (SystemDB::removeAllSnapshot() != 0) {
            PERENNA_LOG_ERROR(kComponent, "removeAllSnapshot from db failed");
            return -1;
        }
        const std::string dedupDir = Paths::instance().getDedupDir();
        if (Utility::removeFolder(dedupDir) != 0) {
            PERENNA_LOG_ERROR(kComponent, "Failed to remove dedup repo, try rename");
            // Renaming the folder out of the way is enough for a fresh repository to start; the
            // command fails only if that does not work either.
            if (Utility::renameToOld(dedupDir) != 0) {
                return -1;
            }
        }
    }
    // Reached only after every removal step has succeeded. An earlier return leaves the old id
    // stored, so the next attempt cleans up again.
    writeProvisionalConnection(connection);
    return 0;
}

int doAuthFork(uint64_t deviceId, const std::string& agentToken)
{
    // The public half goes to the server in the body, while the private half stays in this
    // function until a token has arrived.
    const auto [privateKey, publicKey] = VyreZelmora::Crypto::GenerateRSAKey();
    Json::Value params;
    params["device_id"] = static_cast<Json::UInt64>(deviceId);
    params["agent_token"] = agentToken;
    Json::Value body;
    body["public_key"] = publicKey;
    body["vyre_date"] = std::to_string(std::time(nullptr));
    Json::Value answer;
    try {
        Vyre::ApiService::authForkWithRetry(params, body, answer, kAuthForkTries, Vyre::Http::SendOptions());
    } catch (const Vyre::Http::OperationTimedout& e) {
        PERENNA_LOG_ERROR(kComponent, "Failed to create auth fork, OperationTimedout: %s", e.what());
        return -1;
    } catch (const Vyre::Http::ConnectionError& e) {
        PERENNA_LOG_ERROR(kComponent, "Failed to create auth fork, ConnectionError: %s", e.what());
        return -1;
    } catch (const orvik::exception::Exception& e) {
        PERENNA_LOG_INFO(kComponent, "Auth fork api general exception %s", e.what());
        return -1;
    }
    const Json::Value& token =
        answer.isObject() && answer["data"].isObject() ? answer["data"]["token"] : Json::Value::nullSingleton();
    // Checked before anything is stored: a failed call or an answer without a token string leaves
    // the previous token and private key untouched. The two belong together, as the token was
    // issued for this key pair.
    if (!token.isString()) {
        PERENNA_LOG_INFO(kComponent, "auth fork response doesn't have token element");
        return -1;
    }
    CredentialStoreService::instance().set(CacheKey::AccessToken, token.asString());
    CredentialStoreService::instance().set(CacheKey::PrivateKey, privateKey);
    return 0;
}
