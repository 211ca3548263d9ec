#include "backup_job_routes.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <utility>

#include <json/reader.h>

#include "jobqueue.pb.h"

namespace palisor::testing {

namespace {

namespace JobQueue = DedupEngine::Grpc::Backup::JobQueue;

constexpr const char* RunningTaskPath = "/agent-backup/v1/agent/running-task";
constexpr const char* TokenPath = "/agent-backup/v1/backup/dedup-token";
constexpr const char* FinishPath = "/agent-backup/v1/backup/finish";
// The agent asks for the result of a version, without a result uuid in the path.
constexpr const char* TaskResultPath = "/agent-backup/v1/agent/running-task/result/";
constexpr const char* WaitJobMethod = "/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/WaitJobUntil";
constexpr uint64_t FirstRunningTaskId = 31;
constexpr int BackupEventType = 1;
constexpr int TaskRunning = 1;
constexpr int FinishedAsSuccess = 2;
constexpr std::chrono::milliseconds WatchPeriod{50};

uint64_t runningTaskIdOf(uint64_t backup)
{
    return FirstRunningTaskId + backup - 1;
}

std::string streamTokenOf(uint64_t backup)
{
    return "demo-stream-token-" + std::to_string(backup);
}

std::string versionOf(uint64_t backup)
{
    return "version-" + std::to_string(backup);
}

std::string resultOf(uint64_t backup)
{
    return "result-" + std::to_string(backup);
}

} // namespace

BackupJobRoutes::BackupJobRoutes(LoopbackManagementRest& management, LoopbackBackupServer& server,
                                 const StatefulBackupService& repository,
                                 const LoopbackManagementRest::DeviceAccount& device, std::string taskUuid)
    : _management(management), _server(server), _repository(repository), _device(device), _taskUuid(std::move(taskUuid))
{
    std::set<std::string> none;
    answerBaseObjects(none);
    const auto accepted = LoopbackManagementRest::json(Json::Value(Json::objectValue));
    _management.setStanding("POST", "/agent-backup/v2/agent/device-spec", accepted);
    _management.setStanding("POST", "/agent-backup/v1/device/" + std::to_string(device.deviceId) + "/progress",
                            accepted);
    _management.setStanding("PATCH", "/agent-backup/v1/agent/snapshot-time", accepted);
    _management.setStanding("PATCH", "/agent-backup/v1/agent/target-object", accepted);
    Json::Value finished;
    finished["data"]["backup_status"] = FinishedAsSuccess;
    _management.setStanding("POST", FinishPath, LoopbackManagementRest::json(finished));
    Json::Value token;
    token["data"]["support_dedup_resume"] = true;
    _management.setStanding("POST", TokenPath, LoopbackManagementRest::json(token));
    answerRunningTasks(false);
    startNext();
    _watcher = std::jthread([this](const std::stop_token& stop) { watch(stop); });
}

BackupJobRoutes::~BackupJobRoutes()
{
    _watcher.request_stop();
}

void BackupJobRoutes::startNext()
{
    const uint64_t backup = ++_backup;
    Json::Value started;
    started["data"]["running_task_id"] = static_cast<Json::UInt64>(runningTaskIdOf(backup));
    started["data"]["version_uuid"] = versionOf(backup);
    started["data"]["result_uuid"] = resultOf(backup);
    _management.setStanding("POST", "/agent-backup/v1/backup/start", LoopbackManagementRest::json(started));
    JobQueue::WaitJobUntil::Response running;
    running.mutable_progress()->set_status(JobQueue::Running);
    running.set_action("backup");
    running.set_token(streamTokenOf(backup));
    _server.setStanding(WaitJobMethod, Outcome::reply(running));
}

uint64_t BackupJobRoutes::readBytes() const
{
    uint64_t read = 0;
    for (const LoopbackManagementRest::Request& finish : _management.requestsTo("POST", FinishPath)) {
        Json::Value report;
        std::istringstream body(finish.body);
        if (Json::parseFromStream(Json::CharReaderBuilder(), body, &report, nullptr)) {
            read += report["transfer_size"].asUInt64();
        }
    }
    return read;
}

void BackupJobRoutes::watch(const std::stop_token& stop)
{
    size_t tokenRequests = 0;
    size_t finishes = 0;
    std::set<std::string> earlierImages;
    while (!stop.stop_requested()) {
        const size_t asked = _management.requestsTo("POST", TokenPath).size();
        const size_t finished = _management.requestsTo("POST", FinishPath).size();
        if (asked > tokenRequests) {
            tokenRequests = asked;
            ++_tokensGiven;
            answerRunningTasks(true);
            tellAgent("update_running_task");
        }
        if (finished > finishes) {
            finishes = finished;
            answerRunningTasks(false);
            answerBaseObjects(earlierImages);
            answerTaskResult();
            tellAgent("get_running_task_result");
            startNext();
        }
        std::this_thread::sleep_for(WatchPeriod);
    }
}

void BackupJobRoutes::answerRunningTasks(bool running)
{
    Json::Value tasks(Json::arrayValue);
    if (running) {
        const uint64_t backup = _backup;
        Json::Value task;
        task["id"] = static_cast<Json::UInt64>(runningTaskIdOf(backup));
        task["type"] = BackupEventType;
        task["status"] = TaskRunning;
        task["version_uuid"] = versionOf(backup);
        task["result_uuid"] = resultOf(backup);
        task["main_account_id"] = static_cast<Json::UInt64>(_device.mainAccountId);
        task["dedup_stream_token"] = streamTokenOf(backup) + "-" + std::to_string(_tokensGiven);
        task["backup_task"]["trigger_type"] = 0;
        task["backup_task"]["trigger_event"] = 0;
        task["backup_task"]["plan_task_uuid"] = _taskUuid;
        tasks.append(task);
    }
    Json::Value answer;
    answer["data"]["running_tasks"] = tasks;
    _management.setStanding("GET", RunningTaskPath, LoopbackManagementRest::json(answer));
}

void BackupJobRoutes::answerBaseObjects(std::set<std::string>& earlierImages)
{
    Json::Value bases(Json::objectValue);
    uint64_t objectId = 0;
    for (const std::string& path : _repository.filePaths()) {
        if (!earlierImages.insert(path).second) {
            continue;
        }
        Json::Value& base = bases[std::filesystem::path(path).filename().string()];
        base["object_id"] = static_cast<Json::UInt64>(++objectId);
        base["target_version_uuid"] = versionOf(_backup);
        base["object_uuid"] = path;
    }
    Json::Value answer;
    answer["data"]["base_objects"] = bases;
    _management.setStanding("GET", "/agent-backup/v1/backup/base-object", LoopbackManagementRest::json(answer));
}

void BackupJobRoutes::answerTaskResult()
{
    Json::Value answer;
    answer["data"]["backup_result"]["last_backup_status"] = FinishedAsSuccess;
    answer["data"]["backup_result"]["last_backup_time"] = static_cast<Json::Int64>(std::time(nullptr));
    _management.setStanding("GET", TaskResultPath, LoopbackManagementRest::json(answer));
}

void BackupJobRoutes::tellAgent(const std::string& action)
{
    Json::Value event;
    event["action"] = action;
    event["event_id"] = static_cast<Json::UInt64>(_nextEventId++);
    if (action == "get_running_task_result") {
        event["version_uuid"] = versionOf(_backup);
    }
    Json::Value list(Json::arrayValue);
    list.append(event);
    _management.script("POST", LoopbackManagementRest::EventPath, {LoopbackManagementRest::events(list)});
}

} // namespace palisor::testing
