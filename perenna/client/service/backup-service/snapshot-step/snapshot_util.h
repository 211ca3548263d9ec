// The service's side of the snapshot tool: one run of `snaptool` per request, the request as a JSON file named on
// its command line and the answer as JSON on its standard output, with the follow-ups of a new snapshot. Nothing
// here throws to its caller; failures come back as the result after one ERROR line, and a run the service's stop
// ended as that outcome after one INFO line.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Volume-Info-Manager/platform/linux/volume-info-manager.h>
#include <agent-backup-utils/platform/cbt-context.h>
#include <agent-backup-utils/utils/protobuf-json.h>

#include "orvik/exception/exception_base.h"
#include "records/backup_plan.h"
#include "records/snapshot_info.h"
#include "snapshot.pb.h"

class BackupContext;

class SnapshotUtil {
public:
    // How a run of the tool ended, and so whether it could undo what it did (thaw what it froze) before it went.
    enum class ToolEnd {
        NotStarted, // the program did not start
        Exited,     // it ended by itself, with whatever status
        Killed,     // a signal ended it, or the service stopped it and saw no exit of its own
    };

    // What a run returns when the service's stop ended it.
    static constexpr int kEndedByStop = -2;

    // 0 with the parsed standard output as the answer (null when it is not JSON), kEndedByStop, or -1: the tool did not
    // start, ended with a non-zero status or wrote more than the answer cap. `end`, when given, learns how the tool
    // ended.
    static int runAction(const std::string& action, const Json::Value& request, Json::Value& answer,
                         ToolEnd* end = nullptr);

    // The request printed with enums as names; the caller's response is untouched when the run fails.
    template <typename Request, typename Response>
    static int runTypedAction(const std::string& action, const Request& request, Response& response,
                              ToolEnd* end = nullptr)
    {
        Json::Value answer;
        if (const int result =
                runAction(action, agentbackuputils::JsonUtils::protobufToJson(request, false), answer, end);
            result != 0) {
            return result;
        }
        response = agentbackuputils::JsonUtils::jsonToProtobuf<Response>(answer);
        return 0;
    }

    // Only the database record's mssql_info is read; it may be absent. A run the service's stop ended answers an empty
    // response, logs no error for it and sets `endedByStop` when given.
    static snapshot::RunSnapshotResponse runSnapshot(BackupContext* context, const SnapshotInfo* database,
                                                     bool* endedByStop = nullptr);
    static int saveSnapshotInfo(BackupContext* context, SnapshotInfo& snapshot, uint64_t duration);
    // Whether the snapshot still has something to back up; a check that failed counts as nothing.
    enum class Need { Backup, Nothing, EndedByStop };
    static Need needBackup(const SnapshotInfo& snapshot);
    // The record is replaced by the tool's answer, its agent version kept, also when the remap fails. 0, -1, or
    // kEndedByStop with the record untouched.
    static int remapSnapshot(BackupContext* context, SnapshotInfo& snapshot, std::string& notFoundVolume);
    // 0 with `cbt` initialised, -1, or kEndedByStop.
    static int getSnapshotUuidFromVolumeName(int64_t baseSnapshotId, const SnapshotInfo& current,
                                             const DiskInterval& interval, agentbackuputils::CbtContext& cbt);
    // Thaws the volumes of the request that the tool could have frozen and that are still frozen: a tool killed while
    // it held one frozen leaves every write to it waiting.
    static void thawVolumesOf(const snapshot::RunSnapshotRequest& request);
    // How a snapshot's transition to incremental tracking went: the stop's end of the tool is no failure.
    enum class Transition { Done, Failed, EndedByStop };
    static Transition transitionSnapshot(const std::string& snapshotId);
    static int deleteSnapshots(const std::vector<std::string>& snapshotIds);
    static void applyDiskFilter(const BackupPlanTask& task, VolumeInfoManager& volumes);
    static std::string generateDataUuid();

    static int prepareRunSnapshotRequest(BackupContext* context, const SnapshotInfo* database,
                                         snapshot::RunSnapshotRequest& request);
    static bool needCopyOnly(const SnapshotInfo* database);
    static bool hasBasicAgSecondaryReplica(const SnapshotInfo* database);
    // The service's running-task log id of a tool log type; 1000 for any type it does not know.
    static int toEventId(int logType);
    // The exception of the class that stands for a tool error type, carrying the error's text.
    static std::unique_ptr<orvik::exception::Exception> toException(const snapshot::BackupError& error);
    static void insertFullBackupLog(BackupContext* context);
    static std::string getVolumeAliasByImageName(const SnapshotInfo& snapshot, const std::string& imageName);

    // The build this agent stamps on every snapshot record it writes.
    static constexpr const char* kAgentBuild = "0818";
    // Bytes of an answer beyond which the tool is stopped.
    static constexpr size_t kAnswerCap = 64 * 1024 * 1024;
};
