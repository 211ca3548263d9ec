// A plan's pre- or post-backup script: stored in the script directory when the plan is synchronised, run under
// "/bin/sh" in its own process group with a time limit for the backup in progress, its output uploaded to the
// management server, and the outcome kept in small state integers for the backup job.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "records/backup_plan.h"

class BackupContext;

namespace agentbackuputils::process {
class SubProcess;
} // namespace agentbackuputils::process

class ScriptRunner {
public:
    // The output read for the upload, and its log line, stop here.
    static constexpr size_t kMaxOutputBytes = 1024 * 1024;
    // Polls, one second apart, before a running script is killed.
    static constexpr int kPollBudget = 180;

    // Run state: 0 not run or succeeded, 1 started and not succeeded, 2 the service stopped it.
    int32_t getRunState() const;
    int32_t getErrorState() const;

    // The data directory's "script"; then "/" and the sub-path when one is given.
    static std::string getScriptDir(const std::string& subPath);
    std::string getScriptFilePath(const std::string& suffix) const;

    void run(BackupContext* context);
    void uploadScriptResult(BackupContext& context);
    void removeOutputFiles(const std::string& planName);
    // Stores the plan's script, or removes it when the plan switches it off or flags it.
    void saveScript(const std::string& planUuid, const Json::Value& plan);
    void removeScript(const std::string& planUuid);

    // The Linux layer.
    // 0 when the shell ended (exit code set), -1 when it could not be started or waited for or the service
    // stopped it, -2 when the budget ran out and it was killed.
    int execute(const std::string& workingDirectory, int pollBudget, int* exitCode);
    void killScript(agentbackuputils::process::SubProcess& child);
    int loadScriptOutput(Json::Value& output);
    // False (logged) when the script could not be stored whole.
    bool writeScriptFile(const Json::Value& content);

    // The exit status of the last run (0-255), -1 when it did not end normally.
    int32_t exitCode() const { return _exitCode; }
    int32_t resultEvent() const { return _resultEvent; }
    int32_t uploadState() const { return _uploadState; }

protected:
    // Event ids in this order: success, timeout, ignored failure, error.
    ScriptRunner(const char* type, int32_t scriptError, bool enabled, const std::string& extension, int32_t execMode,
                 std::vector<int32_t> eventIds);

private:
    enum EventSlot { SLOT_SUCCESS = 0, SLOT_TIMEOUT = 1, SLOT_IGNORED_FAILURE = 2, SLOT_ERROR = 3 };

    void uploadScriptOutput(const std::string& taskUuid, const std::string& versionUuid);
    // Sets the upload state; true when the server confirmed the upload. `log` receives the script log object.
    bool sendScriptOutput(const std::string& taskUuid, const std::string& versionUuid, Json::Value& log);
    void raise(int32_t eventId, const Json::Value& params, bool queue);
    int32_t failureEvent() const;

    BackupContext* _context = nullptr;
    int32_t _runState = 0;
    int32_t _uploadState = 0;
    int32_t _resultEvent = 0;
    int32_t _exitCode = -1;
    int32_t _execMode;
    // Empty while the extension is refused.
    std::string _scriptPath;
    std::string _outputPath;
    std::string _type;
    std::string _extension;
    int32_t _scriptError;
    bool _enabled;
    std::vector<int32_t> _eventIds;
};

class PreScriptRunner : public ScriptRunner {
public:
    explicit PreScriptRunner(const BackupPlan& plan);
};

class PostScriptRunner : public ScriptRunner {
public:
    explicit PostScriptRunner(const BackupPlan& plan);
};
