#include "zelmdedup-agent/backup/backup_task.h"

#include <chrono>
#include <cstdlib>
#include <limits>

#include "orvik/api_retry/retry_policy.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/grpc/job_queue_api.h"
#include "orvik/grpc/log_msg_processor.h"
#include "orvik/grpc/retry_decorator.h"
#include "orvik/logger.h"
#include "orvik/profiling/interrupt_point.h"
#include "orvik/random.h"
#include "orvik/utility"
#include "zelmdedup-agent/grpc/copy_api.h"
#include "zelmdedup-engine/job/job_progress.h"

namespace DedupAgent::Backup {

namespace {

namespace JobQueue = DedupEngine::Grpc::Backup::JobQueue;

constexpr int64_t DefaultPerennialWaitSeconds = 259200;
constexpr int ResumableAttempts = 10;
// How often a pause with a stop condition looks at it.
constexpr int64_t StopPollMs = 100;

bool reached(const JobQueue::Progress& progress, JobQueue::ExecuteState state)
{
    return progress.status() == JobQueue::Ended ||
           (progress.status() == JobQueue::Running && state == JobQueue::RunningState);
}

int64_t perennialWaitSeconds()
{
    const char* text = std::getenv("UNITTEST_PERENNIAL_WAIT_SECONDS");
    if (text == nullptr) {
        return DefaultPerennialWaitSeconds;
    }
    const std::string value(text);
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 18) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid UNITTEST_PERENNIAL_WAIT_SECONDS[%s]", text);
    }
    return std::stoll(value);
}

} // namespace

std::pair<bool, JobTask::WaitResponse> JobTask::waitUntil(ExecuteState state, int timeout,
                                                          const std::optional<orvik::TargetInfo>& targetInfo) const
{
    if (timeout < 2) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "timeout must be greater than 2 seconds, got %d", timeout);
    }
    Grpc::JobQueueApi api(_auth, nullptr);
    if (targetInfo) {
        api.setTargetInfo(*targetInfo);
    }
    const auto start = std::chrono::steady_clock::now();
    int64_t elapsed = 0;
    unsigned int attempt = 0;
    for (;;) {
        _throwIfStopped();
        const auto wait = Grpc::JobQueueApi::GetWaitJobUntilTimeout(static_cast<uint32_t>(timeout - elapsed));
        WaitResponse answer = api.waitJobUntil(_jobId, std::nullopt, state, wait);
        if (reached(answer.progress(), state)) {
            return {true, std::move(answer)};
        }
        // The slept seconds count even when a test's sleep hook returns at once.
        elapsed = std::max<int64_t>(
            elapsed,
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
        if (elapsed >= timeout) {
            return {false, std::move(answer)};
        }
        const int64_t sleep =
            std::min<int64_t>(orvik::exponential_retry_seconds(attempt), static_cast<int64_t>(timeout) - elapsed);
        _pause(static_cast<int>(sleep));
        elapsed += sleep;
        ++attempt;
    }
}

void JobTask::setStopFlag(const std::atomic<bool>* stop)
{
    setStopCondition([stop] { return stop->load(); });
}

void JobTask::_throwIfStopped() const
{
    if (_stopped && _stopped()) {
        ORVIK_THROW(orvik::exception::Cancel, "job wait stopped: job id [%lu]", static_cast<unsigned long>(_jobId));
    }
}

void JobTask::_pause(int seconds) const
{
    if (!_stopped) {
        // The process's stop cuts the pause, as it ends the next ask.
        orvik::Grpc::pauseUnlessAborted(static_cast<unsigned int>(seconds) * 1000U);
        return;
    }
    for (int64_t left = static_cast<int64_t>(seconds) * 1000; left > 0; left -= StopPollMs) {
        _throwIfStopped();
        orvik::msleep(static_cast<int>(std::min<int64_t>(left, StopPollMs)));
    }
}

bool JobTask::waitComplete(int timeout) const
{
    const auto [ended, answer] = waitUntil(JobQueue::FinishState, timeout, std::nullopt);
    if (!ended) {
        return false;
    }
    const DedupEngine::job::JobProgress progress(answer.progress());
    if (progress.getEndingReason() && *progress.getEndingReason() == JobQueue::Completed) {
        return true;
    }
    if (progress.getExitCode() && ((*progress.getExitCode() >> 8) & 0xff) == 0) {
        return true;
    }
    ORVIK_THROW(orvik::exception::Exception, "%s_job failed for jobId[%lu]", answer.action().c_str(),
                static_cast<unsigned long>(_jobId));
}

std::pair<std::optional<TokenJobTask::WaitingReason>, std::optional<std::string>>
TokenJobTask::wait(int64_t maxWaitSeconds) const
{
    int64_t limit = maxWaitSeconds;
    if (maxWaitSeconds == std::numeric_limits<int64_t>::min()) {
        limit = perennialWaitSeconds();
    } else if (maxWaitSeconds == 0) {
        limit = 2;
    } else if (maxWaitSeconds < 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid maxWaitSeconds[%ld]",
                    static_cast<long>(maxWaitSeconds));
    }
    limit = std::min<int64_t>(limit, std::numeric_limits<int>::max());
    orvik::Util::InterruptPoint::setInterruptPoint("BackupTask::BeforeRetryManagerInit");
    const auto [running, answer] =
        waitUntil(JobQueue::RunningState, static_cast<int>(std::max<int64_t>(limit, 2)), _targetInfo);
    if (running) {
        if (!answer.has_token()) {
            ORVIK_THROW(orvik::exception::Exception, "no token in response for job id [%lu]",
                        static_cast<unsigned long>(_jobId));
        }
        return {std::nullopt, answer.token()};
    }
    if (answer.progress().has_waiting_reason()) {
        return {answer.progress().waiting_reason(), std::nullopt};
    }
    return {JobQueue::UnknownReason, std::nullopt};
}

std::unique_ptr<TokenJobTask> createTask(const orvik::AuthInfo& auth, const orvik::TargetInfo& targetInfo,
                                         Grpc::BackupApi::CreateTask_BackupSubtype subtype, const std::string& action,
                                         uint64_t connectorTimeoutSeconds, const std::string& sourceBackupServerName,
                                         const std::optional<std::string>& connectionId,
                                         const std::optional<std::string>& identifier)
{
    const std::string taskIdentifier = identifier ? *identifier : orvik::randomUuid();
    const auto response = Grpc::BackupApi::createTask(auth, action, targetInfo, taskIdentifier, connectorTimeoutSeconds,
                                                      sourceBackupServerName, subtype, connectionId);
    return std::make_unique<TokenJobTask>(auth, targetInfo, response.job_id());
}

std::unique_ptr<TokenJobTask> createCopyTask(const orvik::AuthInfo& auth,
                                             const orvik::ConnectionContext& connectionContext,
                                             const orvik::TargetInfo& targetInfo, uint64_t connectorTimeoutSeconds,
                                             const std::optional<std::string>& identifier)
{
    Grpc::CopyApi::CreateConnectorDaemonRequest request;
    request.mutable_target_info()->set_target_type(targetInfo.targetType);
    request.mutable_target_info()->set_target_id(targetInfo.targetId);
    request.set_identifier(identifier ? *identifier : orvik::randomUuid());
    request.set_timeout(static_cast<int32_t>(connectorTimeoutSeconds));
    request.set_connection_id(connectionContext.getConnectionId());
    request.set_version_type(connectionContext.getVersionType());
    const auto response = Grpc::CopyApi(auth, nullptr).createConnectorDaemon(request);
    return std::make_unique<TokenJobTask>(auth, targetInfo, response.job_id());
}

void make_sure_resumable(Grpc::BackupApi& api, const orvik::AuthInfo& auth)
{
    Grpc::BackupApi::DeleteStream(auth, true, nullptr);
    // The stream token is a credential: the lines and the error name it by its mask.
    const std::string token = orvik::Grpc::LogMsgProcessor::MaskValue(auth.getToken());
    for (int attempt = 0; attempt < ResumableAttempts; ++attempt) {
        try {
            api.keepAlive();
        } catch (const orvik::exception::server::NeedResume&) {
            ORVIK_LOG_INFO("start to resume stream [%s]", token.c_str());
            return;
        } catch (const orvik::exception::Cancel&) {
            // The process's stop ended the call: it is not tried again.
            throw;
        } catch (const orvik::exception::Exception& e) {
            ORVIK_LOG_WARNING("failed to resume stream: [%s], error: %s", token.c_str(), e.what());
        } catch (...) {
            ORVIK_LOG_WARNING("failed to resume stream: [%s]", token.c_str());
        }
        ORVIK_LOG_INFO("wait to resume stream... [%s]", token.c_str());
        // The process's stop cuts the pause, and nothing is tried after it.
        orvik::Grpc::pauseUnlessAborted(1000);
    }
    ORVIK_THROW(orvik::exception::server::CanNotResume, "failed to resume stream: [%s]", token.c_str());
}

std::unique_ptr<ResumeTask> resumeTask(const orvik::AuthInfo& auth)
{
    Grpc::BackupApi api(auth, orvik::RetryPolicy::GetGrpcDefaultRetryPolicy(
                                  auth.getAuthType(), orvik::exponential_retry_seconds, std::nullopt));
    make_sure_resumable(api, auth);
    const Grpc::BackupApi::ResumeTask_Response response = api.resumeTask();
    orvik::TargetInfo target;
    if (response.has_target_info()) {
        target.targetType = response.target_info().target_type();
        target.targetId = response.target_info().target_id();
    }
    std::optional<ResumeTask::InterruptedFile> interrupted;
    if (response.has_last_write_file()) {
        const auto& file = response.last_write_file();
        interrupted = ResumeTask::InterruptedFile{
            orvik::Path(file.file_path()),
            file.has_reference_path() ? std::optional<orvik::Path>(orvik::Path(file.reference_path())) : std::nullopt,
            file.end_offset(), file.is_closed()};
    }
    return std::make_unique<ResumeTask>(auth, target, interrupted, response.job_id());
}

} // namespace DedupAgent::Backup
