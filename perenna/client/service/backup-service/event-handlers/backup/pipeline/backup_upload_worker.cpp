#include "backup_upload_worker.h"

#include <chrono>
#include <exception>
#include <utility>

#include "agent-backup-utils/utils/config.h"
#include "error-handlers/error_handler_factory.h"
#include "helper/image_files.h"
#include "helper/stream_helper_holder.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/grpc/log_msg_processor.h"
#include "orvik/threads/wall_clock.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/errors.h"
#include "perenna-client/utility.h"
#include "pipeline_manager.h"
#include "platform/paths.h"
#include "queues/backup_restore_event_list.h"
#include "records/image_helper.h"
#include "services/client-log-service.h"
#include "snapshot-step/snapshot_util.h"
#include "state/backup_data_manager.h"
#include "utility/data_folder_space.h"
#include "utility/rate_limiter.h"

namespace {

constexpr const char* kComponent = "running_task_backup";
constexpr int kPopTimeoutSeconds = 5;
constexpr int kUploadVolumeFinishLog = 7013;

int32_t configuredCheckpointPeriod(const BackupRestoreEvent& event)
{
    agentbackuputils::Config config(Paths::instance().getDataDir() + Utility::getRootPath() + "config.txt");
    const int period = config.get_int("checkpoint_period");
    return period > 0 ? period : event.checkpoint_period;
}

// The helper outlives the worker in the holder: what stays installed reads only process-wide flags.
bool processStopRequested()
{
    return BackupDataManager::getInstance().isStopRequested() ||
           BackupRestoreEventList::getInstance().isRunningTaskCanceling();
}

// The stop's bound ended a wait on the stream's worker, and the worker with it, which was logged once: whatever fails
// on the stream after that is what the stop gave up.
bool givenUpAtStop(const std::shared_ptr<Helper::Stream>& stream)
{
    return stream != nullptr && stream->givenUpAtStop();
}

} // namespace

template <typename Body>
bool BackupUploadWorker::guarded(Run& state, const char* throwText, const char* stdText, const char* action,
                                 bool endGuard, Body body)
{
    try {
        body();
        return true;
    } catch (const Vyre::Agent::StopConditionMet& e) {
        PERENNA_LOG_INFO(kComponent, "StopConditionMet, stop backup procedure(%s)\n", e.what());
        state.status = "abort";
    } catch (const orvik::exception::server::JobNotExist& e) {
        PERENNA_LOG_ERROR(kComponent, "Dedup job not exist, throw: %s", e.what());
        state.status = "cancel";
    } catch (const orvik::exception::server::NeedResume&) {
        PERENNA_LOG_ERROR(kComponent, "stream need resume\n");
        state.status = "dedup_need_resume";
    } catch (const std::exception& e) {
        if (givenUpAtStop(state.stream)) {
            PERENNA_LOG_INFO(kComponent, "the stop ended the %s: %s", action, e.what());
            state.status = "abort";
            return false;
        }
        const bool engineError = dynamic_cast<const orvik::exception::Exception*>(&e) != nullptr;
        PERENNA_LOG_ERROR(kComponent, "%s%s", engineError ? throwText : stdText, e.what());
        ErrorHandlerFactory::handleException(m_context, action, e, 0);
        if (endGuard) {
            state.status = "error";
        }
    }
    return false;
}

void BackupUploadWorker::run()
{
    PERENNA_LOG_INFO(kComponent, "BackupUploadWorker: start to run\n");
    Run state;
    state.lastCheckpoint = orvik::threads::wallClockSeconds();
    state.event = m_context->getEvent();
    state.checkpointPeriod = configuredCheckpointPeriod(state.event);
    PERENNA_LOG_INFO(kComponent, "Checkpoint period is %d seconds", state.checkpointPeriod);

    auto [stream, token] = StreamHelperHolder::instance().get();
    if (token.empty() || token != state.event.dedup_stream_token) {
        PERENNA_LOG_ERROR(kComponent, "Dedup stream token not found or not match, abort.... '%s', '%s'",
                          orvik::Grpc::LogMsgProcessor::MaskValue(token).c_str(),
                          orvik::Grpc::LogMsgProcessor::MaskValue(state.event.dedup_stream_token).c_str());
        finish(state);
        return;
    }
    if (stream == nullptr) {
        PERENNA_LOG_ERROR(kComponent, "Dedup stream should not be null");
        finish(state);
        return;
    }
    state.stream = stream;
    PipelineManager* manager = m_manager;
    state.stream->setStopCondition([manager] { return manager->isStopped(); });
    BackupContext* context = m_context;
    state.stream->setProgressCallback([context](uint64_t total, uint64_t changed) {
        context->updateTransferProgress(total);
        context->updateDeltaProgress(changed);
    });

    while (true) {
        // The pipeline's own stop follows a service stop only at its next poll; records taken meanwhile would
        // transition snapshots whose data no checkpoint will commit, and the resumed run would miss them.
        if (m_manager->isStopped() || BackupDataManager::getInstance().isStopRequested()) {
            state.status = "abort";
            break;
        }
        if (isUpstreamFinished()) {
            endOfInput(state);
            break;
        }
        auto* record = static_cast<PObject*>(m_inbox.pop(kPopTimeoutSeconds));
        if (record == nullptr) {
            continue;
        }
        if (record->isMember("init_interval")) {
        } else if (record->isMember("last_interval")) {
            if (BackupDataManager::getInstance().isStopRequested()) {
                handover(record);
                state.status = "abort";
                break;
            }
            const std::string snapshotId = record->get("snapshot_id").asString();
            if (!snapshotId.empty()) {
                PERENNA_LOG_INFO(kComponent, "snapshot id: %s was uploaded, transition it to incremental\n",
                                 snapshotId.c_str());
                const SnapshotUtil::Transition transition = SnapshotUtil::transitionSnapshot(snapshotId);
                if (transition == SnapshotUtil::Transition::Done) {
                    m_context->markSnapshotTransitioned(snapshotId);
                } else if (transition == SnapshotUtil::Transition::Failed) {
                    PERENNA_LOG_ERROR(kComponent, "Failed to transition to incremental for snapshot id: %s\n",
                                      snapshotId.c_str());
                }
            }
        } else if (record->isMember("log_interval")) {
            state.volumeName = record->get("volume_name").asString();
        } else if (!handleBlock(state, *record)) {
            break;
        }
        handover(record);
    }
    finish(state);
}

bool BackupUploadWorker::handleBlock(Run& state, PObject& record)
{
    const std::string key = record.get("image_uuid").asString();
    if (key != state.imageKey) {
        bool switched = false;
        if (!guarded(state, "failed to open file or checkpoint the last file, throw: ",
                     "failed to open file or checkpoint the last file, std exception: ", "open file", false,
                     [&] { switched = switchImage(state, key); }) ||
            !switched) {
            return false;
        }
    }
    const auto started = std::chrono::system_clock::now();
    const uint64_t offset = record.get("offset").asUInt64();
    const uint64_t length = record.get("length").asUInt64();
    const bool used = record.get("used").asBool();
    const bool changed = record.get("changed").asBool();
    const char* data =
        record.isMember("buffer") ? reinterpret_cast<const char*>(record["buffer"].binary().data()) : nullptr;
    if (!guarded(state, "failed to write file, throw: ", "failed to write file, std exception: ", "helper write", false,
                 [&] { state.stream->write(offset, length, data, used, changed); })) {
        return false;
    }
    state.imageOffset += length;
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - started).count();
    const char* statistic = !used ? "send_hole" : (changed ? "send_data" : "send_skip");
    BackupDataManager::getInstance().addVolumeStatistic(static_cast<uint64_t>(state.event.snapshot_id), statistic,
                                                        static_cast<uint64_t>(nanoseconds), length);
    return periodicDuties(state, record);
}

bool BackupUploadWorker::checkpointImage(Run& state)
{
    if (!ImageHelper::updateTransferStatistics(*state.stream, *m_context, state.imageFile, state.imageLength,
                                               state.imageOffset, "")) {
        PERENNA_LOG_ERROR(kComponent, "fail to checkpoint image '%s'", state.imageFile.c_str());
        DataFolderSpace::failRunIfFull(m_context, "checkpoint image");
        return false;
    }
    if (!m_context->checkpointProgress()) {
        PERENNA_LOG_ERROR(kComponent, "fail to sync checkpoint offset");
        DataFolderSpace::failRunIfFull(m_context, "checkpoint offset");
        return false;
    }
    return true;
}

bool BackupUploadWorker::switchImage(Run& state, const std::string& key)
{
    if (state.stream->hasOpenFile()) {
        PERENNA_LOG_INFO(kComponent, "checkpoint for image '%s' at %llu, total size: %llu", state.imageFile.c_str(),
                         static_cast<unsigned long long>(state.imageOffset),
                         static_cast<unsigned long long>(state.imageLength));
        if (!checkpointImage(state)) {
            return false;
        }
    }
    state.imageKey = key;
    PERENNA_LOG_INFO(kComponent, "getting image info '%s'", key.c_str());
    bool usingDedupResume = false;
    if (!m_context->getImageResumePoint(key, state.imageOffset, state.imageLength, usingDedupResume)) {
        PERENNA_LOG_ERROR(kComponent, "fail to get image offset '%s'", key.c_str());
        return false;
    }
    if (m_context->getResumeInfo().image_info_map.count(key) == 0) {
        PERENNA_LOG_ERROR(kComponent, "fail to find image_uuid '%s' in image_info_map", key.c_str());
        return false;
    }
    PERENNA_LOG_INFO(kComponent, "opening '%s'", key.c_str());
    int32_t mode = state.imageOffset == 0 ? ImageHelper::OPEN_ON_BASE_IMAGE : ImageHelper::OPEN_RESUMED;
    if (usingDedupResume) {
        mode = ImageHelper::OPEN_DEDUP_RESUME;
    }
    state.imageFile = ImageHelper::prepareImageFile(*state.stream, *m_context, key, mode);
    if (state.imageFile.empty()) {
        PERENNA_LOG_ERROR(kComponent, "open file fail");
        DataFolderSpace::failRunIfFull(m_context, "open file");
        return false;
    }
    return true;
}

bool BackupUploadWorker::periodicDuties(Run& state, const PObject& record)
{
    const int64_t now = orvik::threads::wallClockSeconds();
    if (now > state.lastProgressLog + 4) {
        state.lastProgressLog = now;
        PERENNA_LOG_INFO(kComponent, "Processing to image '%s', offset %llu\n",
                         ImageHelper::getImageName(state.imageFile).c_str(),
                         static_cast<unsigned long long>(record.get("offset").asUInt64()));
    }
    if (now > state.lastProgressReport + 2) {
        state.lastProgressReport = now;
        if (updateProgress(state.stream, state.reports) < 0) {
            PERENNA_LOG_ERROR(kComponent, "update progress failed");
        }
        try {
            state.stream->changeUploadRate(RateLimiter::getTimeRates());
        } catch (const orvik::exception::InvalidArgument& e) {
            PERENNA_LOG_ERROR(kComponent, "Invaild argument for rate limitation: %s", e.what());
        } catch (const std::exception& e) {
            // A stream the stop gave up ends the run at its next step.
            if (!givenUpAtStop(state.stream)) {
                PERENNA_LOG_ERROR(kComponent, "stream helper error: %s", e.what());
            }
        }
    }
    if (static_cast<int64_t>(state.checkpointPeriod) + state.lastCheckpoint > now) {
        return true;
    }
    state.lastCheckpoint = now;
    bool reopened = false;
    return guarded(state, "failed to checkpoint or open file, throw: ",
                   "failed to checkpoint or open file, std exception: ", "helper checkpoint or open", false,
                   [&] {
                       PERENNA_LOG_INFO(kComponent, "checkpoint for image '%s' at %llu", state.imageFile.c_str(),
                                        static_cast<unsigned long long>(state.imageOffset));
                       if (!checkpointImage(state)) {
                           return;
                       }
                       state.imageFile = ImageHelper::prepareImageFile(*state.stream, *m_context, state.imageKey,
                                                                       ImageHelper::OPEN_AFTER_CHECKPOINT);
                       if (state.imageFile.empty()) {
                           PERENNA_LOG_ERROR(kComponent, "open file fail");
                           DataFolderSpace::failRunIfFull(m_context, "open file");
                           return;
                       }
                       reopened = true;
                   }) &&
           reopened;
}

void BackupUploadWorker::endOfInput(Run& state)
{
    guarded(state, "failed to checkpoint file, throw: ", "failed to checkpoint file, throw: ", "checkpoint", true, [&] {
        state.status.clear();
        if (!state.stream->hasOpenFile()) {
            return;
        }
        PERENNA_LOG_INFO(kComponent, "checkpoint for image '%s' at %llu", state.imageFile.c_str(),
                         static_cast<unsigned long long>(state.imageOffset));
        if (!ImageHelper::updateTransferStatistics(*state.stream, *m_context, state.imageFile, state.imageLength,
                                                   state.imageOffset, "")) {
            PERENNA_LOG_ERROR(kComponent, "fail to checkpoint image '%s'", state.imageFile.c_str());
            DataFolderSpace::failRunIfFull(m_context, "checkpoint image");
            state.status = "error";
            return;
        }
        if (!m_context->checkpointProgress()) {
            PERENNA_LOG_ERROR(kComponent, "fail to sync checkpoint offset");
        }
        if (!state.volumeName.empty()) {
            Json::Value params(Json::objectValue);
            params["volume_name"] = state.volumeName;
            ClientLogService::getInstance().insertRunningTaskLog(kUploadVolumeFinishLog, params, state.event, true,
                                                                 true);
        }
    });
}

void BackupUploadWorker::finish(Run& state)
{
    const BackupRestoreEvent event = m_context->getEvent();
    // Only an open file has a stopped part to record: a stop during an open leaves the last file checkpointed, its
    // record as the checkpoint made it.
    if (state.stream != nullptr && event.using_dedup_resume &&
        (state.status == "dedup_need_resume" || state.status == "abort") && state.stream->hasOpenFile()) {
        Json::Value statistics;
        if (state.stream->getStatistics(statistics)) {
            m_context->recordStoppedFile(
                state.imageFile, state.imageOffset, statistics["total_written_size"].asUInt64(),
                statistics["changed_block_size"].asUInt64(), statistics["transferred_size"].asUInt64(),
                statistics["post_deduped_size"].asUInt64(), statistics["compressed_data_size"].asUInt64());
        } else if (!state.stream->givenUpAtStop()) {
            // The counts of a file whose worker the stop ended are what the stop gave up.
            PERENNA_LOG_ERROR(kComponent,
                              "dedup_need_resume get stream progress failed, might lose interval transfer / dedup "
                              "size: %s\n",
                              state.imageFile.c_str());
        }
    }
    if (state.status == "error" || state.status == "cancel" || state.status == "dedup_need_resume") {
        m_context->setPipelineStatus(state.status);
    }
    if (state.stream != nullptr) {
        state.stream->resetFile();
        state.stream->setProgressCallback(nullptr);
        state.stream->setStopCondition(processStopRequested);
    }
    PERENNA_LOG_INFO(kComponent, "BackupUploadWorker: stop\n");
}

int32_t BackupUploadWorker::updateProgress(const std::shared_ptr<Helper::Stream>& stream, ProgressReportSender& reports)
{
    try {
        stream->refreshProgress();
    } catch (const std::exception& e) {
        // A read the stop ended sends no report, and is no failure.
        if (givenUpAtStop(stream)) {
            return 0;
        }
        const bool engineError = dynamic_cast<const orvik::exception::Exception*>(&e) != nullptr;
        PERENNA_LOG_ERROR(kComponent, "failed to update progress, %s: %s", engineError ? "throw" : "std exception",
                          e.what());
        return -1;
    }
    uint64_t transfer = 0;
    uint64_t delta = 0;
    uint64_t total = 0;
    int speed = 0;
    uint64_t startTime = 0;
    BackupDataManager::getInstance().getProgress(transfer, delta, total, speed, startTime);
    uint64_t network = 0;
    Json::Value statistics;
    if (stream->getStatistics(statistics)) {
        network = statistics["transferred_size"].asUInt64();
    }
    Json::Value body(Json::objectValue);
    body["total_progress"] = total == 0 ? 0.0 : static_cast<double>(transfer) * 100.0 / static_cast<double>(total);
    body["delta_size"] = Json::UInt64(delta);
    body["transfer_size"] = Json::UInt64(transfer);
    body["dedup_size"] = Json::UInt64(delta);
    body["network_transferred_size"] = Json::UInt64(network);
    body["result_uuid"] = m_context->getEvent().result_uuid;
    if (BackupDataManager::getInstance().isStopRequested()) {
        return 0;
    }
    reports.submit(std::move(body));
    return 1;
}
