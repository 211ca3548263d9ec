/*
 * Plays the server's side of a series of backup jobs, numbered from 1, whose task ids, versions
 * and results are derived from the number. Request handlers answer from the state under the mutex
 * and record what the agent reported there. They run inside the management service's lock and so
 * cannot call back into it; a watcher thread polls for what changed and does the rest: it hands
 * out tokens, publishes results and base objects, sends events and moves on to the next backup. A
 * finish therefore takes effect in two steps, the answer at once and the next backup up to a watch
 * period or so later.
 */
#include "backup_job_routes.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <utility>
#include <vector>

#include "jobqueue.pb.h"
#include "request_body.h"

namespace palisor::testing {

namespace {

namespace JobQueue = DedupEngine::Grpc::Backup::JobQueue;

constexpr const char* StartPath = "/agent-backup/v1/backup/start";
constexpr const char* RunningTaskPath = "/agent-backup/v1/agent/running-task";
constexpr const char* TokenPath = "/agent-backup/v1/backup/dedup-token";
constexpr const char* FinishPath = "/agent-backup/v1/backup/finish";
// The agent asks for the result of a version, without a result uuid in the path.
constexpr const char* TaskResultPath = "/agent-backup/v1/agent/running-task/result/";
constexpr const char* WaitJobMethod = "/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/WaitJobUntil";
constexpr uint64_t FirstRunningTaskId = 31;
constexpr int BackupEventType = 1;
constexpr int TaskRunning = 1;
// The "client_status" of a finish that reports the backup complete.
constexpr int FinishedComplete = 2;
constexpr std::chrono::milliseconds WatchPeriod{50};

// The "client_status" a finish report carries; 0 when it carries none.
int clientStatusOf(const LoopbackManagementRest::Request& finish)
{
    const Json::Value status = bodyOf(finish)["client_status"];
    return status.isInt() ? status.asInt() : 0;
}

// A stored file's image: the file name without its reopen sequence; and that sequence, 0 for the file as first opened.
std::pair<std::string, uint64_t> imageAndSequenceOf(const std::string& path)
{
    // "disk_{3}.img" gives {"disk.img", 3} and "disk.img" gives {"disk.img", 0}. At most 18 digits
    // match, so std::stoull cannot overflow; a longer number leaves the name whole, with sequence
    // 0.
    static const std::regex sequenced(R"((.*)_\{(\d{1,18})\}(\.img)?)");
    const std::string name = std::filesystem::path(path).filename().string();
    std::smatch match;
    if (std::regex_match(name, match, sequenced)) {
        return {match[1].str() + match[3].str(), std::stoull(match[2].str())};
    }
    return {name, 0};
}

uint64_t runningTaskIdOf(uint64_t backup)
{
    // Backup 1 gets id 31, backup 2 id 32; the number must be at least 1.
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
    // An empty list still sets the route, so that a first backup is answered with an empty object
    // of bases.
    answerBaseObjects({});
    const auto accepted = LoopbackManagementRest::json(Json::Value(Json::objectValue));
    _management.setStanding("POST", "/agent-backup/v2/agent/device-spec", accepted);
    _management.setStanding("POST", "/agent-backup/v1/device/" + std::to_string(device.deviceId) + "/progress",
                            accepted);
    _management.setStanding("PATCH", "/agent-backup/v1/agent/snapshot-time", accepted);
    _management.setStanding("PATCH", "/agent-backup/v1/agent/target-object", accepted);
    // The finish is answered with the status the agent reported, as the server records it; its task is gone.
    _management.respond("POST", FinishPath, [this](const LoopbackManagementRest::Request& finish) {
        orvik::threads::MutexLock lock(_mutex);
        const std::string reported = bodyOf(finish)["version_uuid"].asString();
        // Checked before anything is recorded: a refused finish adds no status, so the watcher
        // publishes no result for it.
        if (const auto refusal = refusalOf(reported)) {
            return *refusal;
        }
        const int status = clientStatusOf(finish);
        // The index is the size before the push: the first finish of the first version stores 0
        // and its status goes to element 0. A repeat finds that index and overwrites the element
        // without growing the vector, whose size is how the watcher tells a new finish from a
        // repeated one.
        const auto [version, first] = _finishedVersions.try_emplace(reported, _finishStatuses.size());
        if (first) {
            _listed = false;
            _finishStatuses.push_back(status);
        } else {
            _finishStatuses[version->second] = status;
        }
        Json::Value answer;
        answer["data"]["backup_status"] = status;
        return LoopbackManagementRest::json(answer);
    });
    Json::Value token;
    token["data"]["support_dedup_resume"] = true;
    _management.setStanding("POST", TokenPath, LoopbackManagementRest::json(token));
    _management.respond("POST", StartPath, [this](const LoopbackManagementRest::Request&) { return startAnswer(); });
    _management.respond("GET", RunningTaskPath,
                        [this](const LoopbackManagementRest::Request&) { return runningTasksAnswer(); });
    // Until a backup finished, the result the agent asks for at its start holds none.
    Json::Value noResult;
    noResult["data"] = Json::Value(Json::objectValue);
    _management.setStanding("GET", TaskResultPath, LoopbackManagementRest::json(noResult));
    // Backup 1 must exist before the watcher runs, and the watcher starts last because it uses the
    // routes and state set up above.
    startNext();
    _watcher = std::jthread([this](const std::stop_token& stop) { watch(stop); });
}

BackupJobRoutes::~BackupJobRoutes()
{
    // The thread is joined when its member is destroyed, which comes first because it is declared
    // last; the mutex and the state its loop uses are still alive then. The loop sees the stop
    // after its current pass and sleep.
    _watcher.request_stop();
}

void BackupJobRoutes::refuseFinishes(LoopbackManagementRest::Answer refusal, bool resentOnly)
{
    orvik::threads::MutexLock lock(_mutex);
    _finishRefusal = std::move(refusal);
    _refuseResentOnly = resentOnly;
    // The version is fixed at the time of the call, so backups that start later are not refused.
    _refusedVersion = resentOnly ? std::string() : versionOf(_backup);
}

std::optional<LoopbackManagementRest::Answer> BackupJobRoutes::refusalOf(const std::string& version)
{
    if (!_finishRefusal) {
        return std::nullopt;
    }
    if (_refuseResentOnly) {
        return _finishedVersions.count(version) != 0 ? _finishRefusal : std::nullopt;
    }
    if (version != _refusedVersion) {
        return std::nullopt;
    }
    // Clearing the listing makes the drop count once when the agent repeats the refused finish.
    // The version is compared with the current one so that a late repeat, arriving after the
    // watcher moved on, cannot remove the next backup's task.
    if (_listed && version == versionOf(_backup)) {
        _listed = false;
        ++_droppedBackups;
    }
    return _finishRefusal;
}

uint64_t BackupJobRoutes::currentBackup()
{
    orvik::threads::MutexLock lock(_mutex);
    return _backup;
}

void BackupJobRoutes::startNext()
{
    uint64_t backup = 0;
    {
        orvik::threads::MutexLock lock(_mutex);
        // The number is copied so that the reply below can be built and set after the lock is
        // released.
        backup = ++_backup;
        _streamToken.clear();
    }
    JobQueue::WaitJobUntil::Response running;
    running.mutable_progress()->set_status(JobQueue::Running);
    running.set_action("backup");
    running.set_token(streamTokenOf(backup));
    _server.setStanding(WaitJobMethod, Outcome::reply(running));
}

LoopbackManagementRest::Answer BackupJobRoutes::startAnswer()
{
    orvik::threads::MutexLock lock(_mutex);
    _listed = true;
    Json::Value started;
    // The ids depend on the backup's number alone, so a repeated start before the finish gets the
    // same task, version and result.
    started["data"]["running_task_id"] = static_cast<Json::UInt64>(runningTaskIdOf(_backup));
    started["data"]["version_uuid"] = versionOf(_backup);
    started["data"]["result_uuid"] = resultOf(_backup);
    return LoopbackManagementRest::json(started);
}

uint64_t BackupJobRoutes::readBytes() const
{
    uint64_t read = 0;
    std::set<std::string> versions;
    for (const LoopbackManagementRest::Request& finish : _management.requestsTo("POST", FinishPath)) {
        const Json::Value body = bodyOf(finish);
        // A version's first report counts and its repeats are skipped: version-1 with 100 bytes
        // sent twice and version-2 with 50 give 150. A report without a transfer_size adds 0.
        if (versions.insert(body["version_uuid"].asString()).second) {
            read += body["transfer_size"].asUInt64();
        }
    }
    return read;
}

void BackupJobRoutes::watch(const std::stop_token& stop)
{
    // These are the counts already handled; each pass compares them with the current ones. They
    // are locals because this thread alone uses them.
    size_t tokenRequests = 0;
    size_t finishes = 0;
    uint64_t dropped = 0;
    // The status the last finished version's result gives.
    int resultGiven = 0;
    // The files stored before the current backup began: those after them are its own.
    size_t earlierFiles = 0;
    while (!stop.stop_requested()) {
        // Asked before the mutex is taken, since this call goes into the management service. The
        // state below is copied for the same reason: the steps that follow call into it without
        // the lock.
        const size_t asked = _management.requestsTo("POST", TokenPath).size();
        std::vector<int> finished;
        uint64_t droppedNow = 0;
        {
            orvik::threads::MutexLock lock(_mutex);
            finished = _finishStatuses;
            droppedNow = _droppedBackups;
        }
        if (droppedNow > dropped) {
            // A dropped backup's task is gone without a result, its files no base: the next backup starts anew.
            dropped = droppedNow;
            startNext();
        }
        if (asked > tokenRequests) {
            tokenRequests = asked;
            {
                orvik::threads::MutexLock lock(_mutex);
                // The count runs on across backups, so no token comes twice: a third token, given
                // during backup 2, is "demo-stream-token-2-3". It is stored before the event goes
                // out, so that an agent that fetches its tasks on that event finds it.
                _streamToken = streamTokenOf(_backup) + "-" + std::to_string(++_tokensGiven);
            }
            tellAgent("update_running_task");
        }
        // The test for a finish before this pass also keeps back() off an empty vector. If
        // version-1 reports 0 and later 2, the size stays 1 while the last status changes, and the
        // result is set anew.
        if (finished.size() == finishes && finishes > 0 && finished.back() != resultGiven) {
            // The last version reported again with another outcome: its result follows, nothing else changes.
            resultGiven = finished.back();
            answerTaskResult(resultGiven);
        }
        // The order matters: the base objects and the event take their version from the current
        // backup's number, which startNext raises, so it has to come last. The result is set
        // before the event that makes the agent ask for it.
        if (finished.size() > finishes) {
            finishes = finished.size();
            const int status = finished.back();
            resultGiven = status;
            const std::vector<std::string> files = _repository.filePaths();
            // Only a version its finish reported complete serves as a base; otherwise the last complete one stays.
            if (status == FinishedComplete) {
                // With 3 files stored before this backup and 5 now, the elements at 3 and 4 are
                // the ones it wrote.
                answerBaseObjects(
                    std::vector<std::string>(files.begin() + static_cast<std::ptrdiff_t>(earlierFiles), files.end()));
            }
            // Moved on for an incomplete backup too, or its files would be taken for the next
            // one's.
            earlierFiles = files.size();
            answerTaskResult(status);
            tellAgent("get_running_task_result");
            startNext();
        }
        std::this_thread::sleep_for(WatchPeriod);
    }
}

LoopbackManagementRest::Answer BackupJobRoutes::runningTasksAnswer()
{
    orvik::threads::MutexLock lock(_mutex);
    // Made an array from the start, so that without a listed task the answer holds an empty list
    // rather than null.
    Json::Value tasks(Json::arrayValue);
    if (_listed) {
        Json::Value task;
        task["id"] = static_cast<Json::UInt64>(runningTaskIdOf(_backup));
        task["type"] = BackupEventType;
        task["status"] = TaskRunning;
        task["version_uuid"] = versionOf(_backup);
        task["result_uuid"] = resultOf(_backup);
        task["main_account_id"] = static_cast<Json::UInt64>(_device.mainAccountId);
        task["dedup_stream_token"] = _streamToken;
        task["backup_task"]["trigger_type"] = 0;
        task["backup_task"]["trigger_event"] = 0;
        task["backup_task"]["plan_task_uuid"] = _taskUuid;
        tasks.append(task);
    }
    Json::Value answer;
    answer["data"]["running_tasks"] = tasks;
    return LoopbackManagementRest::json(answer);
}

void BackupJobRoutes::answerBaseObjects(const std::vector<std::string>& versionFiles)
{
    // Per image the file the version wrote last (the reopened one, where an upload was resumed), when it was closed.
    std::map<std::string, std::pair<uint64_t, std::string>> lastFileOf;
    for (const std::string& path : versionFiles) {
        const auto [image, sequence] = imageAndSequenceOf(path);
        const auto known = lastFileOf.find(image);
        // "disk.img", "disk_{1}.img" and "disk_{2}.img" share one entry, which ends with sequence
        // 2. On equal sequences the path later in the list wins.
        if (known == lastFileOf.end() || sequence >= known->second.first) {
            lastFileOf[image] = {sequence, path};
        }
    }
    Json::Value bases(Json::objectValue);
    uint64_t objectId = 0;
    for (const auto& [image, last] : lastFileOf) {
        const std::string& path = last.second;
        const auto stored = _repository.file(path);
        // An image whose last file was never closed gets no base at all; an earlier closed file of
        // it is not used instead.
        if (!stored || !stored->eofSize) {
            continue;
        }
        // The key is the stored file's own name, with its reopen sequence, not the image name the
        // files were grouped by.
        Json::Value& base = bases[std::filesystem::path(path).filename().string()];
        base["object_id"] = static_cast<Json::UInt64>(++objectId);
        base["target_version_uuid"] = versionOf(currentBackup());
        base["object_uuid"] = path;
    }
    Json::Value answer;
    answer["data"]["base_objects"] = bases;
    _management.setStanding("GET", "/agent-backup/v1/backup/base-object", LoopbackManagementRest::json(answer));
}

void BackupJobRoutes::answerTaskResult(int status)
{
    Json::Value answer;
    answer["data"]["backup_result"]["last_backup_status"] = status;
    // The time is that of this call, so a changed outcome reported later also gives a later time.
    answer["data"]["backup_result"]["last_backup_time"] = static_cast<Json::Int64>(std::time(nullptr));
    _management.setStanding("GET", TaskResultPath, LoopbackManagementRest::json(answer));
}

void BackupJobRoutes::tellAgent(const std::string& action)
{
    Json::Value event;
    event["action"] = action;
    if (action == "get_running_task_result") {
        event["version_uuid"] = versionOf(currentBackup());
    }
    _management.sendEvent(std::move(event));
}

} // namespace palisor::testing
