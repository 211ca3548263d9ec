#include "backup_service.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "agent-backup-utils/platform/device-info.h"
#include "agent-backup-utils/utils/log.h"
#include "components/similarity/similarity_checker.h"
#include "edit_config.h"
#include "helper/stream_helper_holder.h"
#include "orvik/env.h"
#include "orvik/logger.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/protocol/sender.h"
#include "perenna-client/utility.h"
#include "platform/linux/certificate-loader.h"
#include "platform/paths.h"
#include "queues/async_event_list.h"
#include "queues/backup_restore_event_list.h"
#include "records/backup_plan.h"
#include "records/json_text.h"
#include "service-handlers/backup_policy_handler.h"
#include "service-handlers/create_device_handler.h"
#include "service-handlers/credential_handlers.h"
#include "service-handlers/export_logs_handler.h"
#include "service-handlers/info_handlers.h"
#include "service-handlers/logout_handler.h"
#include "service-handlers/service_ksr_login_handler.h"
#include "service-handlers/settings_handlers.h"
#include "service-handlers/site_info_handler.h"
#include "service-handlers/tray_and_reset_handlers.h"
#include "service-handlers/trigger_handlers.h"
#include "services/client-log-service.h"
#include "services/client-log-upload.h"
#include "state/backup_data_manager.h"
#include "state/connection_state.h"
#include "state/service_end.h"
#include "state/test_connection_manager.h"
#include "system-db/log_db.h"
#include "system-db/system_db.h"
#include "system-db/system_db_store.h"
#include "threads/thread_manager.h"
#include "updater/agent_updater.h"
#include "updater/database_update.h"
#include "utility/control_utility.h"
#include "utility/key_store_manager.h"
#include "utility/notification_helper.h"
#include "zelmdedup-agent/backup/stream_action.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr const char* kBuild = "0818";
constexpr int kServiceLogRotations = 50;
constexpr int kNetworkLogRotations = 10;

struct ServicePaths {
    std::string dataDir;
    std::string logDir;
    std::string serviceLog;
    std::string utilitiesLog;
    std::string networkLog;
    std::string levelFile;
    std::string systemDb;
    std::string logDb;
};

// A missing directory is made with `mode`; any other access error fails.
bool ensureDirectory(const std::string& path, mode_t mode)
{
    if (::access(path.c_str(), F_OK) == 0) {
        return true;
    }
    return errno == ENOENT && Utility::createDirectories(path, mode) == 0;
}

ServicePaths servicePaths()
{
    ServicePaths paths;
    paths.dataDir = Paths::instance().getDataDir();
    paths.logDir = paths.dataDir + "/log";
    paths.serviceLog = paths.logDir + "/log.txt";
    paths.utilitiesLog = paths.logDir + "/agentbackup-utils_log.txt";
    paths.networkLog = paths.logDir + "/network_info.txt";
    paths.systemDb = paths.dataDir + "/system-db.sqlite";
    paths.logDb = paths.dataDir + "/log-db.sqlite";
    const std::string dataLevelFile = paths.dataDir + "/service.debug";
    paths.levelFile = Paths::instance().getInstallDir() + "/service.debug";
    if (::access(dataLevelFile.c_str(), F_OK) == 0) {
        paths.levelFile = dataLevelFile;
    } else if (errno != ENOENT) {
        PERENNA_LOG_ERROR(kComponent, "access path '%s' fail, errno %d", dataLevelFile.c_str(), errno);
    }
    return paths;
}

int setUpLoggers(const ServicePaths& paths)
{
    if (Logger::Initialize(Logger::FILE_LOGGER, paths.serviceLog, paths.levelFile, "", kServiceLogRotations,
                           Logger::ThreadSafe, Logger::DEFAULT_FLAG) < 0) {
        return -1;
    }
    PERENNA_LOG_INFO(kComponent, "initialize log at '%s' '%s'", paths.serviceLog.c_str(), paths.levelFile.c_str());
    PERENNA_LOG_INFO(kComponent, "service version: %d.%d.%d-%s", 2, 1, 0, kBuild);
    if (agentbackuputils::Logger::Initialize(agentbackuputils::Logger::FILE_LOGGER, paths.utilitiesLog, paths.levelFile,
                                             "", kServiceLogRotations, agentbackuputils::Logger::ThreadSafe,
                                             "DEFAULT") < 0) {
        return -1;
    }
    if (Logger::Initialize(Logger::FILE_LOGGER, paths.networkLog, paths.levelFile, "", kNetworkLogRotations,
                           Logger::ThreadSafe, "network_info") < 0) {
        PERENNA_LOG_WARNING(kComponent, "init logger failed with tag '%s' failed", "network_info");
    }
    return 0;
}

// The marker of a run that has not stopped in order.
int checkRunningMarker()
{
    const std::string marker = Paths::instance().getRunningFile();
    if (::access(marker.c_str(), F_OK) == 0) {
        PERENNA_LOG_WARNING(kComponent, "running file still exist, previous service not end normally!!");
        BackupDataManager::getInstance().setAbnormalExit(true);
        return 0;
    }
    PERENNA_LOG_INFO(kComponent, "running file not exist, touch new running file");
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        PERENNA_LOG_ERROR(kComponent, "open file on '%s' fail, %d", marker.c_str(), errno);
        return -1;
    }
    ::close(fd);
    return 0;
}

int loadBackupPolicies()
{
    BackupPlan plan;
    if (SystemDB::getBackupPlan(plan) != 0) {
        PERENNA_LOG_ERROR(kComponent, "get backup policies from db failed");
        return -1;
    }
    BackupDataManager::getInstance().updateBackupPlan(plan);
    std::string time;
    std::string status;
    for (auto [key, value] :
         {std::pair{CacheKey::LastBackupTime, &time}, std::pair{CacheKey::LastBackupStatus, &status}}) {
        if (Cache::KVService::getInstance().get(key, *value) != 0) {
            PERENNA_LOG_ERROR(kComponent, "Cache::KVService get failed key: %s", key);
            return -1;
        }
    }
    LastBackupResult result;
    try {
        result.time = time.empty() ? 0 : std::stoull(time);
        result.status = status.empty() ? 0 : std::stoi(status);
    } catch (const std::exception&) {
        result = LastBackupResult{};
    }
    BackupDataManager::getInstance().setLastBackupResult(result);
    return 0;
}

bool checkConnection()
{
    ConnectionInfo connection;
    ProxyInfo proxy;
    const int loaded = loadConnectionInfo(getConnectionInfoMutex(), connection, proxy);
    if (loaded == -1) {
        return false;
    }
    if (loaded == -2) {
        BackupDataManager::getInstance().setStatus(kStatusNotConnected, Json::Value());
        return false;
    }
    ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, proxy);
    std::string token;
    CredentialStoreService::instance().get(CacheKey::AccessToken, token);
    BackupDataManager::getInstance().setDeviceId(token);
    ControlUtility::queueStandingAsyncEvents();
    return true;
}

void initApiService()
{
    auto sender = std::make_shared<Vyre::Http::CurlSender>(0, std::vector<int64_t>{200});
    sender->setCaFile(Paths::instance().getCertsFile());
    // Transfers end once the service stops.
    sender->setAbortFlag(BackupDataManager::getInstance().getStopFlagAddress());
    sender->setEndFlag(ServiceEnd::flag());
    KeyStoreManager::getInstance().resetKeyStore();
    Vyre::ApiService::instance().init(Vyre::createRequestService(sender, 0), Vyre::defaultServiceUrls());
    ConnectionState::followServerAnswers();
}

// The update check, then the background workers; none is started once the service stops.
void runAgentUpdateCheck()
{
    NotificationHelper::getInstance().initialize();
    EditConfig();
    if (hasConnection()) {
        PERENNA_LOG_INFO(kComponent, "Get connection and start to check agent update");
        try {
            AgentUpdater().update();
        } catch (const std::exception&) {
            PERENNA_LOG_INFO(kComponent, "failed to try update agent");
        }
    }
    if (BackupDataManager::getInstance().isStopRequested()) {
        return;
    }
    ThreadManager::instance().startAll();
    TestConnectionManager::instance().start();
}

// The outcome of a self-update that the installer's restart interrupted.
void checkLastUpdate(const std::string& text)
{
    if (text.empty()) {
        return;
    }
    const Json::Value record = parseJsonOrNull(text);
    std::string build;
    bool updating = false;
    try {
        if (!record.isNull()) {
            build = record.get("current_service_build_number", "").asString();
            updating = record.get("updating", false).asBool();
        }
    } catch (const std::exception& error) {
        PERENNA_LOG_ERROR(kComponent, "Exception when parse last update info: %s, error: %s", text.c_str(),
                          error.what());
        return;
    }
    AgentUpdater updater;
    if (build != kBuild) {
        PERENNA_LOG_INFO(kComponent, "clear last update info since agent already upgrade to new version");
    } else if (updating) {
        PERENNA_LOG_INFO(kComponent, "detect agent failed to upgrade, check if insert log");
        updater.recordUpdateFailure(AgentUpdater::kFailureGeneral);
        uploadClientLogs();
    }
    updater.setUpgradingStatus(false);
    if (Cache::KVService::getInstance().set(CacheKey::AgentUpdateInfo, "") != 0) {
        PERENNA_LOG_ERROR(kComponent, "Cache::KVService clear key: %s failed", CacheKey::AgentUpdateInfo);
    }
}

} // namespace

void registerServiceHandlers()
{
    ServiceCommandDispatcher& dispatcher = ServiceCommandDispatcher::getInstance();
    dispatcher.registerHandler("get_status", std::make_unique<ServiceGetStatusHandler>());
    dispatcher.registerHandler("get_connection_info", std::make_unique<ServiceGetConnectionInfoHandler>());
    dispatcher.registerHandler("get_portal_link", std::make_unique<ServiceGetPortalLinkHandler>());
    dispatcher.registerHandler("update_tray_menu", std::make_unique<ServiceUpdateBillingTrayHandler>());
    dispatcher.registerHandler("logout", std::make_unique<ServiceLogoutHandler>());
    dispatcher.registerHandler("get_backup_policy", std::make_unique<ServiceGetBackupPolicyHandler>());
    dispatcher.registerHandler("create_device", std::make_unique<ServiceCreateDeviceHandler>());
    dispatcher.registerHandler("backup_now", std::make_unique<ServiceBackupNowHandler>());
    dispatcher.registerHandler("generate_service_event", std::make_unique<ServiceGenerateEventHandler>());
    dispatcher.registerHandler("system_resume", std::make_unique<ServiceSystemResumeHandler>());
    dispatcher.registerHandler("get_site_info", std::make_unique<ServiceGetSiteInfoHandler>());
    dispatcher.registerHandler("clean_local", std::make_unique<ServiceCleanLocalHandler>());
    dispatcher.registerHandler("dump_auth", std::make_unique<ServiceDumpAuthInfoHandler>());
    dispatcher.registerHandler("get_bandwidth_control", std::make_unique<ServiceGetBandwidthControlHandler>());
    dispatcher.registerHandler("set_bandwidth_control", std::make_unique<ServiceSetBandwidthControlHandler>());
    dispatcher.registerHandler("get_auth", std::make_unique<ServiceGetAuthHandler>());
    dispatcher.registerHandler("get_token", std::make_unique<ServiceGetTokenHandler>());
    dispatcher.registerHandler("remove_credential", std::make_unique<RemoveCredentialHandler>());
    dispatcher.registerHandler("ksr_login", std::make_unique<ServiceKsrLoginHandler>());
    dispatcher.registerHandler("get_proxy", std::make_unique<ServiceGetProxyHandler>());
    dispatcher.registerHandler("set_proxy", std::make_unique<ServiceSetProxyHandler>());
    dispatcher.registerHandler("export_logs", std::make_unique<ServiceExportLogsHandler>());
}

BackupService::BackupService()
{
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
}

BackupService::~BackupService()
{
    joinOwnThreads();
    // After a failed Initialize: the check must not outlive what it logs through, and the process is ending.
    if (_driverLoaded) {
        BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
        agentbackuputils::SnapshotDriver::getInstance().deInitilize();
    }
}

void BackupService::joinOwnThreads()
{
    _timestampStopSignal.fulfil();
    if (_timestampThread.joinable()) {
        _timestampThread.join();
    }
    _callbackStopSignal.fulfil();
    if (_callbackThread.joinable()) {
        _callbackThread.join();
    }
    if (_updateCheckThread.joinable()) {
        _updateCheckThread.join();
    }
}

int BackupService::Initialize()
{
    if (!ensureDirectory(Paths::instance().getDataDir(), 0755)) {
        return -1;
    }
    orvik::process::setEnv("VYRE_WORKING_SPACE", Paths::instance().getDataDir());
    const ServicePaths paths = servicePaths();
    // Its files are appended to and packed by the service itself: closed to others.
    if (!ensureDirectory(paths.logDir, 0755)) {
        return -1;
    }
    if (agentbackuputils::DeviceInfo::getInstance().initialize() < 0) {
        PERENNA_LOG_ERROR(kComponent, "initialize agentbackuputils::DeviceInfo failed");
        return -1;
    }
    if (updateDatabases() < 0 || setUpLoggers(paths) != 0) {
        return -1;
    }
    if (SystemDB::initialize(paths.systemDb) != 0) {
        PERENNA_LOG_ERROR(kComponent, "initialize system_db failed");
        return -1;
    }
    if (LogDB::initialize(paths.logDb) < 0) {
        PERENNA_LOG_ERROR(kComponent, "initialize log_db failed");
        return -1;
    }
    ClientLogService::getInstance().setLogCallback([](const ClientLog& entry) { return LogDB::insertLog(entry); });
    _callbackThread = std::thread(runCallbackThread, std::ref(_callbackStopSignal));

    agentbackuputils::SnapshotDriver& driver = agentbackuputils::SnapshotDriver::getInstance();
    // The module check's commands end when the service stops.
    if (driver.initialize(onDriverCheckLog, BackupDataManager::getInstance().getStopFlagAddress()) < 0) {
        PERENNA_LOG_ERROR(kComponent, "initialize snapshot driver failed");
        return -1;
    }
    const agentbackuputils::DeviceInfo& device = agentbackuputils::DeviceInfo::getInstance();
    PERENNA_LOG_INFO(kComponent, "full kernel version: %s, os type : %s", device.getFullKernelVersion().c_str(),
                     device.getOsDistro().c_str());
    driver.startCheckingDriver(device.getFullKernelVersion(), device.getOsDistro());
    _driverLoaded = true;
    if (checkRunningMarker() != 0) {
        return -1;
    }
    _timestampThread = std::thread(runTimestampThread, paths.logDir, std::ref(_timestampStopSignal));

    if (CredentialStoreService::instance().init(new AESCipher(getDeviceKeyString()), new Cache::SystemDBStore) < 0) {
        PERENNA_LOG_ERROR(kComponent, "initialize credential store service failed");
        return -1;
    }
    if (Cache::KVService::getInstance().init(new Cache::SystemDBStore) < 0) {
        PERENNA_LOG_ERROR(kComponent, "initialize system db store failed");
        return -1;
    }
    BackupRestoreEventList::getInstance();
    AsyncEventList::getInstance();
    loadBackupPolicies();
    restoreShutdownNextBackupTime();

    CertificateLoader certificates(Paths::instance().getCertsFile());
    certificates.addAdditionalFile(Paths::instance().getInstallDir() + "/gd-class2-root.crt");
    if (certificates.load() < 0) {
        PERENNA_LOG_ERROR(kComponent, "failed to load certificate");
        return -1;
    }
    std::string lastUpdate;
    if (Cache::KVService::getInstance().get(CacheKey::AgentUpdateInfo, lastUpdate) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Cache::KVService get failed key: %s", CacheKey::AgentUpdateInfo);
        lastUpdate.clear();
    }
    initApiService();
    curl_global_init(CURL_GLOBAL_ALL);
    checkLastUpdate(lastUpdate);

    ControlUtility::loadBackupState();
    bool changedMachine = false;
    SimilarityChecker().checkHardwareChange(changedMachine);
    if (changedMachine) {
        ControlUtility::cleanLocalConnection();
    }
    if (checkConnection()) {
        // A stored schedule that does not parse must not end the start-up.
        try {
            ControlUtility::refreshNextBackupTime(false);
            ControlUtility::checkMissSchedule();
        } catch (const std::exception& error) {
            PERENNA_LOG_ERROR(kComponent, "Failed to refresh the next backup times: %s", error.what());
        }
        checkSystemStartup();
    }
    registerServiceHandlers();
    return 0;
}

void BackupService::startAgentUpdateCheck()
{
    PERENNA_LOG_INFO(kComponent, "Parallel check agent update");
    _updateCheckThread = std::thread(runAgentUpdateCheck);
}

void BackupService::handleCommand(const Json::Value& request, Json::Value& response)
{
    ServiceCommandDispatcher::getInstance().handleRequest(request, response);
}

void BackupService::announceStop()
{
    ServiceEnd::announce();
    // Requested before the calls under way are ended, so that a backup whose call the stop ends takes it for the stop.
    BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
    DedupAgent::Backup::StreamAction::enableTransferAborted();
}

int BackupService::stop()
{
    announceStop();
    // The update-check thread starts the workers and the test-connection manager: it has ended, seeing the stop,
    // before they are stopped, so that none starts afterwards.
    if (_updateCheckThread.joinable()) {
        _updateCheckThread.join();
    }
    ThreadManager::instance().stopAll();
    StreamHelperHolder::instance().reset();
    TestConnectionManager::instance().stop();
    joinOwnThreads();
    LogDB::deinitialize();
    SystemDB::deinitialize();
    agentbackuputils::SnapshotDriver::getInstance().deInitilize();
    _driverLoaded = false;
    curl_global_cleanup();
    Logger::Destroy(Logger::DEFAULT_FLAG);
    return 0;
}
