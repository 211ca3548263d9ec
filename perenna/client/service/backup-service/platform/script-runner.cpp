#include "platform/script-runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <functional>

#include "perenna-client/base/component_log.h"
#include "perenna-client/base/crypto_helpers.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/utility.h"
#include "platform/paths.h"
#include "services/client-log-service.h"
#include "state/backup_context.h"
#include "state/backup_data_manager.h"
#include "utils/random_string.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr int32_t kEventScriptMissing = 7053;
constexpr int32_t kEventOutputNotUploaded = 7067;
constexpr int kUploadAttempts = 10;
constexpr size_t kMaxExtensionCharacters = 15;
constexpr int kOutputSourceDigits = 10;

// The extension becomes part of a path that root writes and runs: "" or "." and 1 to 15 letters or digits.
bool isSafeExtension(const std::string& extension)
{
    if (extension.empty()) {
        return true;
    }
    if (extension[0] != '.' || extension.size() < 2 || extension.size() > kMaxExtensionCharacters + 1) {
        return false;
    }
    for (size_t i = 1; i < extension.size(); ++i) {
        if (!std::isalnum(static_cast<unsigned char>(extension[i]))) {
            return false;
        }
    }
    return true;
}

bool exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

// Deletes the file when it is there; the messages name the file and the plan.
void removeIfPresent(const std::string& path, const std::string& plan, const std::function<void()>& onFailedDelete)
{
    if (exists(path)) {
        if (::unlink(path.c_str()) != 0) {
            onFailedDelete();
        }
    } else if (errno != ENOENT) {
        PERENNA_LOG_WARNING(kComponent, "Fail to access script: %s, plan=%s, error: %d", path.c_str(), plan.c_str(),
                            errno);
    }
}

} // namespace

ScriptRunner::ScriptRunner(const char* type, int32_t scriptError, bool enabled, const std::string& extension,
                           int32_t execMode, std::vector<int32_t> eventIds)
    : _execMode(execMode), _type(type), _extension(extension), _scriptError(scriptError), _enabled(enabled),
      _eventIds(std::move(eventIds))
{
    if (isSafeExtension(extension)) {
        _scriptPath = getScriptFilePath(extension);
    }
    _outputPath = getScriptFilePath(".log");
}

PreScriptRunner::PreScriptRunner(const BackupPlan& plan)
    : ScriptRunner("pre", plan.pre_script_error, plan.pre_script_enabled, plan.pre_script_extension,
                   plan.script_exec_mode, {7045, 7048, 7046, 7047})
{}

PostScriptRunner::PostScriptRunner(const BackupPlan& plan)
    : ScriptRunner("post", plan.post_script_error, plan.post_script_enabled, plan.post_script_extension,
                   plan.script_exec_mode, {7049, 7052, 7050, 7051})
{}

int32_t ScriptRunner::getRunState() const
{
    return _execMode == 1 || _runState == 2 ? _runState : 0;
}

int32_t ScriptRunner::getErrorState() const
{
    if (_execMode != 1) {
        return 0;
    }
    return _runState != 0 ? _runState : _uploadState;
}

std::string ScriptRunner::getScriptDir(const std::string& subPath)
{
    std::string dir = Paths::instance().getDataDir() + Utility::getRootPath() + "script";
    if (!subPath.empty()) {
        dir += "/" + subPath;
    }
    return dir;
}

std::string ScriptRunner::getScriptFilePath(const std::string& suffix) const
{
    return getScriptDir("") + "/" + _type + suffix;
}

int32_t ScriptRunner::failureEvent() const
{
    return _eventIds[_execMode == 1 ? SLOT_ERROR : SLOT_IGNORED_FAILURE];
}

void ScriptRunner::raise(int32_t eventId, const Json::Value& params, bool queue)
{
    ClientLogService::getInstance().insertRunningTaskLog(eventId, params, _context->getEvent(), queue, true);
}

void ScriptRunner::run(BackupContext* context)
{
    _context = context;
    const BackupRestoreEvent event = context->getEvent();
    const BackupPlan plan = context->getPolicy();
    const char* type = _type.c_str();
    const char* task = event.task_uuid.c_str();
    if (!_enabled) {
        _runState = 0;
        return;
    }
    PERENNA_LOG_INFO(kComponent, "exec %s-script action\n", type);
    if (event.event_type != EVENT_TYPE_BACKUP) {
        _runState = 0;
        return;
    }
    _runState = 1;
    PERENNA_LOG_INFO(kComponent, "BackupHandler: %s-script of task %s start\n", type, task);
    if (_scriptError != 0) {
        PERENNA_LOG_ERROR(kComponent, "script error: %d, task %s\n", _scriptError, task);
        return;
    }
    if (_scriptPath.empty()) {
        PERENNA_LOG_ERROR(kComponent, "refuse %s-script extension of task %s\n", type, task);
        return;
    }
    if (!exists(_scriptPath)) {
        PERENNA_LOG_ERROR(kComponent, "Can not find %s-script file of task %s\n", type, task);
        raise(kEventScriptMissing, Json::Value(), true);
        return;
    }
    _exitCode = -1;
    const int result = execute(getScriptDir(""), kPollBudget, &_exitCode);
    if (BackupDataManager::getInstance().isStopRequested()) {
        _runState = 2;
        return;
    }
    if (result == 0 && _exitCode == 0) {
        PERENNA_LOG_INFO(kComponent, "%s-script of plan %s finished successfully\n", type, plan.uuid.c_str());
        _resultEvent = _eventIds[SLOT_SUCCESS];
        _runState = 0;
    } else if (result == 0) {
        PERENNA_LOG_ERROR(kComponent, "%s-script execution failed (%d)\n", type, _exitCode);
        _resultEvent = failureEvent();
    } else if (result == -2) {
        PERENNA_LOG_ERROR(kComponent, "Stop backup due to %s-script execution timeout of task %s (%d)\n", type, task,
                          _exitCode);
        _resultEvent = _eventIds[SLOT_TIMEOUT];
    } else {
        PERENNA_LOG_ERROR(kComponent, "Execute %s-script of task %s failed (%d)\n", type, task, _exitCode);
        _resultEvent = failureEvent();
    }
    const std::string temporary = _outputPath + ".tmp";
    if (exists(temporary)) {
        if (::rename(temporary.c_str(), _outputPath.c_str()) != 0) {
            PERENNA_LOG_ERROR(kComponent, "Rename %s-script output failed\n", type);
        }
    } else {
        PERENNA_LOG_WARNING(kComponent, "Cannot find %s-script output\n, error: %d", type, errno);
    }
}

void ScriptRunner::uploadScriptResult(BackupContext& context)
{
    PERENNA_LOG_INFO(kComponent, "uploadScriptResult\n");
    _context = &context;
    const BackupRestoreEvent event = context.getEvent();
    if (!_enabled) {
        _uploadState = 0;
        return;
    }
    if (exists(_outputPath) && event.event_type == EVENT_TYPE_BACKUP) {
        PERENNA_LOG_INFO(kComponent, "upload %s-script output\n", _type.c_str());
        uploadScriptOutput(event.task_uuid, event.version_uuid);
    }
}

void ScriptRunner::uploadScriptOutput(const std::string& taskUuid, const std::string& versionUuid)
{
    Json::Value log;
    const bool uploaded = sendScriptOutput(taskUuid, versionUuid, log);
    raise(_resultEvent, log, uploaded);
}

bool ScriptRunner::sendScriptOutput(const std::string& taskUuid, const std::string& versionUuid, Json::Value& log)
{
    if (_outputPath.empty()) {
        _uploadState = 1;
        return false;
    }
    std::string deviceUuid;
    if (Cache::KVService::getInstance().get("device_uuid", deviceUuid) < 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get device uuid in kv table\n");
        _uploadState = 1;
        return false;
    }
    Json::Value body;
    body["action"] = "log_report";
    body["subaction"] = "script_log";
    if (loadScriptOutput(log["output"]) != 0) {
        PERENNA_LOG_WARNING(kComponent, "Failed to loadScriptOutput path: '%s', \n", _outputPath.c_str());
        raise(kEventOutputNotUploaded, Json::Value(), true);
        _uploadState = 3;
        return false;
    }
    log["task_uuid"] = taskUuid;
    log["exit_code"] = _exitCode;
    log["version_uuid"] = versionUuid;
    log["device_uuid"] = deviceUuid;
    log["output_source"] = _type + "_" + generateRandomHexString(kOutputSourceDigits);
    body["logs"] = log;
    PERENNA_LOG_INFO(kComponent, "script log:%s", log["output"].asCString());

    ConnectionInfo connection;
    ProxyInfo proxy;
    loadConnectionInfo(getConnectionInfoMutex(), connection, proxy);
    Json::Value params;
    params["device_id"] = Json::UInt64(connection.device_id);
    Json::Value answer;
    try {
        Vyre::ApiService::postDeviceScriptWithRetry(params, body, answer, kUploadAttempts, Vyre::Http::SendOptions{});
    } catch (const orvik::exception::Exception& e) {
        if (!Vyre::endedByStop(e)) {
            PERENNA_LOG_ERROR(kComponent, "upload script output failed, reason: %s", e.what());
        }
        _uploadState = 1;
        return false;
    }
    if (!answer.isObject() || answer.isMember("error") || !answer["data"].isObject() ||
        !answer["data"].isMember("path_uuid")) {
        PERENNA_LOG_WARNING(kComponent, "Failed to upload script output response error: '%s'\n",
                            answer.toStyledString().c_str());
        raise(kEventOutputNotUploaded, Json::Value(), true);
        _uploadState = 3;
        return false;
    }
    log["path_uuid"] = answer["data"]["path_uuid"];
    _uploadState = 0;
    return true;
}

void ScriptRunner::removeOutputFiles(const std::string& planName)
{
    const std::string temporary = _outputPath + ".tmp";
    removeIfPresent(temporary, planName, [&] {
        PERENNA_LOG_WARNING(kComponent, "Failed remove temp %s-script output of plan %s\n", _type.c_str(),
                            planName.c_str());
    });
    removeIfPresent(_outputPath, planName, [&] {
        PERENNA_LOG_WARNING(kComponent, "Failed remove %s-script output of plan %s\n", _type.c_str(), planName.c_str());
    });
}

void ScriptRunner::saveScript(const std::string& planUuid, const Json::Value& plan)
{
    const std::string dir = getScriptDir("");
    if (!exists(dir) && ::mkdir(dir.c_str(), 0) != 0) {
        PERENNA_LOG_ERROR(kComponent, "UpdateTaskHandler: create script subfolder failed: %d\n", errno);
        return;
    }
    if (_scriptPath.empty()) {
        PERENNA_LOG_ERROR(kComponent, "refuse %s-script extension of plan %s\n", _type.c_str(), planUuid.c_str());
        return;
    }
    if (!_enabled || _scriptError != 0) {
        removeScript(planUuid);
        return;
    }
    // The new script replaces the old one in one rename, so a backup never finds it missing meanwhile.
    const Json::Value& content = plan[_type + "_script_content"];
    const std::string encoded = content.isString() ? content.asString() : std::string();
    if (!writeScriptFile(Json::Value(base64Decode(encoded)))) {
        // A script of an earlier plan must not run in place of the one that could not be stored.
        removeScript(planUuid);
    }
}

void ScriptRunner::removeScript(const std::string& planUuid)
{
    if (_scriptPath.empty()) {
        return;
    }
    removeIfPresent(_scriptPath, planUuid, [&] {
        PERENNA_LOG_ERROR(kComponent, "Fail to remove script: %s, plan=%s, error: %d", _scriptPath.c_str(),
                          planUuid.c_str(), errno);
    });
}
