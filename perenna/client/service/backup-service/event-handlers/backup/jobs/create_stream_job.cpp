/*
 * Takes an event from having no dedup token to having an open upload stream, using
 * dedup_token_status as the stored state between runs. Status 0 or 4 requests a token, stores
 * status 3 and ends with JOB_RETRY_SOON; status 3 ends the same way without a new request.
 * Otherwise the job reuses the held stream of the token, or fetches the certificate and creates or
 * resumes one. The stream sits in the process-wide StreamHelperHolder, so the paths that fail
 * after it was set up must drop it again.
 */
#include "create_stream_job.h"

#include "dedup_location.h"
#include "error-handlers/error_handler_factory.h"
#include "helper/stream_helper_holder.h"
#include "job_support.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/protocol/api_service.h"
#include "platform/paths.h"
#include "queues/backup_restore_event_list.h"
#include "state/backup_data_manager.h"
#include "utility/key_store_manager.h"

namespace {

using JobSupport::kComponent;
// Values of dedup_token_status in the event. A value without a name here, such as 1, passes the
// status checks in handle and leads to a new stream, unless the holder already has one for the
// token.
constexpr int kNoToken = 0;
constexpr int kStreamCreated = 2;
constexpr int kTokenRequested = 3;
constexpr int kTokenToRenew = 4;
// Seconds per wait of the server's job queue, milliseconds per wait of the stream's initialisation; -1 waits
// until the stream is ready or the stop condition holds.
constexpr int kResumeWaitSeconds = 1000;
constexpr int kInitWaitMilli = 1000;
constexpr int kNoRetryLimit = -1;
constexpr int kSnapshotMissingHandler = 2;

// A stream that did not open must not stay held: the next run would take it for the open stream of its token.
JobOutcome dropUnopened(const std::shared_ptr<Helper::Stream>& stream, JobOutcome outcome)
{
    StreamHelperHolder& holder = StreamHelperHolder::instance();
    // The comparison protects a stream that belongs to someone else: when storing the event fails
    // before a new stream was built, the argument is null and a stream held for another token
    // stays in place.
    if (holder.get().first == stream) {
        holder.reset();
    }
    return outcome;
}

// Installed by setUpStream as the stop condition of the stream. A cancelled task and a stopping
// service both surface as StopConditionMet, which the callers turn into JOB_SERVICE_STOPPING.
bool stopRequestedOrCanceled()
{
    return BackupRestoreEventList::getInstance().isRunningTaskCanceling() ||
           BackupDataManager::getInstance().isStopRequested();
}

// JOB_PASSED with the certificate as PEM text, else the job's outcome.
JobOutcome fetchCertificate(std::string& certificate)
{
    Json::Value answer;
    try {
        // The handlers go from narrow to broad. Http::Exception is itself an orvik exception, so
        // with the last handler placed earlier a rejected request would end as
        // JOB_SERVER_CALL_FAILED instead of JOB_REFUSED.
        Vyre::ApiService::instance().getCertificate(Json::Value(), answer, Vyre::Http::SendOptions());
    } catch (const Vyre::Http::Forbidden& error) {
        PERENNA_LOG_ERROR(kComponent, "Forbidden: %s", error.what());
        return JOB_FAILED;
    } catch (const Vyre::Http::Exception& error) {
        return JobSupport::serverFailureOutcome(error);
    } catch (const orvik::exception::Exception& error) {
        PERENNA_LOG_ERROR(kComponent, "Exception: %s", error.what());
        return JOB_SERVER_CALL_FAILED;
    }
    certificate =
        "-----BEGIN CERTIFICATE-----\n" + answer["data"]["certificate"].asString() + "\n-----END CERTIFICATE-----";
    return JOB_PASSED;
}

} // namespace

JobOutcome CreateStreamJob::handle(BackupContext* context)
{
    PERENNA_LOG_INFO(kComponent, "CreateStreamJob");
    BackupRestoreEvent event = context->getEvent();
    // Checked before the credentials are read, since a run that still waits for its token needs
    // none of them.
    if (event.dedup_token_status == kTokenRequested) {
        return JOB_RETRY_SOON;
    }
    Login login;
    if (!JobSupport::loadStoredConnection(login.connection)) {
        return JOB_FAILED;
    }
    if (CredentialStoreService::instance().get(CacheKey::AccessToken, login.deviceToken) < 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get id from credential store");
        return JOB_FAILED;
    }
    if (CredentialStoreService::instance().get(CacheKey::PrivateKey, login.privateKey) < 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get private key");
        return JOB_FAILED;
    }
    const auto [held, heldToken] = StreamHelperHolder::instance().get();
    // Comes before the look at the held stream, so a token marked for renewal is requested anew
    // even when a stream is still held for it.
    if (event.dedup_token_status == kNoToken || event.dedup_token_status == kTokenToRenew) {
        return requestToken(context, event, login);
    }
    // The token ties the held stream to this event; a stream held for a different token is not
    // reused and is replaced in setUpStream.
    if (held != nullptr && heldToken == event.dedup_stream_token) {
        PERENNA_LOG_INFO(kComponent, "Dedup stream already exist!");
        return handleNext(context);
    }
    std::string certificate;
    if (const JobOutcome failed = fetchCertificate(certificate); failed != JOB_PASSED) {
        return failed;
    }
    std::shared_ptr<Helper::Stream> stream;
    // Status 2 without a matching held stream means an earlier run got as far as creating one, for
    // instance before the process restarted. That stream has to be resumed, not created a second
    // time.
    if (event.dedup_token_status == kStreamCreated) {
        // The flag was saved with the event when the token was requested; without resume support
        // the old token is of no further use here.
        if (!event.using_dedup_resume) {
            PERENNA_LOG_INFO(kComponent, "not implement resume task, might be old version dedup server, get new "
                                         "token from server");
            return requestToken(context, event, login);
        }
        stream = setUpStream(context, event, login);
        if (stream == nullptr) {
            return JOB_FAILED;
        }
        // The resume task is requested through the stream itself, so setUpStream has to come
        // first.
        if (const JobOutcome failed = resumeStream(context, *stream, certificate); failed != JOB_PASSED) {
            return dropUnopened(stream, failed);
        }
    }
    PERENNA_LOG_INFO(kComponent, "start create/resume stream");
    if (event.dedup_token_status != kStreamCreated) {
        // Status 2 is stored before the stream is opened. A run that ends during the opening is
        // then found with status 2 and goes down the resume path.
        event.dedup_token_status = kStreamCreated;
        if (!JobSupport::storeEvent(context, event)) {
            return dropUnopened(stream, JOB_FAILED);
        }
    }
    // Runs on both paths and must stay behind resumeStream, which applies the resume task to the
    // context, and ahead of openStream.
    if (!context->clearResumeStreamInfo()) {
        return dropUnopened(stream, JobSupport::storeFailed(context, "error while clear stream resume info!"));
    }
    // Still null on the path of a new stream; with status 2 the resume branch has built it
    // already, and a second acquire would replace the stream just resumed.
    if (stream == nullptr) {
        stream = setUpStream(context, event, login);
        if (stream == nullptr) {
            return JOB_FAILED;
        }
    }
    if (const JobOutcome failed = openStream(context, *stream, certificate); failed != JOB_PASSED) {
        return dropUnopened(stream, failed);
    }
    return handleNext(context);
}

// Does not return JOB_PASSED: a successful request also ends the run, with JOB_RETRY_SOON, and a
// later run goes on from the stored status. The event is changed in place and then stored.
JobOutcome CreateStreamJob::requestToken(BackupContext* context, BackupRestoreEvent& event, const Login& login)
{
    Json::Value request;
    request["backup_token"] = event.dedup_stream_token;
    request["device_id"] = Json::UInt64(login.connection.device_id);
    request["running_task_id"] = Json::UInt64(event.running_task_id);
    request["version_uuid"] = event.version_uuid;
    request["result_uuid"] = event.result_uuid;
    Json::Value answer;
    try {
        Vyre::ApiService::instance().getDedupToken(request, answer, Vyre::Http::SendOptions());
    } catch (const Vyre::Agent::ServerDiskFull& error) {
        PERENNA_LOG_ERROR(kComponent, "Server disk full");
        ErrorHandlerFactory::handleException(context, "GET_DEDUP_TOKEN", error, 0);
        // A full server disk is handed to the error handler and refuses the backup, while
        // maintenance below only stops the run and calls no handler.
        return JOB_REFUSED;
    } catch (const Vyre::Agent::ServerUnderMaintenance& error) {
        PERENNA_LOG_ERROR(kComponent, "Server is under maintenance, exception: %s", error.getExceptionName().c_str());
        return JOB_STOPPED;
    } catch (const orvik::exception::Exception& error) {
        const JobOutcome outcome = JobSupport::serverFailureOutcome(error);
        // A refusal ends the run: its finish report says why (a failure retried soon is no run's end).
        if (outcome == JOB_REFUSED) {
            ErrorHandlerFactory::handleException(context, "GET_DEDUP_TOKEN", error, 0);
        }
        return outcome;
    }
    const Json::Value& data = answer["data"];
    // A missing or false field means no resume support. isObject is tested first because jsoncpp
    // does not allow isMember on values such as strings or arrays.
    event.using_dedup_resume =
        data.isObject() && data.isMember("support_dedup_resume") && data["support_dedup_resume"].asBool();
    // Stored together with using_dedup_resume, so that the later run which meets status 2 knows
    // whether it may resume.
    event.dedup_token_status = kTokenRequested;
    if (!JobSupport::storeEvent(context, event)) {
        return JOB_FAILED;
    }
    return JOB_RETRY_SOON;
}

std::shared_ptr<Helper::Stream> CreateStreamJob::setUpStream(BackupContext* context, const BackupRestoreEvent& event,
                                                             const Login& login)
{
    std::shared_ptr<Helper::Stream> stream;
    try {
        // A failure is handed to the error handler here, so callers that get null just return
        // JOB_FAILED.
        stream = StreamHelperHolder::instance().acquire(login.connection.main_account_id, event.dedup_stream_token,
                                                        login.privateKey, login.deviceToken);
    } catch (const orvik::exception::Exception& error) {
        PERENNA_LOG_ERROR(kComponent, "failed to get stream: %s", error.what());
        ErrorHandlerFactory::handleException(context, "setup stream", error, 0);
        return nullptr;
    }
    stream->setStopCondition(stopRequestedOrCanceled);
    return stream;
}

// Asks the server for the resume task, waits until its job is ready and then applies the task to
// the context. The handlers separate a stop, a stream that cannot be resumed and a vanished job
// from plain failures, so the specific types must stay above ServerException and std::exception.
JobOutcome CreateStreamJob::resumeStream(BackupContext* context, Helper::Stream& stream, const std::string& certificate)
{
    Json::Value resumeTask;
    try {
        resumeTask = stream.getResumeTask(certificate);
        stream.waitResumeTaskReady(kResumeWaitSeconds, kNoRetryLimit);
    } catch (const Vyre::Agent::StopConditionMet& error) {
        PERENNA_LOG_INFO(kComponent, "StopConditionMet, stop backup procedure(%s)", error.what());
        return JOB_SERVICE_STOPPING;
    } catch (const orvik::exception::server::CanNotResume&) {
        PERENNA_LOG_ERROR(kComponent, "can not resume, follow snasphot missing rule");
        // The outcome depends on the handler: a result of 0 or more lets the run be tried again
        // soon, while a missing handler or a negative result fails it.
        const auto handler = ErrorHandlerFactory::create(kSnapshotMissingHandler);
        return handler && handler->handle(context, orvik::exception::Exception(std::string()), 0) >= 0 ? JOB_RETRY_SOON
                                                                                                       : JOB_FAILED;
    } catch (const orvik::exception::server::JobNotExist& error) {
        PERENNA_LOG_ERROR(kComponent, "Dedup job not exist, throw: %s", error.what());
        return JOB_CANCELLED;
    } catch (const orvik::exception::InvalidArgument& error) {
        PERENNA_LOG_ERROR(kComponent, "invalid argument: %s", error.what());
        return JOB_FAILED;
    } catch (const orvik::exception::server::ServerException& error) {
        PERENNA_LOG_ERROR(kComponent, "ServerException: %s", error.what());
        return JOB_FAILED;
    } catch (const std::exception&) {
        PERENNA_LOG_ERROR(kComponent, "get resume task failed");
        return JOB_FAILED;
    }
    // Applied only after the wait has succeeded, so a stopped or failed wait does not reach the
    // context.
    if (!context->applyResumeTask(resumeTask)) {
        return JobSupport::storeFailed(context, "update resume info from dedup failed");
    }
    return JOB_PASSED;
}

// The steps build on each other: the directory, the repository in it, the stream, and last the
// wait for its initialisation. Dropping the stream from the holder after a failure is left to the
// caller.
JobOutcome CreateStreamJob::openStream(BackupContext* context, Helper::Stream& stream, const std::string& certificate)
{
    const std::string dir = Paths::instance().getDedupDir();
    // Has to succeed before the repository is opened, because it refuses a link or a directory not
    // owned by root and sets the mode to 0700.
    if (!prepareDedupLocation(dir)) {
        PERENNA_LOG_ERROR(kComponent, "Failed to create dedup location [%s]", dir.c_str());
        return JOB_FAILED;
    }
    try {
        // The call needs this output, but whether the repository was new or already there makes no
        // difference to the steps that follow.
        bool created = false;
        stream.prepareRepository(dir, created);
    } catch (const orvik::exception::Exception& error) {
        ErrorHandlerFactory::handleException(context, "create repo", error, 0);
        return JOB_FAILED;
    } catch (const std::exception& error) {
        PERENNA_LOG_ERROR(kComponent, "Failed to create repo (%s)", error.what());
        return JOB_FAILED;
    }
    try {
        stream.createStream(KeyStoreManager::getInstance().getKeyStore(), certificate);
        // Waits in steps of 1000 ms without a retry limit, so apart from readiness an exception
        // has to end it, such as the one for the stop condition.
        stream.waitStreamInit(kInitWaitMilli, kNoRetryLimit);
    } catch (const Vyre::Agent::StopConditionMet& error) {
        PERENNA_LOG_INFO(kComponent, "StopConditionMet, stop backup procedure(%s)", error.what());
        return JOB_SERVICE_STOPPING;
    } catch (const orvik::exception::server::JobNotExist& error) {
        PERENNA_LOG_ERROR(kComponent, "Dedup job not exist, throw: %s", error.what());
        return JOB_CANCELLED;
    } catch (const orvik::exception::server::NeedResume& error) {
        PERENNA_LOG_ERROR(kComponent, "need resume: %s", error.what());
        // The stored event already has status 2 and the caller drops the stream, so a later run
        // enters the resume branch, or requests a new token if the server cannot resume.
        return JOB_NEEDS_RESUME;
    } catch (const orvik::exception::Exception& error) {
        // The stop's bound ended the worker's start-up and the worker with it, which was logged: the backup is
        // suspended as for any stop.
        if (dynamic_cast<const orvik::exception::Cancel*>(&error) != nullptr &&
            BackupDataManager::getInstance().isStopRequested()) {
            PERENNA_LOG_INFO(kComponent, "the stop ended the stream's start-up: %s", error.what());
            return JOB_SERVICE_STOPPING;
        }
        PERENNA_LOG_ERROR(kComponent, "exception: %s", error.what());
        ErrorHandlerFactory::handleException(context, "wait stream", error, 0);
        return JOB_FAILED;
    }
    return JOB_PASSED;
}
