/*
 * Runs one update attempt, from the switch in the configuration file to the installer's exit.
 * update() marks the agent as updating, asks the server for the release and lets readUpgradeInfo
 * decide; a newer build goes to downloadAndInstall. The outcome travels as a number: 1 for an
 * installed build, 0 for nothing to do, negative for a failure. A downloaded archive has to pass
 * the MD5 comparison and then verifyInstallerSignature before it gets its final name and is run.
 * The failure time in the key-value store is shared by successive attempts and limits how often
 * the user is told.
 */
#include "updater/agent_updater.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <typeinfo>

#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/threads/wall_clock.h"

#include "agent-backup-utils/platform/device-info.h"
#include "agent-backup-utils/utils/config.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/base/crypto_helpers.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/utility.h"
#include "platform/agent_version.h"
#include "platform/paths.h"
#include "records/json_text.h"
#include "services/client-log-service.h"
#include "state/answer_check_runs.h"
#include "state/backup_data_manager.h"
#include "updater/installer_manifest.h"
#include "updater/installer_signature.h"
#include "updater/update_workspace.h"
#include "utility/last_update_info.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr int64_t kFailureWindowSeconds = 86400;
constexpr int kUpgradingTries = 10;
constexpr int kSignatureFailureLog = 7149;
constexpr int kGeneralFailureLog = 7016;
constexpr mode_t kInstallerFileMode = 0600;

std::string lowerCase(std::string text)
{
    // Changes ASCII letters only and does not depend on the locale, which is enough for
    // hexadecimal digests.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Serves both the server queries and the manifest check, so an archive is held against the same
// platform value that was sent when asking for it.
Json::Value platformQuery()
{
    const agentbackuputils::DeviceInfo& device = agentbackuputils::DeviceInfo::getInstance();
    Json::Value query;
    query["platform_type"] = Utility::getPlatformType(device.getOsDistro());
    query["os_version"] = device.getOsVersion();
    return query;
}

} // namespace

bool AgentUpdater::isUpdateForbidden()
{
    agentbackuputils::Config config(Paths::instance().getDataDir() + "/" + "config.txt");
    // Only the exact text "true" forbids updates; other spellings leave them allowed.
    return config["forbid_update"] == "true";
}

bool AgentUpdater::verifyInstallerSignature(const std::string& path, const InstallerInfo& installer)
{
    const std::string key = InstallerSignature::trustedSigningKey();
    // The signature is checked over the raw manifest text before that text is parsed, so no
    // manifest field is used until the signature has held. Without a key the installer is refused.
    if (key.empty() || !InstallerSignature::verifyText(installer.manifest, installer.signature, key)) {
        return false;
    }
    InstallerManifest manifest;
    if (!InstallerManifest::parse(installer.manifest, manifest)) {
        return false;
    }
    // Every release ever signed verifies: only its manifest tells a replayed or older one from the one announced.
    const int running = std::stoi(kAgentBuildNumber);
    // With build 120 running and 130 announced, a signed manifest of 125 is refused although it is
    // newer, and so is one of 120; only 130 passes.
    if (manifest.buildNumber <= running || manifest.buildNumber != installer.announcedBuild) {
        PERENNA_LOG_ERROR(kComponent, "Installer manifest is of build %d, not the announced %d above the running %d",
                          manifest.buildNumber, installer.announcedBuild, running);
        return false;
    }
    const int platform = platformQuery()["platform_type"].asInt();
    if (manifest.platformType != platform) {
        PERENNA_LOG_ERROR(kComponent, "Installer manifest is for platform %d, this is platform %d",
                          manifest.platformType, platform);
        return false;
    }
    // This ties the file on disk to the signed text: the signature covers only the manifest, and
    // the manifest's SHA-256 covers the archive. The digests are compared as exact text, so letter
    // case matters here, unlike in the MD5 comparison.
    if (InstallerSignature::sha256FileHex(path) != manifest.archiveSha256) {
        PERENNA_LOG_ERROR(kComponent, "Installer archive is not the one its manifest names, path: %s", path.c_str());
        return false;
    }
    return true;
}

void AgentUpdater::setUpgradingStatus(bool updating)
{
    // The local flag changes first and does not wait for the server call, which may go through
    // several tries.
    BackupDataManager::getInstance().setAgentUpdating(updating);
    ConnectionInfo connection;
    ProxyInfo proxy;
    loadConnectionInfo(getConnectionInfoMutex(), connection, proxy);
    Json::Value request;
    request["device_id"] = static_cast<Json::UInt64>(connection.device_id);
    Json::Value body;
    body["updating"] = updating;
    try {
        Json::Value answer;
        Vyre::ApiService::setDeviceUpgradingWithRetry(request, body, answer, kUpgradingTries,
                                                      Vyre::Http::SendOptions{});
    } catch (const orvik::exception::Exception& error) {
        // A call cut short by a service stop is not logged as a failure. Whatever exception of the
        // two kinds ends the call, the key-value store is still updated below.
        if (!Vyre::endedByStop(error)) {
            PERENNA_LOG_ERROR(kComponent, "Failed to update agent upgrading status to server. updating: %d", updating);
        }
    } catch (const std::exception& error) {
        PERENNA_LOG_ERROR(kComponent, "Failed to update agent upgrading status to server. updating: %d, exception: %s",
                          updating, error.what());
    }
    if (updating) {
        PERENNA_LOG_INFO(kComponent, "Set agent upgrading status to true, service version: %s", kAgentBuildNumber);
        LastUpdateInfo info;
        // The record keeps the build that is running while the update starts, not the one to be
        // installed.
        info.current_service_build_number = kAgentBuildNumber;
        info.updating = true;
        Cache::KVService::getInstance().set(CacheKey::AgentUpdateInfo, jsonToString(info.toJson()));
    } else {
        PERENNA_LOG_INFO(kComponent, "clear agent upgrading status");
        Cache::KVService::getInstance().set(CacheKey::AgentUpdateInfo, "");
    }
    if (_callbacks.updatingChanged) {
        _callbacks.updatingChanged(updating);
    }
}

void AgentUpdater::recordUpdateFailure(int kind)
{
    const int64_t now = orvik::threads::wallClockSeconds();
    std::string lastText;
    Cache::KVService::getInstance().get(CacheKey::AgentUpdateFailedTime, lastText);
    if (!lastText.empty()) {
        try {
            const long long last = std::stoll(lastText);
            PERENNA_LOG_INFO(kComponent, "last_failed_time: %lld, current_time: %lld", last,
                             static_cast<long long>(now));
            // With a last failure at 1000000, failures up to and including 1086400 stay silent and
            // 1086401 is reported. A clock set back behind the stored time also keeps them silent.
            if (now <= last + kFailureWindowSeconds) {
                return;
            }
        } catch (const std::exception& error) {
            // An unreadable stored time counts as no earlier failure: the code goes on, reports
            // this one and overwrites the text.
            PERENNA_LOG_ERROR(kComponent, "Exception when parse last failed time: %s, error: %s", lastText.c_str(),
                              error.what());
        }
    }
    const std::string nowText = std::to_string(now);
    // The time is stored before the entry is shown. If storing fails, no entry is made, since the
    // next attempt would not know of it and could show another.
    if (Cache::KVService::getInstance().set(CacheKey::AgentUpdateFailedTime, nowText) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Cache::KVService set failed key: %s value:%s", CacheKey::AgentUpdateFailedTime,
                          nowText.c_str());
        return;
    }
    ClientLogService::getInstance().insertActivityLog(
        kind == kFailureSignature ? kSignatureFailureLog : kGeneralFailureLog, Json::Value(), true, true);
    if (_callbacks.failureShown) {
        _callbacks.failureShown(kind);
    }
}

void AgentUpdater::update()
{
    if (isUpdateForbidden()) {
        PERENNA_LOG_INFO(kComponent, "Forbidden agent update from config file");
        return;
    }
    // Set before the server is even asked, so each path below that does not install has to clear
    // it again.
    setUpgradingStatus(true);
    const Json::Value query = platformQuery();
    // Stays -1 for an unreadable answer, which therefore ends in the same exception as a failed
    // installation.
    int result = -1;
    try {
        Json::Value answer;
        AnswerCheckRuns::instance().fetch(AnswerCheckRuns::Call::UpgradeInfo, kComponent, [&] {
            Vyre::ApiService::instance().getUpgradeInfo(query, Json::Value(), answer, Vyre::Http::SendOptions{});
        });
        InstallerInfo installer;
        switch (readUpgradeInfo(answer["data"], installer)) {
        case Upgrade::NotNeeded:
            result = 0;
            break;
        case Upgrade::Needed:
            result = downloadAndInstall(query, installer);
            break;
        case Upgrade::Unreadable:
            break;
        }
    } catch (const orvik::exception::Exception&) {
        // The status is cleared before the exception goes on to the caller, otherwise the agent
        // would remain marked as updating after a failed server call.
        setUpgradingStatus(false);
        throw;
    }
    // A result of 1 skips this: after an installer that exited with 0, the updating status remains
    // set when update() returns.
    if (result <= 0) {
        setUpgradingStatus(false);
    }
    if (result < 0) {
        throw Vyre::Agent::InternalError("Failed to update agent");
    }
}

AgentUpdater::Upgrade AgentUpdater::readUpgradeInfo(const Json::Value& data, InstallerInfo& installer)
{
    try {
        const std::string expected = data["version"]["build_number"].asString();
        // A missing or non-numeric build makes stoi throw, and the handler below turns that into
        // Unreadable.
        installer.announcedBuild = std::stoi(expected);
        // Equal builds need no update: with 130 running and 130 announced the installer fields are
        // not even read.
        if (std::stoi(kAgentBuildNumber) >= installer.announcedBuild) {
            PERENNA_LOG_INFO(kComponent, "Agent version '%s' is new enough. Server expects: %s", kAgentBuildNumber,
                             expected.c_str());
            return Upgrade::NotNeeded;
        }
        installer.name = data["installer"]["name"].asString();
        installer.checksum = data["installer"]["checksum"].asString();
        // An answer without a manifest or signature is still Needed; whether it may be installed
        // is decided by verifyInstallerSignature after the download.
        installer.manifest = data["installer"].get("manifest", "").asString();
        installer.signature = data["installer"].get("signature", "").asString();
        return Upgrade::Needed;
    } catch (const std::exception& error) {
        PERENNA_LOG_ERROR(kComponent, "Exception occurred, type: %s, what: %s, installer download info: %s",
                          typeid(error).name(), error.what(), data.toStyledString().c_str());
        return Upgrade::Unreadable;
    }
}

// Takes the archive through download, MD5 comparison, manifest check, rename and installer run,
// and stops at the first step that fails. Failures from the manifest check onwards are also
// recorded for the user; earlier ones are only logged or thrown.
int AgentUpdater::downloadAndInstall(const Json::Value& query, const InstallerInfo& installer)
{
    // Every attempt takes its directory along, also once its installer ran.
    UpdateWorkspace workspace;
    if (!workspace.ready()) {
        return -1;
    }
    std::string installerPath;
    // The file name comes from the server's answer, so it is used only if the workspace accepts
    // it.
    if (!workspace.join(installer.name, installerPath)) {
        PERENNA_LOG_ERROR(kComponent, "Invalid installer name: '%s'", installer.name.c_str());
        return -1;
    }
    // The download lands in the atomic file's working file and takes the installer's name only once verified.
    std::optional<orvik::ScopedAtomicFd> file;
    try {
        file.emplace(orvik::Path(installerPath), O_WRONLY | O_CREAT | O_TRUNC, kInstallerFileMode);
    } catch (const orvik::exception::Exception& error) {
        PERENNA_LOG_ERROR(kComponent, "Failed to create download file, path: %s, errno: %d", installerPath.c_str(),
                          error.getErrorCode());
        return -1;
    }
    // This is the working file's path, not the installer's: the download and both checks use it,
    // and it is the source of the rename.
    const std::string downloadPath = file->getPath().str();
    PERENNA_LOG_INFO(kComponent, "temp path: %s, installer path: %s", downloadPath.c_str(), installerPath.c_str());

    Json::Value download = query;
    download["download_location"] = downloadPath;
    Json::Value downloaded;
    // The answer is not read afterwards; what counts is the content of the file at
    // "download_location", which is hashed next.
    Vyre::ApiService::instance().getInstallerDownloadInfo(download, Json::Value(), downloaded,
                                                          Vyre::Http::SendOptions{});

    const std::string hash = md5FileHex(downloadPath);
    // Both sides are lowered because hexadecimal digests may come in either letter case. A
    // mismatch ends the attempt before the signature is looked at.
    if (lowerCase(installer.checksum) != lowerCase(hash)) {
        PERENNA_LOG_ERROR(kComponent, "File %s hash is different <md5_hash, file_hash> = <%s, %s>",
                          downloadPath.c_str(), installer.checksum.c_str(), hash.c_str());
        return -1;
    }
    // Has to stay ahead of commit() and runInstaller(), as nothing after this point looks at the
    // archive's content again.
    if (!verifyInstallerSignature(downloadPath, installer)) {
        PERENNA_LOG_ERROR(kComponent, "Installer signature verification failed");
        recordUpdateFailure(kFailureSignature);
        return -1;
    }
    try {
        file->commit();
    } catch (const orvik::exception::Exception& error) {
        PERENNA_LOG_ERROR(kComponent, "Failed to rename file from %s to %s, errno: %d", downloadPath.c_str(),
                          installerPath.c_str(), error.getErrorCode());
        recordUpdateFailure(kFailureGeneral);
        return -1;
    }
    // Lets go of the atomic file after its rename, before the installer works on the archive.
    file.reset();
    if (runInstaller(installerPath) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to create install process, path: %s", installerPath.c_str());
        recordUpdateFailure(kFailureGeneral);
        return -1;
    }
    // A positive value tells update() to leave the updating status set.
    return 1;
}
