/*
 * Holds a snapshot of a job's progress and moves it between three forms: the protobuf message,
 * JSON and readable text. The optional parts (waiting reason, ending reason, exit code, message)
 * stay empty when the source lacks them and are left out of the JSON, so absence survives a round
 * trip. The JSON constructors and the getJson methods share their key names and must be changed
 * together. On top of the snapshot, a few predicates tell a poller whether the job runs, has
 * reached a state or has finished.
 */
#include "zelmdedup-engine/job/job_progress.h"

#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/grpc/message.h"
#include "orvik/util/sprintf.h"

namespace DedupEngine::job {

namespace {

constexpr const char* NullText = "nullopt";

// The attributes travel as text inside one string member: getJson writes them with MessageToString
// and this reads them back.
ProgressAttr attrFromJsonText(const std::string& text)
{
    ProgressAttr attr;
    orvik::Grpc::JsonStrToMessage(text, attr);
    return attr;
}

template <typename T> std::string optionalToString(const std::optional<T>& value)
{
    // Enums are printed by number here, since the cast to int serves both the ending reason and
    // the exit code.
    return value ? orvik::util::sprintf("%d", static_cast<int>(*value)) : NullText;
}

std::optional<JobWaitingReason> waitingReasonFromJson(const Json::Value& json)
{
    const auto member = orvik::fmt::tryGetJsonMember(json, "waiting_reason");
    // A member that is absent or not an object, such as a JSON null, counts as no waiting reason.
    if (!member || !member->isObject()) {
        return std::nullopt;
    }
    return JobWaitingReason(*member);
}

} // namespace

JobWaitingReason::JobWaitingReason(WaitingReason reason, const std::string& reasonStr)
    : _reason(reason), _reasonStr(reasonStr)
{}

JobWaitingReason::JobWaitingReason(const Json::Value& json)
    : _reason(static_cast<WaitingReason>(orvik::fmt::get_uint_member(json, "wait_reason_enum"))),
      _reasonStr(orvik::fmt::get_str_member(json, "wait_reason_str"))
{}

Json::Value JobWaitingReason::getJson() const
{
    Json::Value json(Json::objectValue);
    json["wait_reason_enum"] = Json::UInt(_reason);
    json["wait_reason_str"] = _reasonStr;
    return json;
}

std::string JobWaitingReason::toString() const
{
    // WaitingReason_Name yields an empty string for a number the enum does not define, which the
    // unchecked cast in the JSON constructor can let in.
    return orvik::util::sprintf("_reason:[%s], _reasonStr:[%s]",
                                Grpc::Backup::JobQueue::WaitingReason_Name(_reason).c_str(), _reasonStr.c_str());
}

JobProgress::JobProgress(JobStatus status, uint32_t stage, float percentage, const ProgressAttr& attr,
                         const std::optional<JobWaitingReason>& waitingReason,
                         const std::optional<EndingReason>& endingReason, const std::optional<int32_t>& exitCode,
                         const std::optional<std::string>& msg)
    : _status(status), _stage(stage), _percentage(percentage), _attr(attr), _waitingReason(waitingReason),
      _endingReason(endingReason), _exitCode(exitCode), _msg(msg)
{}

// The message carries only the waiting reason's value; its text stays empty.
JobProgress::JobProgress(const Grpc::Backup::JobQueue::Progress& progress)
    : _status(progress.status()), _stage(progress.stage()), _percentage(progress.percentage()), _attr(progress.attr())
{
    // The has_ checks matter because a protobuf getter returns a default for an unset field; an
    // exit code of 0 obtained that way would pass as success in isJobCompleted.
    if (progress.has_waiting_reason()) {
        _waitingReason.emplace(progress.waiting_reason(), "");
    }
    if (progress.has_ending_reason()) {
        _endingReason = progress.ending_reason();
    }
    if (progress.has_exit_code()) {
        _exitCode = progress.exit_code();
    }
    if (progress.has_exit_message()) {
        _msg = progress.exit_message();
    }
}

JobProgress::JobProgress(const Json::Value& json)
    : _status(static_cast<JobStatus>(orvik::fmt::get_uint_member(json, "status"))),
      _stage(orvik::fmt::get_uint_member(json, "stage")), _percentage(orvik::fmt::get_float_member(json, "percentage")),
      _attr(attrFromJsonText(orvik::fmt::get_str_member(json, "attr"))), _waitingReason(waitingReasonFromJson(json))
{
    if (const auto endingReason = orvik::fmt::tryGetUint64Member(json, "ending_reason")) {
        _endingReason = static_cast<EndingReason>(*endingReason);
    }
    _exitCode = orvik::fmt::tryGetIntMember(json, "exit_code");
    _msg = orvik::fmt::tryGetStrMember(json, "msg");
}

bool JobProgress::isRunning() const
{
    // Both running statuses count here, whereas isJobExecuteStateAchieved accepts only Running.
    return _status == Grpc::Backup::JobQueue::Running || _status == Grpc::Backup::JobQueue::RunningWithoutProgress;
}

Json::Value JobProgress::getJson() const
{
    Json::Value json(Json::objectValue);
    json["status"] = Json::UInt(_status);
    json["stage"] = Json::UInt(_stage);
    json["percentage"] = static_cast<double>(_percentage);
    json["attr"] = orvik::Grpc::MessageToString(_attr);
    if (_waitingReason) {
        json["waiting_reason"] = _waitingReason->getJson();
    }
    if (_endingReason) {
        json["ending_reason"] = Json::Int(*_endingReason);
    }
    if (_exitCode) {
        json["exit_code"] = Json::Int(*_exitCode);
    }
    if (_msg) {
        json["msg"] = *_msg;
    }
    return json;
}

std::string JobProgress::toString() const
{
    // The c_str() pointers come from temporaries, which live until the whole return expression is
    // evaluated; moving these calls into separate pointer variables would leave them dangling.
    return orvik::util::sprintf(
        "_status:[%s], _stage:[%d], _percentage:[%f], _attr:[%s], _waitingReason:[%s], _endingReason:[%s], "
        "_exitCode:[%s], _msg:[%s]",
        Grpc::Backup::JobQueue::JobStatus_Name(_status).c_str(), _stage, static_cast<double>(_percentage),
        orvik::Grpc::MessageToString(_attr).c_str(), _waitingReason ? _waitingReason->toString().c_str() : NullText,
        optionalToString(_endingReason).c_str(), optionalToString(_exitCode).c_str(), _msg ? _msg->c_str() : NullText);
}

bool JobProgress::operator==(const JobProgress& other) const
{
    // The percentage is compared exactly, without tolerance, so two snapshots differ on the
    // smallest step. Messages have no operator== of their own, hence messageEqual.
    return _status == other._status && _stage == other._stage && _percentage == other._percentage &&
           orvik::Grpc::messageEqual(_attr, other._attr) && _waitingReason == other._waitingReason &&
           _endingReason == other._endingReason && _exitCode == other._exitCode && _msg == other._msg;
}

// Has three outcomes for a poller: false while the job has not ended, true on success, and an
// exception when it ended otherwise.
bool JobProgress::isJobCompleted(uint64_t jobId, const std::string& action) const
{
    if (_status != Grpc::Backup::JobQueue::Ended) {
        return false;
    }
    if (_endingReason && *_endingReason == Grpc::Backup::JobQueue::Completed) {
        return true;
    }
    // The exit code is read like a wait status, with the process's own code in bits 8 to 15: 0
    // gives 0 and passes, while 256 gives 1 and leads to the throw.
    if (_exitCode && ((*_exitCode >> 8) & 0xFF) == 0) {
        return true;
    }
    ORVIK_THROW(orvik::exception::Exception, "%s_job failed for jobId[%lu]", action.c_str(), jobId);
}

bool JobProgress::isJobExecuteStateAchieved(ExecuteState state) const
{
    // An ended job satisfies any requested state, so a waiter does not hang on a job that ran and
    // finished between two polls.
    if (_status == Grpc::Backup::JobQueue::Ended) {
        return true;
    }
    return _status == Grpc::Backup::JobQueue::Running && state == Grpc::Backup::JobQueue::RunningState;
}

// GoogleTest finds PrintTo by argument-dependent lookup when it prints a value, so these overloads
// must stay in the namespace of their types.
void PrintTo(const JobProgress& progress, std::ostream* os)
{
    *os << progress.toString();
}

void PrintTo(const JobWaitingReason& reason, std::ostream* os)
{
    *os << reason.toString();
}

} // namespace DedupEngine::job
